// Tick length of a song's settings, and empty songs and rows for a machine.
#include "song/song.h"

#include <algorithm>
#include <cstring>

int64_t TickSamples(const SongSettings& settings) {
    const int64_t samplesPerMinute = int64_t{settings.sampleRate} * 60;
    const int64_t ticksPerMinute = int64_t{settings.beatsPerMinute} * settings.ticksPerBeat;
    if (samplesPerMinute <= 0 || ticksPerMinute <= 0) return 0;
    // Nearest whole sample, an exact half rounding up: floor(n / d + 1/2) in
    // integers, so no floating-point step can tip a half either way.
    return (2 * samplesPerMinute + ticksPerMinute) / (2 * ticksPerMinute);
}

int64_t RowSamples(int64_t tickSamples, int32_t swingPercent, int64_t row) {
    // Nearest whole sample, a half up, in integers as for the tick itself.
    const int64_t even = (2 * tickSamples * swingPercent * 2 + 100) / 200;
    return row % 2 == 0 ? even : 2 * tickSamples - even;
}

int64_t RowsSamples(int64_t tickSamples, int32_t swingPercent, int64_t from, int64_t to) {
    if (to <= from) return 0;
    const int64_t evens = (to + 1) / 2 - (from + 1) / 2;
    return evens * RowSamples(tickSamples, swingPercent, 0) +
           (to - from - evens) * RowSamples(tickSamples, swingPercent, 1);
}

Song EmptySong(const MachineDescription& machine) {
    Song song;
    song.settings.tracks = std::max(song.settings.tracks, machine.lowestTrackCount);
    for (int32_t i = 0; i < machine.attributeCount; ++i) {
        song.settings.attributes.push_back(machine.attributeList[i]->initialValue);
    }
    song.rowBytes = machine.trackParameterCount;
    return song;
}

std::vector<uint8_t> EmptyRow(const MachineDescription& machine) {
    std::vector<uint8_t> row(static_cast<size_t>(machine.trackParameterCount));
    for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
        row[i] = static_cast<uint8_t>(machine.parameterList[i]->emptyValue);
    }
    return row;
}

Song SilenceTracks(Song song, const MachineDescription& machine, const std::vector<int32_t>& silent) {
    const std::vector<uint8_t> empty = EmptyRow(machine);
    const auto tracks = static_cast<size_t>(song.settings.tracks);
    const auto rowBytes = static_cast<size_t>(song.rowBytes);
    for (Pattern& pattern : song.patterns) {
        uint8_t* bytes = pattern.rows.data();
        for (size_t tick = 0; tick < static_cast<size_t>(pattern.ticks); ++tick) {
            for (int32_t track : silent) {
                std::memcpy(bytes + (tick * tracks + static_cast<size_t>(track - 1)) * rowBytes, empty.data(),
                            std::min(rowBytes, empty.size()));
            }
        }
    }
    return song;
}
