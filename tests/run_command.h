// Runs the octobass command as a user would, in a folder of the test's choice
// and with extra environment, and collects its exit code and output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "player_support.h"

struct CommandOutput {
    int exitCode = -1;  // minus the signal number when killed by one
    std::string out;
    std::string err;
};

// Runs executable with args in folder, its output kept in files there.
inline CommandOutput RunCommandIn(const std::filesystem::path& folder, const std::string& executable,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const std::filesystem::path outPath = folder / ".stdout", errPath = folder / ".stderr";
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0 || !freopen(outPath.c_str(), "w", stdout) ||
            !freopen(errPath.c_str(), "w", stderr)) {
            _exit(126);
        }
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    CommandOutput result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}
