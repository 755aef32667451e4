// The song our export stores beside the MIDI events, so that our import
// gives it back whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "song/midi_song.h"

// Stores in the file's first track what its events cannot say: the cells
// where the events' import differs from the song, and the song's settings
// and layout. A song too long to store gets a warning instead.
void StoreSong(const Song& song, const MachineDescription& machine, MidiFile& file,
               std::vector<std::string>& warnings);

// The song our export stored in the file, when the file still holds the
// events it was stored with and the options ask for no other mapping;
// otherwise nothing, with a warning when a stored song was there.
std::optional<Song> StoredSongOf(const MidiFile& file, const MachineDescription& machine,
                                 const MidiImportOptions& options, const std::string& fileName,
                                 std::vector<std::string>& warnings);
