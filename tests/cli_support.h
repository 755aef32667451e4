// Runs the built octobass command as a user would: arguments, optional
// standard input, captured output and exit code.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "player_support.h"

struct CliResult {
    int exitCode = -1;  // minus the signal number when killed by one
    std::string out;
    std::string err;
};

// Runs octobass (or another executable) with args in logDir, which also
// holds the captured output until it is read back. childSetup runs in the
// child just before exec (limits, signal dispositions).
inline CliResult RunCli(const std::vector<std::string>& args, const std::filesystem::path& logDir,
                        const std::string& executable = OCTOBASS_CLI_PATH,
                        const std::function<void()>& childSetup = {}) {
    const std::filesystem::path outPath = logDir / "cli-stdout.log";
    const std::filesystem::path errPath = logDir / "cli-stderr.log";
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
        if (childSetup) childSetup();
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    CliResult result;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid)
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}
