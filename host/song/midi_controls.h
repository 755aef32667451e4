// The MIDI controllers and programs that move the machine's columns: one
// table for the MIDI import and for live play, so a file and a keyboard
// answer alike.
#pragma once

#include <cstdint>

constexpr uint8_t kCutoffController = 74;
constexpr uint8_t kResonanceController = 71;
constexpr uint8_t kEnvmodController = 1;  // the modulation wheel
constexpr uint8_t kDecayController = 75;
// Program changes 0 to kWaveformPrograms - 1 choose the Waveform of that number.
constexpr uint8_t kWaveformPrograms = 5;
