// Looking at a running command from a test: whether it has a file open in a
// directory, which shows that a render is writing even when its temporary
// file has no name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

inline bool HasFileOpenIn(pid_t pid, const std::filesystem::path& directory) {
    std::error_code error;
    const std::string prefix = directory.string() + "/";
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (!unreadable && target.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Waits up to 30 seconds for HasFileOpenIn; false if it never happens.
inline bool WaitForFileOpenIn(pid_t pid, const std::filesystem::path& directory) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HasFileOpenIn(pid, directory)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
