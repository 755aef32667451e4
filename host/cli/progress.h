// Render progress on stderr: a percentage, shown only on a terminal and only
// once the render has run long enough for the wait to be noticed.
#pragma once

#include <chrono>
#include <cstdint>

class Progress {
public:
    Progress(int64_t totalSamples, int32_t sampleRate);
    ~Progress() { Clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(int64_t done);
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    int64_t total_;
    int32_t sampleRate_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastShown_{};
};
