// The MIDI oracle: any bytes give a placed error, or a file that survives a
// write and a second read unchanged, bounded by the reader's limits; and a
// file that reads maps to a song whose pattern text reads back as the song,
// whose export the writer takes and whose export's import is the same text.
#include "fuzz/midi_checker.h"

#include <span>
#include <vector>

#include "machine/description.h"
#include "song/midi_song.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

namespace {

std::string CheckSongRoundTrip(const MidiFile& file) {
    const MachineDescription& machine = kMachineDescription;
    SongFromMidiResult imported;
    try {
        imported = SongFromMidi(file, machine, {}, "input");
    } catch (const MidiSongError&) {
        return "";  // a file too long for a song is refused by name
    }
    const std::string text = WriteSongText(imported.song, machine, "");
    Song read;
    try {
        read = ReadSong(text, "import.txt", machine);
    } catch (const PatternError& error) {
        return std::string("the import's pattern text does not read back: ") + error.what();
    }
    if (WriteSongText(read, machine, "") != text)
        return "the import's pattern text reads back as another song";
    MidiFromSongResult exported;
    try {
        exported = MidiFromSong(read, machine);
    } catch (const MidiExportError&) {
        return "";  // a song whose file the import would refuse is refused by name
    }
    std::vector<uint8_t> written;
    try {
        written = WriteMidi(exported.file);
    } catch (const std::invalid_argument& error) {
        return std::string("the writer refuses the export: ") + error.what();
    }
    MidiFile again;
    try {
        again = ReadMidi(written, "export.mid");
    } catch (const MidiError& error) {
        return std::string("the export does not read back: ") + error.what();
    }
    const SongFromMidiResult reimported = SongFromMidi(again, machine, {}, "export.mid");
    if (!reimported.warnings.empty()) return "the export's import warns: " + reimported.warnings.front();
    if (WriteSongText(reimported.song, machine, "") != text) return "the export's import is another song";
    return "";
}

}  // namespace

std::string CheckMidiBytes(const uint8_t* data, size_t size) {
    MidiFile file;
    try {
        file = ReadMidi(std::span<const uint8_t>(data, size), "input");
    } catch (const MidiError& error) {
        if (error.offset() > size) return "error offset past the end: " + std::string(error.what());
        return "";
    }
    size_t events = 0;
    for (const MidiTrack& track : file.tracks) {
        events += track.events.size();
        if (track.name.size() > kMaxMidiTrackNameBytes) return "track name over the limit";
    }
    if (events > kMaxMidiEvents) return "more events than the limit";
    // What the reader accepts, the writer must take and give back as read.
    const std::vector<uint8_t> written = WriteMidi(file);
    MidiFile again;
    try {
        again = ReadMidi(written, "written");
    } catch (const MidiError& error) {
        return std::string("the writer's output does not read back: ") + error.what();
    }
    if (!(again == file)) return "the file read back differs from the file written";
    if (WriteMidi(again) != written) return "writing the file read back gives other bytes";
    return CheckSongRoundTrip(file);
}
