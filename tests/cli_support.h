// Runs the built octobass command as a user would: arguments, captured
// output and exit code, the signals at the dispositions a shell leaves them.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct CliResult {
    int exitCode = -1;  // minus the signal number when killed by one
    std::string out;
    std::string err;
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

// Runs octobass (or run.executable) with args. Standard output and error are
// pipes this process drains while the command runs, so neither a file-size
// limit nor a large output touches them. SIGPIPE and SIGXFSZ start at their
// default dispositions, whatever this process does with them.
inline CliResult RunCli(const std::vector<std::string>& args, const CliRun& run = {}) {
    CliResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (const int fd : out) close(fd);
        return result;
    }
    if (run.stdoutClosed) close(out[0]);
    std::vector<std::string> argv = {run.executable};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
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
    const auto drain = [](int fd, std::string& into) {
        char buffer[65536];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            into.append(buffer, static_cast<size_t>(got));
        }
        close(fd);
    };
    std::thread errReader(drain, err[0], std::ref(result.err));
    if (!run.stdoutClosed) drain(out[0], result.out);
    errReader.join();
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}
