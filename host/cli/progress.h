// Render progress on stderr: a percentage, shown only on a terminal and only
// once the render has run long enough for the wait to be noticed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

class Progress {
public:
    Progress(int64_t totalSamples, int32_t sampleRate);
    ~Progress() { Clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // What the line says before the percentage ("rendering" at first); a
    // render of two passes says which one it is in.
    void SetLabel(std::string label) { label_ = std::move(label); }
    void SetTotal(int64_t totalSamples) { total_ = totalSamples; }
    void Update(int64_t done);
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    int64_t total_;
    int32_t sampleRate_;
    std::string label_ = "rendering";
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastShown_{};
};
