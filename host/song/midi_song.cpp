// The MIDI import's entry: the song our export stored when the file still
// holds it, else the song the events make; and the channel map option.
#include "song/midi_song.h"

#include <algorithm>
#include <optional>

#include "song/midi_import.h"
#include "song/midi_stored_song.h"

SongFromMidiResult SongFromMidi(const MidiFile& file, const MachineDescription& machine,
                                const MidiImportOptions& options, const std::string& fileName) {
    std::vector<std::string> warnings;
    // StoredSongOf adds warnings only when it gives nothing back, so a stored song returns with an
    // empty warning list.
    if (std::optional<Song> song = StoredSongOf(file, machine, options, fileName, warnings)) {
        return {std::move(*song), {}};
    }
    MidiImportOptions plain = options;
    // A value of 0 means "the file's own", and only a stored song has one, so the events mapping
    // falls back to 4 rows per quarter note.
    if (plain.ticksPerBeat == 0) plain.ticksPerBeat = 4;
    SongFromMidiResult result = SongFromMidiEvents(file, machine, plain, fileName);
    // Warnings about why the stored song was not used come first, ahead of those from the events
    // mapping.
    result.warnings.insert(result.warnings.begin(), warnings.begin(), warnings.end());
    return result;
}

std::array<int32_t, kMidiChannels> ParseChannelMap(const std::string& text) {
    std::array<int32_t, kMidiChannels> map;
    // Every channel starts unmapped, so channels not listed play on no track, and the ">= 0" test
    // below catches a channel listed twice.
    map.fill(-1);
    size_t start = 0;
    const auto number = [](const std::string& part, int lowest, int highest) -> std::optional<int> {
        // At most three digits, and digits only, so std::stoi can neither overflow nor see a sign;
        // "007" reads as 7.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit))
            return std::nullopt;
        const int value = std::stoi(part);
        if (value < lowest || value > highest) return std::nullopt;
        return value;
    };
    while (true) {
        // With no comma left, find gives npos, and the clamp to the text's size makes the rest of
        // the text the last entry.
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string entry = text.substr(start, end - start);
        const size_t equals = entry.find('=');
        const std::optional<int> channel =
            equals == std::string::npos ? std::nullopt : number(entry.substr(0, equals), 1, kMidiChannels);
        const std::optional<int> track =
            equals == std::string::npos ? std::nullopt : number(entry.substr(equals + 1), 1, 8);
        // Empty text, an empty entry from a trailing comma, or an entry without '=' all throw
        // here; for example, "1=2,10=1" instead sets map[0] to 1 and map[9] to 0.
        if (!channel || !track) {
            throw std::invalid_argument("expected CHANNEL=TRACK (channel 1 to 16, track 1 to 8), got '" +
                                        entry + "'");
        }
        if (map[*channel - 1] >= 0) {
            throw std::invalid_argument("channel " + std::to_string(*channel) + " is mapped twice");
        }
        map[*channel - 1] = *track - 1;
        if (end == text.size()) break;
        start = end + 1;
    }
    return map;
}
