// Writes mono audio files with libsndfile, in any container it can write,
// chosen by the path's extension. A file appears at its path only once
// complete, so a failed or stopped render never leaves a truncated file nor
// replaces an existing one; a stream (standard output, a FIFO, a device) is
// written in place, its header sized ahead from the length to come.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_formats.h"
#include "audio/ogg_serial.h"
#include "audio/sample_converter.h"
#include "output/output_file.h"

// An audio file that cannot be written as asked, or read.
class AudioFileError : public OutputError {
public:
    using OutputError::OutputError;
};

struct AudioFileOptions {
    // Samples that will be written; a stream's header needs it ahead, a file
    // does without (-1).
    int64_t frames = -1;
    // Triangular dither on integer encodings (see IntegerConverter).
    bool dither = false;
    // An unnamed temporary file where the file system allows it.
    bool unnamedTemporary = true;
    OutputSync sync = OutputSync::kEachFile;
    // The serial number of an Ogg stream (libsndfile would draw one at
    // random): the same song, the same bytes.
    uint32_t oggSerial = 0;
};

class AudioFileWriter {
public:
    // Opens the output (see OutputFile); path itself is untouched until
    // Commit. Throws OutputError, or AudioFileError for an extension libsndfile cannot write,
    // an encoding the container does not hold (float into FLAC), a stream
    // without its length, or an output that cannot be opened.
    AudioFileWriter(std::string path, int32_t sampleRate, SampleFormat format,
                    const AudioFileOptions& options = {});
    // Discards the temporary file unless committed.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Linear gain applied to every sample; only before the first Write.
    void SetGain(double gain);
    // Appends samples given in the table scale; throws AudioFileError when the
    // output cannot take them (disk full and the like).
    void Write(const float* samples, int32_t count);
    // Finishes the file and moves it into place (or ends the stream); throws
    // AudioFileError, in which case the temporary file is gone and path is as
    // it was.
    void Commit();
    // Removes the temporary file; path is as it was. A stream stops where it is.
    void Discard() noexcept;

    const std::string& Path() const { return output_.Path(); }
    const std::string& TemporaryPath() const { return output_.TemporaryPath(); }
    bool Streaming() const { return output_.Streaming(); }
    bool IsStandardOutput() const { return output_.IsStandardOutput(); }
    const Container& FileContainer() const { return *container_; }
    int64_t Frames() const { return frames_; }
    // Largest magnitude written, after the gain, full scale 1.0.
    float Peak() const { return meter_.Peak(); }
    double PeakDbfs() const { return meter_.PeakDbfs(); }
    // Samples whose magnitude exceeded full scale (integer files clip them).
    int64_t ClippedSamples() const { return meter_.Clipped(); }

private:
    [[noreturn]] void Fail(const std::string& what);
    void CloseFile() noexcept;
    void Start();
    void SendHeldBack();
    // Gives libsndfile the samples gathered since the last call.
    void WritePending();

    // Checked before the output is opened, so a refused format creates nothing.
    const Container* container_;
    SampleFormat format_;
    AudioFileOptions options_;
    OutputFile output_;
    std::optional<OggSerialWriter> ogg_;     // between libsndfile and output_ for Ogg containers
    struct sf_private_tag* file_ = nullptr;  // libsndfile's SNDFILE
    LevelMeter meter_;
    std::unique_ptr<IntegerConverter> integers_;
    bool started_ = false;
    std::vector<char> streamHeader_;  // streams of sized containers: the final header
    // Converted samples not yet given to libsndfile: a file is written in
    // blocks of kGatheredFrames, not in a write call per render block.
    static constexpr size_t kGatheredFrames = size_t{1} << 15;
    size_t pending_ = 0;
    bool gather_ = false;
    bool headerSent_ = false;
    std::vector<float> floats_;
    std::vector<double> doubles_;
    std::vector<int32_t> ints_;
    int64_t maxFrames_ = 0;
    int64_t frames_ = 0;
};
