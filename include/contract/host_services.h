// Operations the host lends a machine. The first two slots of the table of
// virtual operations are fixed; anything a host adds goes after them.
#pragma once

#include <cstdint>

// Oscillator table layout: level L (0 to 10) holds one cycle in 2048 >> L
// samples and begins where level L - 1 ends, at sample 4096 - (4096 >> L).
constexpr int32_t kWaveformLevels = 11;
constexpr int32_t kWaveformLevel0Samples = 2048;

constexpr int32_t WaveformLevelStart(int32_t level) {
    return 2 * kWaveformLevel0Samples - ((2 * kWaveformLevel0Samples) >> level);
}
constexpr int32_t WaveformLevelLength(int32_t level) { return kWaveformLevel0Samples >> level; }
// 4094: the end of level 10.
constexpr int32_t kWaveformTableSamples =
    WaveformLevelStart(kWaveformLevels - 1) + WaveformLevelLength(kWaveformLevels - 1);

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
