// Songs from either kind of file the command reads, and whole-or-nothing
// output files.
#pragma once

#include <string>
#include <string_view>

#include "contract/machine_description.h"
#include "song/midi_song.h"
#include "song/song.h"

// Whether a path names a MIDI file: a .mid or .midi name (any case), or a
// file that starts as a Standard MIDI File does.
bool IsMidiFile(const std::string& path);

// A MIDI file mapped with these options, its warnings printed on stderr as
// "octobass: FILE: warning: ...". Throws MidiError, MidiSongError or
// MidiMachineError.
Song ReadMidiSong(const std::string& path, const MachineDescription& machine,
                  const MidiImportOptions& options);

// A pattern file, or a MIDI file with the import's default mapping.
Song ReadSongInput(const std::string& path, const MachineDescription& machine);

// Writes bytes to path through a hidden file beside it, renamed into place
// once complete, or to standard output for "-". Throws std::runtime_error
// naming path; path is then as it was.
void WriteWholeFile(const std::string& path, std::string_view bytes);
