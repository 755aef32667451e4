// Runs the built octobass command as a user would: arguments, captured
// output and exit code, the signals at the dispositions a shell leaves them.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct CliResult {
    int exitCode = -1;  // minus the signal number when killed by one
    std::string out;
    std::string err;
    // What the command used, as getrusage tells of a child.
    double cpuSeconds = 0;      // user and system
    int64_t maxResidentKb = 0;  // peak resident memory
};

struct CliRun {
    std::string executable = OCTOBASS_CLI_PATH;
    // Runs in the child just before exec, after standard output and error
    // are wired to the pipes: limits, other descriptors, dispositions.
    std::function<void()> childSetup = {};
    // Nobody reads standard output: the read end of its pipe is closed
    // before the command starts, as when a reader went away.
    bool stdoutClosed = false;
};

// A running octobass (or run.executable) with args. Standard output and
// error are pipes this process drains while the command runs, so neither a
// file-size limit nor a large output touches them, and the command can be
// signalled meanwhile. SIGPIPE and SIGXFSZ start at their default
// dispositions, whatever this process does with them.
class CliProcess {
public:
    CliProcess(const std::vector<std::string>& args, const CliRun& run = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(err, O_CLOEXEC) != 0) {
            for (const int fd : out) close(fd);
            return;
        }
        if (run.stdoutClosed) close(out[0]);
        std::vector<std::string> argv = {run.executable};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears close-on-exec on the copies; the originals close at exec.
            if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0) _exit(126);
            signal(SIGPIPE, SIG_DFL);
            signal(SIGXFSZ, SIG_DFL);
            if (run.childSetup) run.childSetup();
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        errReader_ = std::thread(Drain, err[0], std::ref(result_.err));
        if (!run.stdoutClosed) outReader_ = std::thread(Drain, out[0], std::ref(result_.out));
    }
    ~CliProcess() { Wait(); }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits for the command to end; its output and exit code.
    CliResult Wait() {
        if (errReader_.joinable()) errReader_.join();
        if (outReader_.joinable()) outReader_.join();
        int status = 0;
        rusage usage{};
        if (pid_ > 0 && wait4(pid_, &status, 0, &usage) == pid_) {
            result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            const auto seconds = [](const timeval& t) {
                return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
            };
            result_.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
            result_.maxResidentKb = usage.ru_maxrss;
        }
        pid_ = -1;
        return result_;
    }

private:
    static void Drain(int fd, std::string& into) {
        char buffer[65536];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            into.append(buffer, static_cast<size_t>(got));
        }
        close(fd);
    }

    pid_t pid_ = -1;
    CliResult result_;
    std::thread errReader_;
    std::thread outReader_;
};

// Runs the command to its end.
inline CliResult RunCli(const std::vector<std::string>& args, const CliRun& run = {}) {
    return CliProcess(args, run).Wait();
}
