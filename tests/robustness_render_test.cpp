// The octobass command when the world fails it: an output it cannot write, a
// disk that fills at any point of the file (a file-size limit in the child,
// from the header to the last byte), and an interrupt while an earlier output
// exists. Each must end with a clear message and exit code, leave no temporary
// file behind and leave an existing output exactly as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "player_support.h"
#include "process_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitRenderFailure = 1;
constexpr int kExitSignalBase = 128;  // plus the signal number
constexpr int kChildCannotRun = 125;  // the child could not set itself up
constexpr uid_t kNobody = 65534;
constexpr const char* kEarlierOutput = "an earlier render, to be kept";

// One tick with one note: renders in a moment.
constexpr const char* kShortPattern = "pattern p\n.. .. .. .. .. C-4 .. 01 ...\norder p\n";

struct Outcome {
    int exitCode = -1;  // minus the signal number when killed by one
    std::string err;
};

struct Child {
    pid_t pid = -1;
    int err = -1;  // read end of the child's stderr
};

// Starts the command with stderr into a pipe, which no file-size limit
// touches, and stdout discarded; childSetup runs in the child just before exec.
Child Start(const std::vector<std::string>& args, const std::function<void()>& childSetup) {
    std::vector<std::string> argv{OCTOBASS_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {};
    const pid_t pid = fork();
    if (pid != 0) {
        close(pipeEnds[1]);
        return {pid, pipeEnds[0]};
    }
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(pipeEnds[1], STDERR_FILENO) < 0)
        _exit(kChildCannotRun);
    if (childSetup) childSetup();
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(kChildCannotRun);
}

Outcome Finish(const Child& child) {
    Outcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = read(child.err, buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, got);
    close(child.err);
    int status = 0;
    if (waitpid(child.pid, &status, 0) == child.pid)
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return outcome;
}

// The child writes no file longer than `bytes`; a write past it fails with
// EFBIG as a write to a full disk fails with ENOSPC.
std::function<void()> FileSizeLimit(rlim_t bytes) {
    return [bytes] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kChildCannotRun);
    };
}

class RenderFaults : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(outDir_);
        std::ofstream(pattern_) << kShortPattern;
    }

    Outcome Run(const std::vector<std::string>& args, const std::function<void()>& childSetup = {}) {
        return Finish(Start(args, childSetup));
    }
    std::vector<std::string> RenderArgs(const fs::path& out,
                                        const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"render", pattern_.string(), "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Checks a failed render: message, nothing left over, earlier output kept.
    void ExpectNothingChanged(const Outcome& outcome, int exitCode, const fs::path& out,
                              const std::string& mention) const {
        EXPECT_EQ(outcome.exitCode, exitCode) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("octobass: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(mention), std::string::npos) << outcome.err;
        const std::string kept = ReadWholeFile(out);
        EXPECT_TRUE(kept == kEarlierOutput) << out << " was replaced by " << kept.size() << " bytes";
        EXPECT_EQ(DirectoryEntries(out.parent_path()), std::vector<std::string>{out.filename().string()});
    }

    ScratchDirectory scratch_;
    const fs::path outDir_ = scratch_.Path() / "out";
    const fs::path pattern_ = scratch_.Path() / "short.txt";
};

// Paths no render can be written to, even by root: a directory that is a
// file, and directories of the kernel's own file systems.
TEST_F(RenderFaults, UnwritableOutputPathIsAClearErrorAndWritesNothing) {
    const fs::path file = outDir_ / "file";
    std::ofstream(file) << kEarlierOutput;
    for (const fs::path& out :
         {file / "out.wav", fs::path("/proc/self/out.wav"), fs::path("/sys/out.flac")}) {
        SCOPED_TRACE(out);
        const Outcome outcome = Run(RenderArgs(out));
        EXPECT_EQ(outcome.exitCode, kExitRenderFailure) << outcome.err;
        EXPECT_NE(outcome.err.find(out.parent_path().string()), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(DirectoryEntries(outDir_), std::vector<std::string>{"file"});
}

// A directory the user may not write to, holding an earlier output. Run as
// an unprivileged user, since root writes anywhere.
TEST_F(RenderFaults, ReadOnlyDirectoryKeepsTheEarlierOutput) {
    const fs::path out = outDir_ / "out.wav";
    std::ofstream(out) << kEarlierOutput;
    fs::permissions(scratch_.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(outDir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(pattern_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Outcome outcome = Run(RenderArgs(out), [] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(kChildCannotRun);
        if (access(OCTOBASS_CLI_PATH, X_OK) != 0 || access(OCTOBASS_MODULE_PATH, R_OK) != 0)
            _exit(kChildCannotRun);
    });
    fs::permissions(outDir_, fs::perms::owner_all);
    if (outcome.exitCode == kChildCannotRun)
        GTEST_SKIP() << "the build tree is closed to an unprivileged user";
    ExpectNothingChanged(outcome, kExitRenderFailure, out, "Permission denied");
}

// The disk fills inside the header, half way, one byte before the end; and a
// limit of exactly the file's size lets the render through.
TEST_F(RenderFaults, FullDiskAnywhereInTheFileKeepsTheEarlierOutput) {
    struct Format {
        const char* name;
        std::vector<std::string> options;
    } formats[] = {
        {"float.wav", {}},
        {"pcm16.wav", {"--format", "pcm16"}},
        {"pcm24.flac", {}},
        {"pcm16.flac", {"--format", "pcm16"}},
    };
    for (const Format& format : formats) {
        const fs::path out = outDir_ / format.name;
        ASSERT_EQ(Run(RenderArgs(out, format.options)).exitCode, 0);
        const auto size = static_cast<rlim_t>(fs::file_size(out));
        for (const rlim_t limit : {rlim_t{0}, rlim_t{20}, size / 2, size - 1}) {
            SCOPED_TRACE(std::string(format.name) + " of " + std::to_string(size) + " bytes, limit " +
                         std::to_string(limit));
            std::ofstream(out, std::ios::trunc) << kEarlierOutput;
            const Outcome outcome = Run(RenderArgs(out, format.options), FileSizeLimit(limit));
            ExpectNothingChanged(outcome, kExitRenderFailure, out, out.string());
            // The user learns why: the system's own words for the failed write.
            EXPECT_NE(outcome.err.find(std::strerror(EFBIG)), std::string::npos) << outcome.err;
        }
        EXPECT_EQ(Run(RenderArgs(out, format.options), FileSizeLimit(size)).exitCode, 0) << format.name;
        EXPECT_EQ(fs::file_size(out), size) << format.name;
        fs::remove(out);
    }
}

// Ctrl-C, SIGTERM or a closed terminal in the middle of a long render, over
// an earlier output of each type.
TEST_F(RenderFaults, InterruptKeepsTheEarlierOutput) {
    // Eight sounding tracks for 25000 ticks: far longer than the test waits.
    std::string row;
    for (int track = 0; track < 8; ++track)
        row += std::string(track ? " | " : "") + "40 40 40 40 01 A-2 80 FF ...";
    std::ofstream(pattern_, std::ios::trunc) << "tracks 8\npattern p\n" + row + "\norder p*25000\n";
    struct Case {
        const char* name;
        int signal;
        const char* message;
    };
    const Case cases[] = {
        {"long.wav", SIGINT, "render stopped by SIGINT"},
        {"long.flac", SIGINT, "render stopped by SIGINT"},
        {"long.wav", SIGTERM, "render stopped by SIGTERM"},
        {"long.flac", SIGHUP, "render stopped by SIGHUP"},
    };
    for (const auto& [name, signal, message] : cases) {
        SCOPED_TRACE(std::string(name) + " " + message);
        const fs::path out = outDir_ / name;
        std::ofstream(out) << kEarlierOutput;
        // The limit only bounds the disk used should the signal miss.
        const Child child = Start(RenderArgs(out), FileSizeLimit(rlim_t{256} << 20));
        // The temporary file is open: the render is under way.
        ASSERT_TRUE(WaitForFileOpenIn(child.pid, outDir_));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(child.pid, signal);
        ExpectNothingChanged(Finish(child), kExitSignalBase + signal, out, message);
        fs::remove(out);
    }
}

}  // namespace
