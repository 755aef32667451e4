// Render progress on stderr.
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Progress appears only once a render has taken this long, and then refreshes
// at most this often.
constexpr auto kProgressDelay = std::chrono::seconds(2);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(int64_t totalSamples, int32_t sampleRate)
    : total_(totalSamples), sampleRate_(sampleRate), enabled_(isatty(STDERR_FILENO) == 1) {}

void Progress::Update(int64_t done) {
    if (!enabled_ || total_ <= 0) return;
    const auto now = Clock::now();
    if (now - start_ < kProgressDelay || now - lastShown_ < kProgressInterval) return;
    lastShown_ = now;
    // Cleared to the end of the line: the label may have become shorter.
    std::fprintf(stderr, "\r%s: %3d%% (%.1f of %.1f s)\033[K", label_.c_str(),
                 static_cast<int>(std::min(done, total_) * 100 / total_),
                 static_cast<double>(done) / sampleRate_, static_cast<double>(total_) / sampleRate_);
    shown_ = true;
}

void Progress::Clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
}
