// The host's oscillator tables: five waveforms, each in the machine's layout
// of eleven levels, every level one band-limited cycle.
#pragma once

#include <cstdint>

constexpr int32_t kWaveformCount = 5;  // sine, sawtooth, pulse, triangle, noise

// The table of a waveform, built once per process; null outside 0 to 4.
// One waveform always yields the same address.
const int16_t* WaveformTable(int32_t waveform);
