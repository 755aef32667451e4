// The audio file writer: libsndfile over an OutputFile, fed integers we make.
#include "audio/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "names/quoted_name.h"

namespace {

constexpr int kMonoChannels = 1;

// libsndfile writes a float WAV file's format chunk in 16 bytes, which tools
// that follow the format to the letter warn about: a format other than
// integer PCM takes 18, the last two saying that nothing more follows. The
// two bytes come out of the padding chunk libsndfile puts before the data,
// so the data and every size but the two chunks' own stay where they were.
// Anything laid out otherwise is left as it is.
constexpr size_t kFloatWaveHeaderBytes = 72;

bool IsShortFloatWaveHeader(const char* bytes, size_t count) {
    const auto at = [&](size_t offset, std::string_view text) {
        return std::memcmp(bytes + offset, text.data(), text.size()) == 0;
    };
    using namespace std::string_view_literals;
    return count >= kFloatWaveHeaderBytes && at(0, "RIFF") && at(8, "WAVEfmt \x10\0\0\0\x03\0"sv) &&
           at(36, "fact\x04\0\0\0"sv) && at(48, "PAD \x10\0\0\0"sv) &&
           std::all_of(bytes + 56, bytes + 72, [](char c) { return c == 0; });
}

// The header with an 18-byte format chunk; same length.
void LengthenFormatChunk(char* bytes) {
    char patched[kFloatWaveHeaderBytes] = {};
    std::memcpy(patched, bytes, 16);
    patched[16] = 18;                           // format chunk size
    std::memcpy(patched + 20, bytes + 20, 16);  // format, as before
    // Bytes 36 and 37, the extension's size, stay 0.
    std::memcpy(patched + 38, bytes + 36, 12);                              // fact chunk
    static constexpr char kPadChunk[] = {'P', 'A', 'D', ' ', 14, 0, 0, 0};  // 14 bytes of padding
    std::memcpy(patched + 50, kPadChunk, sizeof kPadChunk);
    std::memcpy(bytes, patched, kFloatWaveHeaderBytes);
}

// libsndfile reaches the output through these.
OutputFile& Output(void* user) { return *static_cast<OutputFile*>(user); }
sf_count_t OutputLength(void* user) { return Output(user).Length(); }
sf_count_t OutputSeek(sf_count_t offset, int whence, void* user) { return Output(user).Seek(offset, whence); }
sf_count_t OutputRead(void* data, sf_count_t count, void* user) { return Output(user).Read(data, count); }
sf_count_t OutputWrite(const void* data, sf_count_t count, void* user) {
    // libsndfile writes its header whole from the start, at open and at close.
    const char* bytes = static_cast<const char*>(data);
    if (count > 0 && IsShortFloatWaveHeader(bytes, static_cast<size_t>(count)) && Output(user).Tell() == 0) {
        std::vector<char> patched(bytes, bytes + count);
        LengthenFormatChunk(patched.data());
        return Output(user).Write(patched.data(), count);
    }
    return Output(user).Write(data, count);
}
sf_count_t OutputTell(void* user) { return Output(user).Tell(); }
SF_VIRTUAL_IO kOutputIo{OutputLength, OutputSeek, OutputRead, OutputWrite, OutputTell};

// Ogg containers pass through the page renumbering first.
OggSerialWriter& Ogg(void* user) { return *static_cast<OggSerialWriter*>(user); }
sf_count_t OggLength(void* user) { return Ogg(user).Length(); }
sf_count_t OggSeek(sf_count_t offset, int whence, void* user) { return Ogg(user).Seek(offset, whence); }
sf_count_t OggRead(void*, sf_count_t, void*) { return 0; }
sf_count_t OggWrite(const void* data, sf_count_t count, void* user) { return Ogg(user).Write(data, count); }
sf_count_t OggTell(void* user) { return Ogg(user).Tell(); }
SF_VIRTUAL_IO kOggIo{OggLength, OggSeek, OggRead, OggWrite, OggTell};

// A file that keeps only its first bytes: where libsndfile writes the
// header of a file of a given length, the data itself going nowhere.
struct HeaderProbe {
    static constexpr int64_t kKept = int64_t{64} * 1024;
    std::vector<char> head;
    int64_t position = 0;
    int64_t length = 0;
};
HeaderProbe& Probe(void* user) { return *static_cast<HeaderProbe*>(user); }
sf_count_t ProbeLength(void* user) { return Probe(user).length; }
sf_count_t ProbeSeek(sf_count_t offset, int whence, void* user) {
    HeaderProbe& probe = Probe(user);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? probe.position : probe.length;
    if (base + offset < 0) return -1;
    return probe.position = base + offset;
}
sf_count_t ProbeRead(void*, sf_count_t, void*) { return 0; }
sf_count_t ProbeWrite(const void* data, sf_count_t count, void* user) {
    HeaderProbe& probe = Probe(user);
    const int64_t kept = std::clamp<int64_t>(HeaderProbe::kKept - probe.position, 0, count);
    if (kept > 0) {
        if (probe.position + kept > static_cast<int64_t>(probe.head.size()))
            probe.head.resize(static_cast<size_t>(probe.position + kept));
        std::memcpy(probe.head.data() + probe.position, data, static_cast<size_t>(kept));
    }
    probe.position += count;
    probe.length = std::max(probe.length, probe.position);
    return count;
}
sf_count_t ProbeTell(void* user) { return Probe(user).position; }
SF_VIRTUAL_IO kProbeIo{ProbeLength, ProbeSeek, ProbeRead, ProbeWrite, ProbeTell};

int BytesPerSample(SampleFormat format) {
    const int bits = IntegerBits(format);
    return bits != 0 ? bits / 8 : format == SampleFormat::kDouble ? 8 : 4;
}

// The header libsndfile writes at the end of a file of `frames` samples, as
// the first dataOffset bytes: written by closing a probe after raw writes
// of that many samples (raw writes cost no conversion). Nothing on failure.
std::optional<std::vector<char>> FinalHeader(SF_INFO info, SampleFormat format, int64_t frames) {
    HeaderProbe probe;
    SNDFILE* file = sf_open_virtual(&kProbeIo, SFM_WRITE, &info, &probe);
    if (file == nullptr) return std::nullopt;
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const int64_t dataOffset = probe.position;
    // A multiple of every sample width (1, 2, 3, 4 and 8 bytes).
    static const std::vector<char> zeros(3 << 15);
    int64_t left = frames * BytesPerSample(format);
    bool complete = true;
    while (left > 0 && complete) {
        const auto chunk =
            static_cast<sf_count_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        complete = sf_write_raw(file, zeros.data(), chunk) == chunk;
        left -= chunk;
    }
    if (sf_close(file) != 0 || !complete || dataOffset > static_cast<int64_t>(probe.head.size()))
        return std::nullopt;
    probe.head.resize(static_cast<size_t>(dataOffset));
    if (IsShortFloatWaveHeader(probe.head.data(), probe.head.size())) LengthenFormatChunk(probe.head.data());
    return probe.head;
}

const Container& RequireContainer(const std::string& path, SampleFormat format) {
    const Container* container = ContainerForPath(path);
    if (container == nullptr) {
        throw AudioFileError(QuotedName(path) + ": libsndfile cannot write this file type; it writes " +
                             WritableExtensions());
    }
    if (!ContainerHolds(*container, format)) {
        throw AudioFileError(QuotedName(path) + ": " + container->name + " files hold " +
                             HeldFormatNames(*container) + " samples, not " + SampleFormatName(format));
    }
    return *container;
}

}  // namespace

AudioFileWriter::AudioFileWriter(std::string path, int32_t sampleRate, SampleFormat format,
                                 const AudioFileOptions& options)
    : container_(&RequireContainer(path, format)),
      format_(format),
      options_(options),
      output_(std::move(path), options.unnamedTemporary, options.sync) {
    maxFrames_ = MaxFrames(*container_, format_);
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = kMonoChannels;
    info.format = SndfileFormat(*container_, format_);
    if (!sf_format_check(&info)) {
        Fail("cannot write " + container_->name + " " + SampleFormatName(format_) + " at " +
             std::to_string(sampleRate) + " Hz");
    }
    if (output_.Streaming() && container_->sizedHeader && options_.frames < 0)
        Fail("a stream needs its length ahead of the audio");
    const SF_INFO opened = info;
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
        ogg_.emplace(output_, options_.oggSerial);
        file_ = sf_open_virtual(&kOggIo, SFM_WRITE, &info, &*ogg_);
    } else {
        file_ = sf_open_virtual(&kOutputIo, SFM_WRITE, &info, &output_);
    }
    if (file_ == nullptr) Fail(std::string("cannot start the audio file: ") + sf_strerror(nullptr));
    // A stream gets each block as it comes. A file takes them gathered, but
    // for the lossy encoders, whose bytes depend on how the samples arrive:
    // their files stay the bytes of their streams.
    const int type = opened.format & SF_FORMAT_TYPEMASK;
    gather_ = !output_.Streaming() && type != SF_FORMAT_OGG && type != SF_FORMAT_MPEG;
    // No peak chunk: it carries the time of writing, so two renders of one
    // song would differ in bytes, and a stream could not go back for it.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (output_.Streaming()) {
        // A stream's header goes out before the audio, with the sizes it
        // will have at the end.
        if (container_->sizedHeader) {
            const std::optional<std::vector<char>> header = FinalHeader(opened, format_, options_.frames);
            if (!header || static_cast<int64_t>(header->size()) != output_.HeldBackBytes())
                Fail("cannot stream a " + container_->name + " file: its header cannot be written ahead");
            streamHeader_ = *header;
        }
    }
}

AudioFileWriter::~AudioFileWriter() { Discard(); }

void AudioFileWriter::SetGain(double gain) {
    if (started_) throw AudioFileError(QuotedName(Path()) + ": the gain is set before the first samples");
    meter_ = LevelMeter(gain);
}

void AudioFileWriter::SendHeldBack() {
    // libsndfile rewrites its header with the sizes so far on its first
    // write; what goes out is the header with the final sizes.
    if (!output_.Streaming()) return;
    if (!output_.ReplaceHeldBack(streamHeader_)) Fail("the stream's header was not written ahead");
    output_.StartStream();
}

void AudioFileWriter::Start() {
    started_ = true;
    const int bits = IntegerBits(format_);
    if (bits != 0)
        integers_ = std::make_unique<IntegerConverter>(bits, meter_.Gain(), options_.dither && bits <= 16);
}

void AudioFileWriter::Write(const float* samples, int32_t count) {
    if (file_ == nullptr) throw AudioFileError(QuotedName(Path()) + ": file is already closed");
    if (count > maxFrames_ - frames_) {
        Fail("a " + container_->name + " file holds at most " + std::to_string(maxFrames_) +
             " samples of this format");
    }
    if (!started_) Start();
    const auto size = static_cast<size_t>(std::max(count, 0));
    const size_t at = pending_;
    pending_ += size;
    if (integers_ != nullptr) {
        ints_.resize(pending_);
        for (size_t i = 0; i < size; ++i) {
            meter_.Add(samples[i]);
            ints_[at + i] = integers_->Convert(samples[i]);
        }
    } else if (format_ == SampleFormat::kDouble) {
        doubles_.resize(pending_);
        for (size_t i = 0; i < size; ++i) {
            meter_.Add(samples[i]);
            doubles_[at + i] = static_cast<double>(samples[i]) * meter_.Gain() / kTableFullScale;
        }
    } else {
        floats_.resize(pending_);
        for (size_t i = 0; i < size; ++i) floats_[at + i] = meter_.Add(samples[i]);
    }
    frames_ += count;
    if (!gather_ || pending_ >= kGatheredFrames) WritePending();
}

void AudioFileWriter::WritePending() {
    const auto count = static_cast<sf_count_t>(pending_);
    sf_count_t written = 0;
    if (integers_ != nullptr) {
        written = sf_write_int(file_, ints_.data(), count);
    } else if (format_ == SampleFormat::kDouble) {
        written = sf_write_double(file_, doubles_.data(), count);
    } else {
        written = sf_write_float(file_, floats_.data(), count);
    }
    pending_ = 0;
    if (output_.Error() != 0) Fail(std::string("write failed: ") + std::strerror(output_.Error()));
    if (written != count) Fail(std::string("write failed: ") + sf_strerror(file_));
    if (!headerSent_) {
        headerSent_ = true;
        SendHeldBack();
    }
}

void AudioFileWriter::Commit() {
    if (file_ == nullptr) throw AudioFileError(QuotedName(Path()) + ": file is already closed");
    if (!started_) {
        Start();
        SendHeldBack();
    } else if (pending_ > 0 || !headerSent_) {
        WritePending();
    }
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (ogg_) ogg_->Finish();
    if (output_.Error() != 0) Fail(std::string("write failed: ") + std::strerror(output_.Error()));
    if (closed != 0) Fail(std::string("cannot finish the audio file: ") + sf_error_number(closed));
    if (container_->sizedHeader && output_.StreamRewritten())
        Fail("the header sent ahead does not match the audio (" + std::to_string(frames_) + " of " +
             std::to_string(options_.frames) + " samples)");
    output_.Commit();
}

void AudioFileWriter::Fail(const std::string& what) {
    output_.Discard();
    CloseFile();
    output_.Fail(what);
}

void AudioFileWriter::CloseFile() noexcept {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
}

void AudioFileWriter::Discard() noexcept {
    // The output first: whatever libsndfile writes while closing goes nowhere.
    output_.Discard();
    CloseFile();
}
