// The MIDI import proper: a file's events mapped to the machine's rows, as
// any MIDI file is read (the song our export stores aside).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/midi_song.h"

// The song the file's events make; options.ticksPerBeat is 1 to 256.
SongFromMidiResult SongFromMidiEvents(const MidiFile& file, const MachineDescription& machine,
                                      const MidiImportOptions& options, const std::string& fileName);

// The rows the file's events make on a grid of `tracks` tracks and `rows`
// rows (track by track within a row), as the mapping writes them: what the
// song our export stores is told apart from. Rows and notes past the grid
// are left out. Throws MidiSongError when the events need more tracks.
std::vector<uint8_t> MidiEventRows(const MidiFile& file, const MachineDescription& machine,
                                   const MidiImportOptions& options, const std::string& fileName,
                                   size_t tracks, int64_t rows);
