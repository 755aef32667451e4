// Each track's last note and where its sound ends, from the rows and tempos
// in play order and the voice's envelope: an attack of a tenth of a tick and
// a release of a fifth, held together for at least the note's length in
// ticks, then 10 ms of silence through which the filter rings.
#include "engine/note_ends.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "contract/note_byte.h"
#include "engine/player.h"

namespace {

constexpr double kAttackShare = 0.1;   // of the tick the note starts in
constexpr double kReleaseShare = 0.2;  // of the tick the note starts in
constexpr double kSilentTailSeconds = 0.01;

int32_t ColumnLabelled(const MachineDescription& machine, const char* label) {
    for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
        if (std::strcmp(machine.parameterList[i]->label, label) == 0) return i;
    }
    return -1;
}

}  // namespace

std::vector<SoundingNote> LastNotes(const Song& song, const MachineDescription& machine) {
    const int32_t noteColumn = ColumnLabelled(machine, "Note");
    const int32_t lengthColumn = ColumnLabelled(machine, "Note lenght");
    if (noteColumn < 0 || lengthColumn < 0 || noteColumn >= song.rowBytes || lengthColumn >= song.rowBytes)
        return {};
    const auto emptyLength = static_cast<uint8_t>(machine.parameterList[lengthColumn]->emptyValue);
    const SongSettings& s = song.settings;
    const int64_t silentTail = static_cast<int64_t>(s.sampleRate * kSilentTailSeconds);
    std::vector<SoundingNote> last(static_cast<size_t>(std::max(s.tracks, 0)));
    std::vector<bool> found(last.size(), false);
    SongSettings atTempo = s;
    int64_t tickSamples = TickSamples(atTempo);
    int64_t sample = 0;
    for (const int32_t index : song.order) {
        const Pattern& pattern = song.patterns.at(static_cast<size_t>(index));
        size_t change = 0;
        for (int32_t t = 0; t < pattern.ticks; ++t) {
            if (change < pattern.tempoChanges.size() && pattern.tempoChanges[change].tick == t) {
                atTempo.beatsPerMinute = pattern.tempoChanges[change++].beatsPerMinute;
                tickSamples = TickSamples(atTempo);
            }
            // A swung row is a tick of its own length to the machine, which
            // measures the note's length and envelope in it.
            const int64_t rowSamples = RowSamples(tickSamples, s.swingPercent, t);
            for (int32_t k = 0; k < s.tracks; ++k) {
                const uint8_t* row =
                    pattern.rows.data() + (static_cast<size_t>(t) * s.tracks + k) * song.rowBytes;
                if (!IsNoteByte(row[noteColumn])) continue;
                const int64_t ticks = row[lengthColumn] == emptyLength ? 1 : row[lengthColumn];
                const auto envelope = static_cast<int64_t>(rowSamples * kAttackShare) +
                                      static_cast<int64_t>(rowSamples * kReleaseShare);
                SoundingNote& note = last[static_cast<size_t>(k)];
                note = {k, index, t, sample, 0, 0};
                note.end = sample + std::max(ticks * rowSamples, envelope);
                note.off = note.end + silentTail;
                found[static_cast<size_t>(k)] = true;
            }
            sample += rowSamples;
        }
    }
    std::vector<SoundingNote> notes;
    for (size_t k = 0; k < last.size(); ++k) {
        if (found[k]) notes.push_back(last[k]);
    }
    return notes;
}

int64_t RingOutSamples(const Song& song, const MachineDescription& machine, double fallbackSeconds) {
    if (ColumnLabelled(machine, "Note") < 0 || ColumnLabelled(machine, "Note lenght") < 0)
        return std::llround(fallbackSeconds * song.settings.sampleRate);
    const int64_t songEnd = SongSamples(song, 0.0);
    int64_t ringOut = 0;
    for (const SoundingNote& note : LastNotes(song, machine)) {
        // The voice turns off within the block that holds its last sample,
        // and only the block after it renders nothing.
        ringOut = std::max(ringOut, note.off - songEnd + song.settings.blockSize);
    }
    return ringOut;
}

Tail RenderTail(const MachineDescription& machine, const Song& song,
                const std::optional<double>& tailSeconds) {
    // A module without note columns to work the end out from gets this much.
    constexpr double kFallbackTailSeconds = 0.5;
    const int64_t longest = TailSamples(song.settings, kMaxTailSeconds);
    if (tailSeconds) return Tail{TailSamples(song.settings, *tailSeconds), false};
    return Tail{std::min(RingOutSamples(song, machine, kFallbackTailSeconds), longest), true};
}
