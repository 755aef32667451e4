// Songs from either kind of file the command reads, and whole-or-nothing
// output files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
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

// A pattern file, or a MIDI file mapped with these options.
Song ReadSongInput(const std::string& path, const MachineDescription& machine,
                   const MidiImportOptions& options = {});

// The MIDI mapping's options (--ticks-per-beat, --channel-map, --accent,
// --pattern-rows) for a command's option table, and their values; throws
// UsageError for command.
const std::vector<OptionSpec>& MidiOptionSpecs();
MidiImportOptions ParseMidiOptions(const ParsedArguments& args, const std::string& command);
// The MIDI mapping's options shape MIDI files only: given when none of inputs
// is one, they would be ignored, so they are a UsageError.
void CheckMidiOptionsApply(const ParsedArguments& args, const std::vector<std::string>& inputs,
                           const std::string& command);

// Writes bytes to path through a hidden file beside it, renamed into place
// once complete, or to standard output for "-". Throws std::runtime_error
// naming path; path is then as it was.
void WriteWholeFile(const std::string& path, std::string_view bytes);
