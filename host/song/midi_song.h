// Maps a MIDI song to the machine's rows and back: notes, slides, volumes,
// control changes and tempo, the columns found by their labels in the
// machine's description.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/machine_description.h"
#include "song/midi_controls.h"
#include "song/smf.h"
#include "song/song.h"

// The longest song a MIDI file may become, as for a pattern file.
constexpr int64_t kMaxMidiSongRows = 1'000'000;

constexpr int kMidiChannels = 16;

struct MidiImportOptions {
    // Rows per quarter note; 0 for the file's own when our export wrote it,
    // else 4.
    int32_t ticksPerBeat = 0;
    // The track (0 = the first) each MIDI channel plays on, -1 for none:
    // channels 1 to 8 on tracks 1 to 8 unless told otherwise.
    std::array<int32_t, kMidiChannels> channelTracks = {0,  1,  2,  3,  4,  5,  6,  7,
                                                        -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t accentVelocity = 0;  // 1 to 127 raises Envmod for notes at or above it; 0 none
    int32_t patternRows = 0;     // rows per pattern; 0 for four bars of the first time signature
    // Polled while the mapping runs: once it reads true, the mapping stops
    // with MidiImportStopped. Null for none.
    const std::atomic<bool>* stop = nullptr;
};

// A machine without the columns the mapping writes. what() names them.
class MidiMachineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A MIDI file that reads well but makes no song: too long, or with a
// channel map that names tracks the machine lacks. what() reads
// "file: message".
class MidiSongError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A song whose MIDI file our import would refuse: too long, too many events
// or too many bytes. what() says which limit and what to do.
class MidiExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The mapping saw its stop flag raised and gave up; nothing was made.
class MidiImportStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SongFromMidiResult {
    Song song;
    std::vector<std::string> warnings;  // one line each for every rule that lost something
};

// A file MidiFromSong wrote gives back the song it was written from, when
// its events are unchanged and the options ask for no other mapping.
SongFromMidiResult SongFromMidi(const MidiFile& file, const MachineDescription& machine,
                                const MidiImportOptions& options, const std::string& fileName);

struct MidiFromSongResult {
    MidiFile file;
    std::vector<std::string> warnings;
};

// A format 1 file: a tempo track, then one track per machine track on
// channels 1 to 8, at 24 MIDI ticks per row. The tempo track also keeps, in
// a sequencer-specific meta event, what the events cannot say, so that
// SongFromMidi gives back this very song; warnings name what the events
// alone lose, that is, what other programs will not hear. Throws
// MidiExportError, before building any event, for a song whose file the
// MIDI reader or the import would refuse (rows, events, bytes).
MidiFromSongResult MidiFromSong(const Song& song, const MachineDescription& machine);

// Parses "CHANNEL=TRACK,..." (channels 1 to 16, tracks 1 to 8): the listed
// channels play on those tracks, every other channel on none. Throws
// std::invalid_argument with a message for a malformed map.
std::array<int32_t, kMidiChannels> ParseChannelMap(const std::string& text);
