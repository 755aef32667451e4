// The stop flag and the handlers that raise it.
#include "cli/signals.h"

std::atomic<bool> gStopRequested{false};
// OnStopSignal writes this before the flag, so a reader that sees gStopRequested set finds the
// signal's number already stored.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

namespace {

void OnStopSignal(int signal) {
    gStopSignal = signal;
    gStopRequested.store(true);
}

}  // namespace

StopSignals::StopSignals() {
    // sa_flags stays zero, so SA_RESTART is not set for these handlers.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &old_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < std::size(kIgnored); ++i) sigaction(kIgnored[i], &ignore, &oldIgnored_[i]);
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    for (size_t i = 0; i < std::size(kIgnored); ++i) sigaction(kIgnored[i], &oldIgnored_[i], nullptr);
}

const char* StopSignals::Name(int signal) {
    // Only the three kSignals reach the handler, so anything else is named SIGINT.
    return signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT";
}
