// Operations the host lends a machine. The first two slots of the table of
// virtual operations are fixed; anything a host adds goes after them.
#pragma once

#include <cstdint>

// Oscillator table layout: level L (0 to 10) holds 2048 >> L samples of one
// cycle and begins at sample 4096 - (4096 >> L).
constexpr int32_t kWaveformLevels = 11;
constexpr int32_t kWaveformTableSamples = 4094;  // end of level 10

class HostServices {
public:
    // A float buffer the machine may overwrite, at least one block long.
    virtual float* ScratchBuffer() = 0;
    // The read-only table of a waveform: 0 sine, 1 sawtooth, 2 pulse,
    // 3 triangle, 4 noise. One waveform always yields the same address.
    virtual const int16_t* WaveformTable(int32_t waveform) = 0;

protected:
    ~HostServices() = default;
};
