// Signals that stop a render. The handler only raises the flag the player
// polls between blocks; the render loop does the cleaning up.
#pragma once

#include <atomic>
#include <csignal>
#include <iterator>

extern std::atomic<bool> gStopRequested;
extern volatile std::sig_atomic_t gStopSignal;

// Installs the stop handlers for its lifetime, then restores the old ones.
// A closed terminal (SIGHUP) stops the render as cleanly as Ctrl-C does.
class StopSignals {
public:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static const char* Name(int signal);

private:
    struct sigaction old_[std::size(kSignals)]{};
};

// A percentage on stderr, shown only on a terminal and only once the render
