// A song as a pattern file describes it: header settings, named patterns of
// per-tick rows, and the order in which they play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/track_values.h"

struct SongSettings {
    int32_t sampleRate = 44100;
    int32_t beatsPerMinute = 125;
    int32_t ticksPerBeat = 4;
    int32_t tracks = 1;          // 1 to 8
    int32_t maxResonance = 960;  // attribute "Max Resonance"
    int32_t sineKliks = 0;       // attribute "Sine Kliks"
    int32_t blockSize = 256;     // samples per Render call
};

// Samples per tick: sampleRate * 60 / (beatsPerMinute * ticksPerBeat), rounded
// to the nearest whole sample.
int64_t TickSamples(const SongSettings& settings);

struct Pattern {
    std::string name;
    int32_t ticks = 0;
    // ticks * tracks rows: the row of track k at tick t is rows[t * tracks + k].
    std::vector<TrackValues> rows;
};

struct Song {
    SongSettings settings;
    std::vector<Pattern> patterns;
    std::vector<int32_t> order;  // indices into patterns, repeats written out
};
