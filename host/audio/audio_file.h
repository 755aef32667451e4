// Writes mono audio files with libsndfile: WAV, or FLAC for a .flac path.
// The file appears at its path only once complete, so a failed or stopped
// render never leaves a truncated file nor replaces an existing one.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum class SampleFormat { kFloat, kPcm16, kPcm24 };
enum class FileType { kWav, kFlac };

// The machine's samples are in the 16-bit table scale; files hold full scale.
constexpr float kTableFullScale = 32768.0f;

// "float", "pcm16" or "pcm24"; nothing for any other name.
std::optional<SampleFormat> ParseSampleFormat(std::string_view name);
const char* SampleFormatName(SampleFormat format);
// FLAC for a path ending in .flac (any case), WAV otherwise.
FileType FileTypeForPath(const std::string& path);
const char* FileTypeName(FileType type);
// 32-bit float for WAV; 24-bit for FLAC, which holds no float samples.
SampleFormat DefaultSampleFormat(FileType type);
bool FileTypeHolds(FileType type, SampleFormat format);
// The most samples a file of this type and format can count: a WAV file's
// 32-bit sizes stop it short of 4 GiB of data.
int64_t MaxFrames(FileType type, SampleFormat format);

class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file descriptor libsndfile writes through, and the first error (errno)
// any of its writes met: its FLAC encoder does not report failed writes itself.
struct AudioFileStream {
    int fd = -1;
    int error = 0;
};

class AudioFileWriter {
public:
    // Creates a temporary file in path's directory; path itself is untouched
    // until Commit. Throws AudioFileError (e.g. float samples into FLAC).
    AudioFileWriter(std::string path, int32_t sampleRate, SampleFormat format);
    // Discards the temporary file unless committed.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends samples given in the table scale; throws AudioFileError when the
    // file cannot take them (disk full and the like).
    void Write(const float* samples, int32_t count);
    // Finishes the file and renames it into place; throws AudioFileError, in
    // which case the temporary file is gone and path is as it was.
    void Commit();
    // Removes the temporary file; path is as it was.
    void Discard() noexcept;

    const std::string& Path() const { return path_; }
    const std::string& TemporaryPath() const { return tempPath_; }
    int64_t Frames() const { return frames_; }
    // Largest magnitude written, full scale 1.0.
    float Peak() const { return peak_; }
    // Peak in dB relative to full scale; minus infinity for silence.
    double PeakDbfs() const;
    // Samples whose magnitude exceeded full scale (PCM files clip them).
    int64_t ClippedSamples() const { return clipped_; }

private:
    [[noreturn]] void Fail(const std::string& what);
    void CloseAll() noexcept;

    std::string path_;
    std::string tempPath_;
    AudioFileStream stream_;
    struct sf_private_tag* file_ = nullptr;  // libsndfile's SNDFILE
    std::vector<float> scaled_;
    int64_t maxFrames_ = 0;
    int64_t frames_ = 0;
    float peak_ = 0.0f;
    int64_t clipped_ = 0;
};
