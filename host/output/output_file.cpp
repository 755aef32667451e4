// Output targets: temporary files linked or renamed into place, and streams.
#include "output/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include "names/quoted_name.h"

namespace {

namespace fs = std::filesystem;

// Mode of a newly created file before the umask applies, as open() would give.
constexpr mode_t kNewFileMode = 0666;
// As the kernel limits the links it follows in one lookup.
constexpr int kMaxLinkHops = 40;
// Enough to compare any header libsndfile rewrites at the end of a stream.
constexpr size_t kSentHeadKept = size_t{64} * 1024;
constexpr int kLinkAttempts = 100;

// How often a wait on a stream looks at the stop flag: a signal handled in
// another thread cannot interrupt this one's system call.
constexpr int kStopPollMilliseconds = 100;

std::atomic<const std::atomic<bool>*> gStop{nullptr};

bool StopRequested() {
    const std::atomic<bool>* stop = gStop.load();
    return stop != nullptr && stop->load();
}

constexpr const char* kStoppedText = "stopped by a signal, not written";

std::string ErrnoText(int error = errno) { return std::strerror(error); }

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string Named(const std::string& path, const std::string& what) { return QuotedName(path) + ": " + what; }

// The descriptor a name such as /dev/stdout, /dev/fd/3 or /proc/self/fd/1
// stands for: a name in our own descriptor directory. Its link's text
// ("pipe:[1234]") is no path to follow.
std::optional<int> OwnDescriptor(const std::string& path) {
    const fs::path name(path);
    const std::string number = name.filename().string();
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::error_code error;
    const fs::path directory = fs::canonical(name.parent_path().empty() ? "." : name.parent_path(), error);
    if (error) return std::nullopt;
    const std::string own = "/proc/" + std::to_string(getpid());
    const std::string text = directory.string();
    const bool ours = text == own + "/fd" || (text.rfind(own + "/task/", 0) == 0 && text.size() > 3 &&
                                              text.compare(text.size() - 3, 3, "/fd") == 0);
    if (!ours) return std::nullopt;
    return std::stoi(number);
}

// What path names once symbolic links are followed, so that a link is kept
// and the file it points to replaced: a file name (a dangling link names the
// file to create), or one of our descriptors.
struct Resolved {
    std::string file;
    std::optional<int> descriptor;
};

Resolved FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        if (const std::optional<int> descriptor = OwnDescriptor(current)) return {current, descriptor};
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {current, std::nullopt};
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) throw OutputError(Named(path, error.message()));
        current =
            target.is_absolute() ? target.string() : (fs::path(current).parent_path() / target).string();
    }
    throw OutputError(Named(path, "its symbolic links form a loop (or a chain more than 40 deep)"));
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A hidden name beside the target, so the final rename stays on one file system.
std::string HiddenName(const std::string& target, const std::string& suffix) {
    const fs::path path(target);
    fs::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    return (directory / ("." + path.filename().string() + "." + suffix)).string();
}

// Each thread draws from its own generator: a batch renders files in several
// threads at once.
std::string RandomSuffix() {
    thread_local std::minstd_rand random(std::random_device{}());
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'X');
    for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

OutputFile::OutputFile(std::string path, bool unnamedTemporary, OutputSync sync)
    : path_(std::move(path)), sync_(sync) {
    if (path_ == "-") {
        OpenDescriptor(STDOUT_FILENO);
        return;
    }
    if (!fs::path(path_).has_filename()) throw OutputError(Named(path_, "is a directory"));
    const Resolved resolved = FollowLinks(path_);
    if (resolved.descriptor) {
        OpenDescriptor(*resolved.descriptor);
        return;
    }
    target_ = resolved.file;
    struct stat status;
    if (stat(target_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) throw OutputError(Named(path_, "is a directory"));
        // Not a file we could put another in place of: write into it as it
        // is. Opened without blocking, so that waiting for a FIFO's reader
        // (ENXIO until one comes) and for a slow reader can see a stop.
        constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        while ((fd_ = open(target_.c_str(), kFlags)) < 0 && (errno == ENXIO || errno == EINTR)) {
            if (StopRequested()) throw OutputError(Named(path_, kStoppedText));
            poll(nullptr, 0, kStopPollMilliseconds);
        }
        if (fd_ < 0) throw OutputError(Named(path_, "cannot open: " + ErrnoText()));
        streaming_ = true;
        mode_ = Mode::kHeldBack;
        return;
    }
    OpenTemporary(target_, unnamedTemporary);
}

void OutputFile::OpenDescriptor(int descriptor) {
    fd_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
        throw OutputError(
            Named(path_, "cannot write to descriptor " + std::to_string(descriptor) + ": " + ErrnoText()));
    }
    struct stat status;
    if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
        Discard();
        throw OutputError(Named(path_, "is a directory"));
    }
    streaming_ = true;
    mode_ = Mode::kHeldBack;
}

void OutputFile::OpenTemporary(const std::string& target, bool unnamedTemporary) {
    fs::path directory = fs::path(target).parent_path();
    if (directory.empty()) directory = ".";
    if (unnamedTemporary) {
        fd_ = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
        // Linking it later goes through /proc; without /proc a named file it is.
        if (fd_ >= 0 && access(ProcFdPath(fd_).c_str(), F_OK) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
    }
    std::string pattern = HiddenName(target, "XXXXXX");
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0)
        throw OutputError(
            Named(path_, "cannot create a file in " + QuotedName(directory.string()) + ": " + ErrnoText()));
    tempPath_ = pattern;
    if (fchmod(fd_, kNewFileMode & ~CurrentUmask()) != 0) Fail("cannot set permissions: " + ErrnoText());
}

bool OutputFile::IsStandardOutput() const {
    struct stat ours, standard;
    return fd_ >= 0 && fstat(fd_, &ours) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           ours.st_dev == standard.st_dev && ours.st_ino == standard.st_ino;
}

int64_t OutputFile::Length() {
    switch (mode_) {
        case Mode::kFile: {
            struct stat status;
            return fstat(fd_, &status) == 0 ? status.st_size : -1;
        }
        case Mode::kHeldBack:
            return static_cast<int64_t>(heldBack_.size());
        case Mode::kStreaming:
            return sent_;
        case Mode::kClosed:
            break;
    }
    return position_;
}

int64_t OutputFile::Seek(int64_t offset, int whence) {
    if (mode_ == Mode::kFile) return lseek(fd_, offset, whence);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : Length();
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
}

int64_t OutputFile::Tell() { return mode_ == Mode::kFile ? lseek(fd_, 0, SEEK_CUR) : position_; }

int64_t OutputFile::Read(void* data, int64_t count) {
    if (mode_ != Mode::kFile) return 0;
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd_, static_cast<char*>(data) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// Every byte passes a checked write(); the first failure is kept. A stream
// is written once poll() finds room, at most PIPE_BUF bytes at a time (which
// a pipe with room takes without blocking), so that a slow reader never
// holds a write past a stop; our standard output may be shared with other
// processes and is not made non-blocking.
int64_t OutputFile::Send(const char* bytes, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        // A file takes its bytes without waiting: the writer looks for a
        // stop between its writes, and no file is put in place after one.
        if (streaming_ && StopRequested()) {
            stopped_ = true;
            if (error_ == 0) error_ = EINTR;
            break;
        }
        size_t size = static_cast<size_t>(count - done);
        if (streaming_) {
            pollfd ready{fd_, POLLOUT, 0};
            if (poll(&ready, 1, kStopPollMilliseconds) == 0) continue;
            size = std::min<size_t>(size, PIPE_BUF);
        }
        const ssize_t n = write(fd_, bytes + done, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (error_ == 0) error_ = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

int64_t OutputFile::Write(const void* data, int64_t count) {
    const char* bytes = static_cast<const char*>(data);
    switch (mode_) {
        case Mode::kFile:
            return Send(bytes, count);
        case Mode::kClosed:
            return count;
        case Mode::kHeldBack: {
            const auto end = static_cast<size_t>(position_ + count);
            if (end > heldBack_.size()) heldBack_.resize(end);
            std::copy(bytes, bytes + count, heldBack_.begin() + position_);
            position_ += count;
            return count;
        }
        case Mode::kStreaming:
            break;
    }
    int64_t left = count;
    if (position_ < sent_) {
        // libsndfile rewriting its header at the end: it must say what the
        // stream already carries.
        const int64_t overlap = std::min(left, sent_ - position_);
        if (position_ + overlap > static_cast<int64_t>(sentHead_.size()) ||
            !std::equal(bytes, bytes + overlap, sentHead_.begin() + position_)) {
            rewritten_ = true;
        }
        position_ += overlap;
        bytes += overlap;
        left -= overlap;
    }
    if (left == 0) return count;
    if (position_ != sent_) {
        rewritten_ = true;
        position_ += left;
        return count;
    }
    const int64_t done = Send(bytes, left);
    if (sentHead_.size() < kSentHeadKept) {
        const size_t keep = std::min(kSentHeadKept - sentHead_.size(), static_cast<size_t>(done));
        sentHead_.insert(sentHead_.end(), bytes, bytes + keep);
    }
    sent_ += done;
    position_ += done;
    return count - left + done;
}

bool OutputFile::ReplaceHeldBack(const std::vector<char>& header) {
    if (mode_ != Mode::kHeldBack || header.size() > heldBack_.size()) return false;
    std::copy(header.begin(), header.end(), heldBack_.begin());
    return true;
}

void OutputFile::StartStream() {
    if (mode_ != Mode::kHeldBack) return;
    const int64_t position = position_;
    mode_ = Mode::kStreaming;
    std::vector<char> held;
    held.swap(heldBack_);
    position_ = 0;
    Write(held.data(), static_cast<int64_t>(held.size()));
    // Where libsndfile left its position, now in the stream.
    position_ = position;
}

void OutputFile::LinkUnnamed() {
    // Linked under a hidden name first: linkat never replaces a file, rename does.
    for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
        const std::string name = HiddenName(target_, RandomSuffix());
        if (linkat(AT_FDCWD, ProcFdPath(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tempPath_ = name;
            return;
        }
        if (errno != EEXIST) Fail("cannot link into place: " + ErrnoText());
    }
    Fail("cannot link into place: " + ErrnoText(EEXIST));
}

void OutputFile::Commit() {
    if (mode_ == Mode::kClosed) throw OutputError(Named(path_, "file is already closed"));
    if (stopped_ || (!streaming_ && StopRequested())) Fail(kStoppedText);
    if (error_ != 0) Fail("write failed: " + ErrnoText(error_));
    if (streaming_) {
        StartStream();
        if (stopped_) Fail(kStoppedText);
        if (error_ != 0) Fail("write failed: " + ErrnoText(error_));
        mode_ = Mode::kClosed;
        const int fd = std::exchange(fd_, -1);
        if (close(fd) != 0 && error_ == 0) Fail("cannot close: " + ErrnoText());
        return;
    }
    // The data must be on disk before the file becomes the output.
    if (sync_ == OutputSync::kEachFile && fsync(fd_) != 0) Fail("cannot flush: " + ErrnoText());
    if (unnamed_) LinkUnnamed();
    mode_ = Mode::kClosed;
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) Fail("cannot close: " + ErrnoText());
    if (std::rename(tempPath_.c_str(), target_.c_str()) != 0) Fail("cannot move into place: " + ErrnoText());
    tempPath_.clear();
}

void OutputFile::Fail(const std::string& what) {
    Discard();
    throw OutputError(Named(path_, what));
}

void OutputFile::Discard() noexcept {
    mode_ = Mode::kClosed;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
}

void StopOutputsOn(const std::atomic<bool>* stop) { gStop = stop; }

void SyncFileSystem(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw OutputError(Named(directory, "cannot open: " + ErrnoText()));
    const bool synced = syncfs(fd) == 0;
    const int error = errno;
    close(fd);
    if (!synced) throw OutputError(Named(directory, "cannot flush: " + ErrnoText(error)));
}

void WriteWholeFile(const std::string& path, std::string_view bytes, OutputSync sync) {
    OutputFile output(path, true, sync);
    const auto size = static_cast<int64_t>(bytes.size());
    if (output.Write(bytes.data(), size) != size && output.Error() == 0) output.Fail("write failed");
    output.Commit();
}

bool IsStreamOutput(const std::string& path) {
    if (path == "-") return true;
    try {
        const Resolved resolved = FollowLinks(path);
        struct stat status;
        return resolved.descriptor || (stat(resolved.file.c_str(), &status) == 0 &&
                                       !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode));
    } catch (const OutputError&) {
        return false;  // the writer reports it
    }
}

bool IsStandardOutputName(const std::string& path) {
    if (path == "-") return true;
    struct stat named, standard;
    return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

namespace {

// The file a name (or "-" for the given descriptor) stands for, when it is a
// regular file.
std::optional<std::pair<dev_t, ino_t>> RegularFileIdentity(const std::string& name, int standard) {
    struct stat status;
    const int got = name == "-" ? fstat(standard, &status) : stat(name.c_str(), &status);
    if (got != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

}  // namespace

void RefuseInputAsOutput(const std::vector<std::string>& inputs, const std::string& output) {
    const auto written = RegularFileIdentity(output, STDOUT_FILENO);
    if (!written) return;
    for (const std::string& input : inputs) {
        if (RegularFileIdentity(input, STDIN_FILENO) == written) {
            const std::string what =
                input == output ? "is also the input" : "is the input " + QuotedName(input);
            throw OutputError(Named(output, what + "; write the output to another file"));
        }
    }
}
