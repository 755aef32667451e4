// Where every file the command writes goes: audio, pattern text, MIDI and
// pictures alike. A regular file (or a new name) is written to an unnamed
// temporary file beside it and linked into place only when complete, so that
// even a killed process leaves nothing behind; a symbolic link has the file
// it points to replaced (or created, when it dangles), the link stays.
// Standard output ("-", or a name of one of our descriptors such as
// /dev/stdout or /dev/fd/3), a FIFO, a device or anything else that is not a
// regular file is streamed into in place and never renamed over. A directory
// is refused. The audio writer reaches it through the virtual-file
// operations below; whole buffers go through WriteWholeFile.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Why an output could not be written. what() reads "'PATH': reason", the
// name shown by QuotedName.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a committed file reaches the disk. kEachFile: flushed before it is put
// in place, so that after a crash it is whole or absent. kWithSet: not
// flushed on its own, for files that a later file commits as a group (a
// generated set's manifest, which lists their sums): SyncFileSystem before
// that file flushes them all at once. An fsync per file costs as much kernel
// time as a short song's render, and a group that a crash cut short is told
// by its missing commit file and found out file by file by its sums.
enum class OutputSync { kEachFile, kWithSet };

// Flushes every file written on directory's file system (syncfs); throws
// OutputError.
void SyncFileSystem(const std::string& directory);

class OutputFile {
public:
    // Resolves path and creates the temporary file or opens the stream.
    // Throws OutputError. With unnamedTemporary false, or
    // where the file system refuses unnamed files, the temporary file is a
    // hidden .NAME.XXXXXX beside the target instead.
    OutputFile(std::string path, bool unnamedTemporary = true, OutputSync sync = OutputSync::kEachFile);
    // Discards whatever is not committed.
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Streaming() const { return streaming_; }
    // The output is the file our standard output refers to (so reports must
    // go elsewhere).
    bool IsStandardOutput() const;
    const std::string& Path() const { return path_; }
    // The named temporary file; empty while the temporary file is unnamed.
    const std::string& TemporaryPath() const { return tempPath_; }

    // The virtual file libsndfile writes. In a stream, bytes are held back
    // until StartStream, and rewrites of bytes already sent are compared
    // with them instead of written.
    int64_t Length();
    int64_t Seek(int64_t offset, int whence);
    int64_t Tell();
    int64_t Read(void* data, int64_t count);
    int64_t Write(const void* data, int64_t count);
    // The first errno a write met: libsndfile's FLAC encoder does not report
    // failed writes itself.
    int Error() const { return error_; }

    // Streams only: replaces the start of the bytes held back (the header as
    // libsndfile writes it before it knows the length) by `header`, the same
    // header with the final sizes. False when fewer bytes are held back.
    bool ReplaceHeldBack(const std::vector<char>& header);
    int64_t HeldBackBytes() const { return static_cast<int64_t>(heldBack_.size()); }
    // Sends what was held back; later writes go straight out.
    void StartStream();
    // A write went back over bytes already sent with different bytes, or
    // skipped ahead: the stream does not hold what libsndfile meant.
    bool StreamRewritten() const { return rewritten_; }

    // Flushes the file and moves it into place, or ends the stream. Throws
    // OutputError, after which nothing is left behind; a write that failed
    // before (Error) fails the commit.
    void Commit();
    // Throws OutputError("'PATH': what") after discarding.
    [[noreturn]] void Fail(const std::string& what);
    // Removes the temporary file; later writes are dropped.
    void Discard() noexcept;

private:
    enum class Mode { kFile, kHeldBack, kStreaming, kClosed };

    void OpenDescriptor(int descriptor);
    void OpenTemporary(const std::string& target, bool unnamedTemporary);
    void LinkUnnamed();
    int64_t Send(const char* bytes, int64_t count);

    std::string path_;
    std::string target_;  // path with symbolic links followed
    std::string tempPath_;
    int fd_ = -1;
    bool unnamed_ = false;
    OutputSync sync_ = OutputSync::kEachFile;
    bool streaming_ = false;
    Mode mode_ = Mode::kFile;
    int error_ = 0;
    bool stopped_ = false;  // a write ended by the stop flag
    // Streams: the logical position, bytes sent, the first of them kept for
    // comparison, and what is held back.
    int64_t position_ = 0;
    int64_t sent_ = 0;
    std::vector<char> sentHead_;
    std::vector<char> heldBack_;
    bool rewritten_ = false;
};

// The flag that stops every output's waits and writes: once *stop is set, a
// wait for a FIFO's reader or for a slow reader ends within a tenth of a
// second, in whichever thread it is, and every write and commit fails
// ("stopped by a signal"), leaving nothing behind. The command sets it once,
// to the flag its signal handlers raise; null (the default) waits as long as
// it takes.
void StopOutputsOn(const std::atomic<bool>* stop);

// Writes bytes to path through an OutputFile: whole or not at all. Throws
// OutputError; path is then as it was (a stream stops where it failed).
void WriteWholeFile(const std::string& path, std::string_view bytes, OutputSync sync = OutputSync::kEachFile);

// Whether path names a stream written in place: "-", one of our descriptors
// (/dev/stdout, /dev/fd/N), or an existing FIFO, device or socket, also
// through links.
bool IsStreamOutput(const std::string& path);

// Whether path is "-" or names the file our standard output is (such as
// /dev/stdout): a report printed on standard output would land in the data.
bool IsStandardOutputName(const std::string& path);

// Refuses (OutputError "'OUTPUT': is also an input; ...") an output that is
// one of the inputs: the same file (device and inode), also through links or
// as standard input or output ("-"). Call it before anything is read.
void RefuseInputAsOutput(const std::vector<std::string>& inputs, const std::string& output);
