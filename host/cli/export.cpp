// octobass export: writes a pattern file's song as a Standard MIDI File.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "output/output_file.h"
#include "song/counted.h"
#include "song/midi_song.h"
#include "song/smf_writer.h"

namespace {

// Printed by -h or --help before the other arguments are checked. The limits and mappings it
// states are carried out by MidiFromSong and WriteMidi, so a change there must be matched here.
constexpr const char* kExportHelp = R"(Usage: octobass export PATTERN -o SONG.mid [--module PATH]

Writes the song of the pattern file PATTERN as a format 1 Standard MIDI File:
a tempo track, then one track per machine track on channels 1 to 8, at 24
MIDI ticks per row. Notes keep their lengths, a slide into the next note
becomes two notes that overlap by a row, Volume becomes velocity (80 is 127),
Cutoff, Resonance, Envmod and Decay become control changes 74, 71, 1 and 75,
Waveform a program change. What the MIDI events cannot hold is kept for
octobass in a sequencer-specific meta event that other programs pass over,
so that importing the file gives back the same song; what other programs
lose is reported as a warning on stderr. A song whose file the import would
refuse (over 1,000,000 rows or MIDI events, or 8 MiB) is refused with the
limit it passes and what to do, before anything is written. docs/midi.md
describes the mapping.

Options:
  -o, --output OUT     MIDI file to write, named .mid, .midi or .smf
                       (required; - for standard output)
  --module PATH        machine module to load (default: ../lib/octobass.so
                       beside the executable, else the module of the build)
  -h, --help           show this help

Exit codes: 0 success, 1 file error, 2 usage error, 3 pattern file error,
4 module error.

Examples:
  octobass export examples/acid.txt -o acid.mid
)";

}  // namespace

int RunExport(const std::vector<std::string>& argList) {
    const std::string command = "octobass export";
    const ParsedArguments args =
        ParseArguments(argList, {{"output", 'o', true}, {"module", 0, true}, {"help", 'h', false}}, command);
    if (args.Has("help")) {
        std::fputs(kExportHelp, stdout);
        return kExitSuccess;
    }
    // Exactly one pattern file is taken. The message tells an empty list apart from one with
    // several files.
    if (args.positional.size() != 1) {
        throw UsageError(
            args.positional.empty() ? "no pattern file given" : "more than one pattern file given", command);
    }
    // An empty -o value counts as no output.
    if (!args.Has("output") || args.values.at("output").empty()) {
        throw UsageError("no output file given (-o OUT)", command);
    }
    const std::string patternPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
    // The output name is checked, and the pattern file refused as the output, before the module is
    // loaded. A misnamed output therefore fails before any work is done.
    RequireOutputExtension(outputPath, {".mid", ".midi", ".smf"}, "MIDI", command);
    RefuseInputAsOutput({patternPath}, outputPath);

    const MachineModule module(ModulePath(args));
    const Song song = ReadSongInput(patternPath, module.Description());
    MidiFromSongResult result;
    // A conversion error is raised again as MidiSongError, with the pattern file's quoted name in
    // front, so the message says which file failed.
    try {
        result = MidiFromSong(song, module.Description());
    } catch (const MidiExportError& error) {
        throw MidiSongError(QuotedName(patternPath) + ": " + error.what());
    }
    // Warnings go to stderr, which keeps standard output free for the MIDI bytes when -o - is
    // given. They are all printed before the output file is opened.
    for (const std::string& warning : result.warnings) {
        std::fprintf(stderr, "octobass: %s: warning: %s\n", QuotedName(patternPath).c_str(), warning.c_str());
    }
    // Written a track at a time: the file's bytes are never held whole.
    OutputFile output(outputPath);
    WriteMidi(result.file, [&output](std::span<const uint8_t> bytes) {
        const auto size = static_cast<int64_t>(bytes.size());
        // A short write marks the output failed only if no error is recorded yet, so the first
        // recorded error is the one kept.
        if (output.Write(bytes.data(), size) != size && output.Error() == 0) output.Fail("write failed");
    });
    output.Commit();
    // The summary is printed only when the output is a file. With -o - it would mix into the MIDI
    // bytes on standard output.
    if (!IsStandardOutputName(outputPath)) {
        std::printf("Wrote %s: format 1, %s, %d ticks per quarter note\n", QuotedName(outputPath).c_str(),
                    Counted(static_cast<int64_t>(result.file.tracks.size()), "track").c_str(),
                    result.file.ticksPerQuarter);
    }
    return kExitSuccess;
}
