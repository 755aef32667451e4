// The per-track row of parameter bytes that the host writes before every tick,
// and the encoding of note bytes.
#pragma once

#include <cstdint>

// One byte per track parameter, in parameter order, nothing between them.
struct TrackValues {
    uint8_t cutoff;
    uint8_t resonance;
    uint8_t envmod;
    uint8_t decay;
    uint8_t waveform;
    uint8_t note;  // high nibble octave 0-9, low nibble semitone 1 (C) to 12 (B); 0 no note
    uint8_t volume;
    uint8_t noteLength;
    uint8_t slideNote;  // same encoding as note
};

// The machine has no global parameters.
struct GlobalValues {};

constexpr uint8_t kNoNote = 0;
constexpr uint8_t kNoteIgnored = 255;  // a Note byte of 255 drops the whole note group
