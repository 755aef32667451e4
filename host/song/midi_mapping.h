// What the MIDI import and export share: where the columns the mapping
// writes sit in the machine's row, and the conversions between column values
// and MIDI's 7-bit values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "contract/machine_description.h"

namespace midi_mapping {

constexpr int32_t kExportTicksPerRow = 24;
constexpr uint32_t kDefaultMidiTempo = 500'000;  // 120 quarter notes per minute until a file says otherwise
constexpr int64_t kMicrosecondsPerMinute = 60'000'000;
constexpr int64_t kMaxMidiTempo = 0xFFFFFF;  // microseconds per quarter note, three bytes
constexpr int32_t kMaxTicksPerBeat = 256;
constexpr int32_t kMaxPatternRows = 4096;
constexpr int64_t kMaxPatterns = 1024;
constexpr int32_t kBarsPerPattern = 4;
constexpr int64_t kMaxBeatsPerBar = 32;
constexpr int32_t kFallbackPatternRows = 64;
constexpr int kMaxVelocity = 127;
constexpr int kMaxControllerValue = 127;
constexpr int kFullVolume = 128;  // Volume 80 hex, where velocity 127 lands

// Where each column the mapping writes sits in the machine's row.
struct Columns {
    int cutoff = -1;
    int resonance = -1;
    int envmod = -1;
    int decay = -1;
    int waveform = -1;
    int note = -1;
    int volume = -1;
    int length = -1;
    int slide = -1;
};

// Throws MidiMachineError naming the columns the machine lacks.
Columns FindColumns(const MachineDescription& machine);

inline const ParameterDescriptor& Param(const MachineDescription& machine, int column) {
    return *machine.parameterList[column];
}

// n / d to the nearest whole number, an exact half rounding up (n >= 0, d > 0).
inline int64_t RoundDiv(int64_t n, int64_t d) { return (2 * n + d) / (2 * d); }

// A 7-bit value on a parameter's range, 127 at the top; and back.
inline uint8_t FromSevenBits(int value, const ParameterDescriptor& p) {
    return static_cast<uint8_t>(p.lowest +
                                RoundDiv(int64_t{value} * (p.highest - p.lowest), kMaxControllerValue));
}
inline uint8_t ToSevenBits(int byte, const ParameterDescriptor& p) {
    if (p.highest <= p.lowest) return 0;
    const int64_t offset = std::clamp(byte - p.lowest, 0, p.highest - p.lowest);
    return static_cast<uint8_t>(RoundDiv(offset * kMaxControllerValue, p.highest - p.lowest));
}

// Velocity as Volume: 127 is 80 hex, never below 01; and back.
inline uint8_t VolumeFromVelocity(int velocity, const ParameterDescriptor& p) {
    const int64_t volume = RoundDiv(int64_t{velocity} * kFullVolume, kMaxVelocity);
    return static_cast<uint8_t>(
        std::clamp<int64_t>(volume, std::max(1, p.lowest), std::min(kFullVolume, p.highest)));
}
inline uint8_t VelocityFromVolume(int volume) {
    return static_cast<uint8_t>(
        std::clamp<int64_t>(RoundDiv(int64_t{volume} * kMaxVelocity, kFullVolume), 1, kMaxVelocity));
}

// "1 note", "2 notes".
std::string Count(int64_t n, const char* one, const char* many);

}  // namespace midi_mapping
