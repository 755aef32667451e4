// A song as a pattern file describes it: header settings, named patterns of
// per-tick rows, and the order in which they play. Rows are the machine's
// track parameters as bytes, in the order of its description.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/machine_description.h"

struct SongSettings {
    int32_t sampleRate = 44100;
    int32_t beatsPerMinute = 125;
    int32_t ticksPerBeat = 4;
    int32_t tracks = 1;
    int32_t blockSize = 256;  // samples per Render call
    // How a pair of rows shares two ticks: 50 straight, up to 75, the first
    // row of each pair taking this percentage (see RowSamples).
    int32_t swingPercent = 50;
    // One value per machine attribute, in the description's order.
    std::vector<int32_t> attributes;
};

// Samples per tick: sampleRate * 60 / (beatsPerMinute * ticksPerBeat), rounded
// to the nearest whole sample.
int64_t TickSamples(const SongSettings& settings);

// The tempi a song may take, in beats per minute.
constexpr int32_t kLowestTempo = 1;
constexpr int32_t kHighestTempo = 1000;

constexpr int32_t kStraightSwing = 50;
constexpr int32_t kHighestSwing = 75;

// Samples that row `row` of a pattern lasts at a tick of tickSamples. Rows
// pair up from the pattern's first: the even row of a pair lasts
// 2 * tickSamples * swingPercent / 100, rounded to the nearest sample (a half
// up), and the odd row the rest, so a pair always lasts two whole ticks. At
// swing 50 every row is one tick.
int64_t RowSamples(int64_t tickSamples, int32_t swingPercent, int64_t row);
// The sum of RowSamples over the rows [from, to) of a pattern.
int64_t RowsSamples(int64_t tickSamples, int32_t swingPercent, int64_t from, int64_t to);

// From this tick of its pattern on, the song plays at a new tempo, until the
// next change in play order.
struct TempoChange {
    int32_t tick = 0;
    int32_t beatsPerMinute = 0;
    auto operator<=>(const TempoChange&) const = default;
};

struct Pattern {
    std::string name;
    int32_t ticks = 0;
    // ticks * tracks rows of Song::rowBytes bytes each: the row of track k at
    // tick t begins at byte (t * tracks + k) * rowBytes.
    std::vector<uint8_t> rows;
    std::vector<TempoChange> tempoChanges;  // ticks rising, each below ticks
};

struct Song {
    SongSettings settings;
    int32_t rowBytes = 0;  // the machine's track parameter count
    std::vector<Pattern> patterns;
    std::vector<int32_t> order;  // indices into patterns, repeats written out
};

// A song with no patterns for the machine: its lowest track count, its
// attributes at their initial values, rows of its track parameter count.
Song EmptySong(const MachineDescription& machine);
// A row in which every track parameter holds its empty value.
std::vector<uint8_t> EmptyRow(const MachineDescription& machine);
// The song with the given tracks (numbered from 1) silent: every row of theirs
// holds the machine's empty value for each parameter, so their voices never
// start, and each voice plays only from its own track's rows.
Song SilenceTracks(Song song, const MachineDescription& machine, const std::vector<int32_t>& silent);
