// Signals that stop a render. The handler only raises the flag the player
// polls between blocks; the render loop does the cleaning up.
#pragma once

#include <atomic>
#include <csignal>
#include <iterator>

extern std::atomic<bool> gStopRequested;
// Lock-free, so the handler may store it; the batch's threads read it too.
extern std::atomic<int> gStopSignal;

// Installs the stop handlers for its lifetime, then restores the old ones.
// A closed terminal (SIGHUP) stops the render as cleanly as Ctrl-C does.
// A file-size limit (SIGXFSZ) and a reader that went away (SIGPIPE) are
// ignored meanwhile, so that they fail the write with EFBIG or EPIPE and the
// render cleans up and reports it instead of being killed.
class StopSignals {
public:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr int kIgnored[] = {SIGXFSZ, SIGPIPE};

    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static const char* Name(int signal);

private:
    struct sigaction old_[std::size(kSignals)]{};
    struct sigaction oldIgnored_[std::size(kIgnored)]{};
};

// A percentage on stderr, shown only on a terminal and only once the render
