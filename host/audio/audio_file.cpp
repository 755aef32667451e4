#include "audio/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

namespace {

constexpr int kMonoChannels = 1;
// Mode of a newly created file before the umask applies, as open() would give.
constexpr mode_t kNewFileMode = 0666;

std::string ErrnoText() { return std::strerror(errno); }

int SndfileFormat(FileType type, SampleFormat format) {
    const int container = type == FileType::kFlac ? SF_FORMAT_FLAC : SF_FORMAT_WAV;
    switch (format) {
        case SampleFormat::kPcm16:
            return container | SF_FORMAT_PCM_16;
        case SampleFormat::kPcm24:
            return container | SF_FORMAT_PCM_24;
        case SampleFormat::kFloat:
            break;
    }
    return container | SF_FORMAT_FLOAT;
}

// libsndfile reaches the temporary file through these, so that every byte it
// writes passes a checked write().
AudioFileStream& Stream(void* user) { return *static_cast<AudioFileStream*>(user); }

sf_count_t StreamLength(void* user) {
    struct stat status;
    return fstat(Stream(user).fd, &status) == 0 ? status.st_size : -1;
}

sf_count_t StreamSeek(sf_count_t offset, int whence, void* user) { return lseek(Stream(user).fd, offset, whence); }

sf_count_t StreamTell(void* user) { return lseek(Stream(user).fd, 0, SEEK_CUR); }

sf_count_t StreamRead(void* data, sf_count_t count, void* user) {
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = read(Stream(user).fd, static_cast<char*>(data) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

sf_count_t StreamWrite(const void* data, sf_count_t count, void* user) {
    AudioFileStream& stream = Stream(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n =
            write(stream.fd, static_cast<const char*>(data) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stream.error == 0) stream.error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

SF_VIRTUAL_IO kStreamIo{StreamLength, StreamSeek, StreamRead, StreamWrite, StreamTell};

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

std::optional<SampleFormat> ParseSampleFormat(std::string_view name) {
    if (name == "float") return SampleFormat::kFloat;
    if (name == "pcm16") return SampleFormat::kPcm16;
    if (name == "pcm24") return SampleFormat::kPcm24;
    return std::nullopt;
}

const char* SampleFormatName(SampleFormat format) {
    switch (format) {
        case SampleFormat::kPcm16:
            return "pcm16";
        case SampleFormat::kPcm24:
            return "pcm24";
        case SampleFormat::kFloat:
            break;
    }
    return "float";
}

FileType FileTypeForPath(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".flac" ? FileType::kFlac : FileType::kWav;
}

const char* FileTypeName(FileType type) { return type == FileType::kFlac ? "FLAC" : "WAV"; }

SampleFormat DefaultSampleFormat(FileType type) {
    return type == FileType::kFlac ? SampleFormat::kPcm24 : SampleFormat::kFloat;
}

bool FileTypeHolds(FileType type, SampleFormat format) {
    return !(type == FileType::kFlac && format == SampleFormat::kFloat);
}

int64_t MaxFrames(FileType type, SampleFormat format) {
    // FLAC counts samples in a 36-bit field.
    if (type == FileType::kFlac) return (int64_t{1} << 36) - 1;
    const int64_t bytesPerSample = format == SampleFormat::kPcm16 ? 2 : format == SampleFormat::kPcm24 ? 3 : 4;
    // The RIFF sizes are 32 bits; leave room for the header chunks.
    constexpr int64_t kRiffLimit = 0xFFFFFFFF;
    constexpr int64_t kHeaderReserve = 4096;
    return (kRiffLimit - kHeaderReserve) / bytesPerSample;
}

AudioFileWriter::AudioFileWriter(std::string path, int32_t sampleRate, SampleFormat format)
    : path_(std::move(path)) {
    const FileType type = FileTypeForPath(path_);
    maxFrames_ = MaxFrames(type, format);
    if (!FileTypeHolds(type, format)) {
        throw AudioFileError(path_ + ": FLAC files hold 16- or 24-bit samples, not " +
                             SampleFormatName(format));
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = kMonoChannels;
    info.format = SndfileFormat(type, format);
    if (!sf_format_check(&info)) {
        throw AudioFileError(path_ + ": cannot write " + FileTypeName(type) + " at " +
                             std::to_string(sampleRate) + " Hz");
    }

    const std::filesystem::path target(path_);
    std::error_code ignored;
    if (!target.has_filename() || std::filesystem::is_directory(target, ignored)) {
        throw AudioFileError(path_ + ": is a directory");
    }
    // A hidden name beside the output, so the final rename stays on one file system.
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) directory = ".";
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    stream_.fd = mkstemp(pattern.data());
    if (stream_.fd < 0) {
        throw AudioFileError(path_ + ": cannot create a file in " + directory.string() + ": " + ErrnoText());
    }
    tempPath_ = pattern;
    if (fchmod(stream_.fd, kNewFileMode & ~CurrentUmask()) != 0) Fail("cannot set permissions: " + ErrnoText());

    file_ = sf_open_virtual(&kStreamIo, SFM_WRITE, &info, &stream_);
    if (file_ == nullptr) Fail(std::string("cannot start the audio file: ") + sf_strerror(nullptr));
    // Without clipping, PCM conversion of samples beyond full scale wraps around.
    if (format != SampleFormat::kFloat) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioFileWriter::~AudioFileWriter() { Discard(); }

void AudioFileWriter::Write(const float* samples, int32_t count) {
    if (file_ == nullptr) throw AudioFileError(path_ + ": file is already closed");
    if (count > maxFrames_ - frames_) {
        Fail("a " + std::string(FileTypeName(FileTypeForPath(path_))) + " file holds at most " +
             std::to_string(maxFrames_) + " samples of this format");
    }
    scaled_.resize(static_cast<size_t>(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i) {
        const float value = samples[i] / kTableFullScale;
        const float magnitude = std::fabs(value);
        peak_ = std::max(peak_, magnitude);
        if (magnitude > 1.0f) ++clipped_;
        scaled_[i] = value;
    }
    const sf_count_t written = sf_write_float(file_, scaled_.data(), count);
    if (stream_.error != 0) Fail(std::string("write failed: ") + std::strerror(stream_.error));
    if (written != count) Fail(std::string("write failed: ") + sf_strerror(file_));
    frames_ += count;
}

void AudioFileWriter::Commit() {
    if (file_ == nullptr) throw AudioFileError(path_ + ": file is already closed");
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (stream_.error != 0) Fail(std::string("write failed: ") + std::strerror(stream_.error));
    if (closed != 0) Fail(std::string("cannot finish the audio file: ") + sf_error_number(closed));
    // The data must be on disk before the rename makes it the output.
    if (fsync(stream_.fd) != 0) Fail("cannot flush: " + ErrnoText());
    const int fd = std::exchange(stream_.fd, -1);
    if (close(fd) != 0) Fail("cannot close: " + ErrnoText());
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) Fail("cannot move into place: " + ErrnoText());
    tempPath_.clear();
}

void AudioFileWriter::Fail(const std::string& what) {
    Discard();
    throw AudioFileError(path_ + ": " + what);
}

void AudioFileWriter::CloseAll() noexcept {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    if (stream_.fd >= 0) close(stream_.fd);
    stream_.fd = -1;
}

void AudioFileWriter::Discard() noexcept {
    CloseAll();
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
}

double AudioFileWriter::PeakDbfs() const {
    if (peak_ <= 0.0f) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak_));
}
