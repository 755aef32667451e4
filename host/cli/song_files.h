// Songs from either kind of file the command reads, told apart by their
// contents, and the output path every written file takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "contract/machine_description.h"
#include "names/quoted_name.h"
#include "output/output_file.h"
#include "song/midi_song.h"
#include "song/song.h"

// A MIDI file mapped with these options, its warnings printed on stderr as
// "octobass: FILE: warning: ...". Throws MidiError (also for a file that is
// no MIDI file), MidiSongError or MidiMachineError.
Song ReadMidiSong(const std::string& path, const MachineDescription& machine,
                  const MidiImportOptions& options);

// A pattern file, or a MIDI file mapped with these options. The contents
// decide, not the name: a file (or standard input, "-") that starts with a
// MIDI file's header is read as MIDI; a file named .mid or .midi that does
// not is a MidiError; an audio file (WAV, FLAC, Ogg, AIFF, MP3, ...) is a
// PatternError saying so.
Song ReadSongInput(const std::string& path, const MachineDescription& machine,
                   const MidiImportOptions& options = {});

// Refuses (UsageError for command) an output file whose extension is none of
// `accepted` (".txt", "" for none), naming what is: a file whose name says
// one kind and holds another misleads every program that opens it. Streams
// ("-", FIFOs, devices) have no kind to check.
void RequireOutputExtension(const std::string& path, const std::vector<std::string>& accepted,
                            const std::string& kind, const std::string& command);

// Makes the directory dir (and its parents) for option's files, or finds it
// made. "-" is a UsageError for command: standard output holds one file.
// Anything in the way is an OutputError saying what it is: a file, a
// symbolic link that dangles or loops.
void MakeOutputDirectory(const std::string& dir, const std::string& option, const std::string& command);

// A number that tells songs apart: a hash of everything a render of the song
// depends on. Ogg streams take it as their serial number.
uint32_t SongFingerprint(const Song& song);

// The MIDI mapping's options (--ticks-per-beat, --channel-map, --accent,
// --pattern-rows) for a command's option table, and their values; throws
// UsageError for command.
const std::vector<OptionSpec>& MidiOptionSpecs();
MidiImportOptions ParseMidiOptions(const ParsedArguments& args, const std::string& command);
// The MIDI mapping's options shape MIDI files only: given when none of inputs
// is one, they would be ignored, so they are a UsageError.
void CheckMidiOptionsApply(const ParsedArguments& args, const std::vector<std::string>& inputs,
                           const std::string& command);
