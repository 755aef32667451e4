// The machine's per-track row of parameter bytes, written by the host before
// every tick, one byte per track parameter in the description's order.
#pragma once

#include <cstdint>

#include "contract/note_byte.h"

struct TrackValues {
    uint8_t cutoff;
    uint8_t resonance;
    uint8_t envmod;
    uint8_t decay;
    uint8_t waveform;
    uint8_t note;  // a note byte, kNoNote for none
    uint8_t volume;
    uint8_t noteLength;
    uint8_t slideNote;  // same encoding as note
};

// The bytes that carry nothing new: every byte parameter's but Note lenght's,
// whose empty value 0 plays a note of one tick.
constexpr uint8_t kEmptyByte = 0xFF;
constexpr uint8_t kEmptyLength = 0;

constexpr TrackValues kEmptyTrackValues{kEmptyByte, kEmptyByte, kEmptyByte,   kEmptyByte, kEmptyByte,
                                        kNoNote,    kEmptyByte, kEmptyLength, kNoNote};

// The machine has no global parameters.
struct GlobalValues {};
