// Output targets: temporary files linked or renamed into place, and streams.
#include "audio/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

namespace {

namespace fs = std::filesystem;

// Mode of a newly created file before the umask applies, as open() would give.
constexpr mode_t kNewFileMode = 0666;
// As the kernel limits the links it follows in one lookup.
constexpr int kMaxLinkHops = 40;
// Enough to compare any header libsndfile rewrites at the end of a stream.
constexpr size_t kSentHeadKept = size_t{64} * 1024;
constexpr int kLinkAttempts = 100;

std::string ErrnoText(int error = errno) { return std::strerror(error); }

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The file path names once symbolic links are followed, so that a link is
// kept and the file it points to replaced. A dangling link names the file
// to create.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) throw AudioFileError(path + ": " + error.message());
        current =
            target.is_absolute() ? target.string() : (fs::path(current).parent_path() / target).string();
    }
    throw AudioFileError(path + ": " + ErrnoText(ELOOP));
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

OutputFile::OutputFile(std::string path, bool unnamedTemporary) : path_(std::move(path)) {
    if (path_ == "-") {
        fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) throw AudioFileError("-: cannot write to standard output: " + ErrnoText());
        streaming_ = true;
        mode_ = Mode::kHeldBack;
        return;
    }
    if (!fs::path(path_).has_filename()) throw AudioFileError(path_ + ": is a directory");
    target_ = FollowLinks(path_);
    struct stat status;
    if (stat(target_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) throw AudioFileError(path_ + ": is a directory");
        // Not a file we could put another in place of: write into it as it is.
        fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw AudioFileError(path_ + ": cannot open: " + ErrnoText());
        streaming_ = true;
        mode_ = Mode::kHeldBack;
        return;
    }
    OpenTemporary(target_, unnamedTemporary);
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
        throw AudioFileError(path_ + ": cannot create a file in " + directory.string() + ": " + ErrnoText());
    tempPath_ = pattern;
    if (fchmod(fd_, kNewFileMode & ~CurrentUmask()) != 0) Fail("cannot set permissions: " + ErrnoText());
}

bool OutputFile::IsStandardOutput() const {
    if (path_ == "-") return true;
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

// Every byte passes a checked write(); the first failure is kept.
int64_t OutputFile::Send(const char* bytes, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd_, bytes + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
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
    if (mode_ == Mode::kClosed) throw AudioFileError(path_ + ": file is already closed");
    if (streaming_) {
        StartStream();
        mode_ = Mode::kClosed;
        const int fd = std::exchange(fd_, -1);
        if (close(fd) != 0 && error_ == 0) Fail("cannot close: " + ErrnoText());
        return;
    }
    // The data must be on disk before the file becomes the output.
    if (fsync(fd_) != 0) Fail("cannot flush: " + ErrnoText());
    if (unnamed_) LinkUnnamed();
    mode_ = Mode::kClosed;
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) Fail("cannot close: " + ErrnoText());
    if (std::rename(tempPath_.c_str(), target_.c_str()) != 0) Fail("cannot move into place: " + ErrnoText());
    tempPath_.clear();
}

void OutputFile::Fail(const std::string& what) {
    Discard();
    throw AudioFileError(path_ + ": " + what);
}

void OutputFile::Discard() noexcept {
    mode_ = Mode::kClosed;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
}
