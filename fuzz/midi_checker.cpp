// The MIDI reader's oracle: a placed error, or a file that survives a write
// and a second read unchanged, bounded by the reader's limits.
#include "fuzz/midi_checker.h"

#include <span>
#include <vector>

#include "song/smf_reader.h"
#include "song/smf_writer.h"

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
    return "";
}
