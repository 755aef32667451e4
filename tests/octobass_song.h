// Octobass songs for the host tests: the loaded module's description, and
// its rows as the bytes a song holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/module_loader.h"
#include "machine/track_values.h"
#include "song/song.h"

// Octobass's attributes, in the description's order.
constexpr size_t kMaxResonanceAttribute = 0;
constexpr size_t kSineKliksAttribute = 1;
constexpr size_t kOctobassRowBytes = sizeof(TrackValues);

inline const MachineModule& OctobassModule() {
    static const MachineModule module(OCTOBASS_MODULE_PATH);
    return module;
}
inline const MachineDescription& Octobass() { return OctobassModule().Description(); }

inline void AppendRow(std::vector<uint8_t>& rows, const TrackValues& row) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&row);
    rows.insert(rows.end(), bytes, bytes + sizeof row);
}
inline std::vector<uint8_t> RowsOf(size_t count, const TrackValues& row) {
    std::vector<uint8_t> rows;
    for (size_t i = 0; i < count; ++i) AppendRow(rows, row);
    return rows;
}
// Row `index` (tick * tracks + track) of a pattern.
inline TrackValues RowAt(const Pattern& pattern, size_t index) {
    TrackValues row;
    std::memcpy(&row, pattern.rows.data() + index * sizeof row, sizeof row);
    return row;
}
inline void SetRow(Pattern& pattern, size_t index, const TrackValues& row) {
    std::memcpy(pattern.rows.data() + index * sizeof row, &row, sizeof row);
}
