// Drives a machine through any sequence of the host's calls decoded from a
// byte string, as a careless or hostile host might make them, and checks after
// every call that the machine stayed sound. Shared by the fuzz target and the
// regression test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The longest block the driver renders; scratch and output buffers are
// allocated at exactly the block's length, so any overrun is a heap overflow.
constexpr int32_t kDriverMaxBlock = 4096;
// Samples one input may render in all, so that every input ends quickly.
constexpr int64_t kDriverSampleBudget = int64_t{1} << 16;

// Plays the calls that data encodes on a fresh machine linked into this
// program. Returns an empty string when every check held, else a description
// of the first broken one (the call number, the call and what went wrong).
std::string DriveMachine(const uint8_t* data, size_t size);
