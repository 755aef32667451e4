// octobass import: turns a MIDI file into a pattern file a person can read
// and edit.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "song/counted.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"

namespace {

// Printed by --help once the arguments have parsed, before the MIDI file or the output is checked,
// so an unknown option is still a usage error even beside -h.
constexpr const char* kImportHelp = R"(Usage: octobass import SONG.mid -o SONG.txt [options]

Reads the Standard MIDI File SONG.mid and writes the pattern file SONG.txt:
named patterns of a fixed number of rows (the last may be shorter), a
pattern that repeats an earlier one played again from the order list.
Rendering SONG.txt gives the same samples as rendering SONG.mid with the same
options. Each rule of the mapping that loses something prints a warning on
stderr; docs/midi.md describes the mapping.

Options:
  -o, --output OUT       pattern file to write, named .txt or without an
                         extension (required; - for standard output)
  --ticks-per-beat N     rows per quarter note, 1 to 256 (default: the song's
                         own in a file export wrote, else 4); note starts
                         and ends are rounded to the nearest row
  --channel-map MAP      which track plays each channel, as CHANNEL=TRACK,...
                         (e.g. 10=1,2=2); channels left out are dropped
                         (default: channels 1 to 8 on tracks 1 to 8)
  --accent VELOCITY      notes of this velocity or more set Envmod to 80, the
                         others to the last Envmod a controller set, 1 to 127
  --pattern-rows N       rows per pattern, 1 to 4096 (default: four bars of
                         the first time signature)
  --module PATH          machine module to load (default: ../lib/octobass.so
                         beside the executable, else the module of the build)
  -h, --help             show this help

Exit codes: 0 success, 1 file error, 2 usage error, 3 MIDI file error,
4 module error.

Examples:
  octobass import examples/walking-bass.mid -o walking-bass.txt
  octobass import song.mid -o song.txt --channel-map 2=1 --accent 110
)";

// Compares the song read back from the written text with the imported one: row width, order list,
// pattern count, the settings listed below, and each pattern's name, length in ticks, rows and
// tempo changes, pairing patterns by index. Any one difference returns false, which RunImport
// treats as a pattern file that would not read back.
bool SameSong(const Song& a, const Song& b) {
    // The pattern count is checked here so that the loop below can index b.patterns by a's
    // indices.
    if (a.rowBytes != b.rowBytes || a.order != b.order || a.patterns.size() != b.patterns.size())
        return false;
    const SongSettings &x = a.settings, &y = b.settings;
    if (x.sampleRate != y.sampleRate || x.beatsPerMinute != y.beatsPerMinute ||
        x.ticksPerBeat != y.ticksPerBeat || x.tracks != y.tracks || x.blockSize != y.blockSize ||
        x.attributes != y.attributes) {
        return false;
    }
    for (size_t i = 0; i < a.patterns.size(); ++i) {
        const Pattern &p = a.patterns[i], &q = b.patterns[i];
        if (p.name != q.name || p.ticks != q.ticks || p.rows != q.rows || p.tempoChanges != q.tempoChanges) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks the command line, loads the module, reads the MIDI file into a song and writes it as
// text. It writes that text to the output only after reading it back gives the same song. Usage
// problems throw UsageError; exceptions from the readers and the module loader are left to the
// caller.
int RunImport(const std::vector<std::string>& argList) {
    const std::string command = "octobass import";
    const ParsedArguments args = ParseArguments(argList,
                                                {{"output", 'o', true},
                                                 {"ticks-per-beat", 0, true},
                                                 {"channel-map", 0, true},
                                                 {"accent", 0, true},
                                                 {"pattern-rows", 0, true},
                                                 {"module", 0, true},
                                                 {"help", 'h', false}},
                                                command);
    if (args.Has("help")) {
        std::fputs(kImportHelp, stdout);
        return kExitSuccess;
    }
    if (args.positional.size() != 1) {
        throw UsageError(args.positional.empty() ? "no MIDI file given" : "more than one MIDI file given",
                         command);
    }
    // --output= parses with an empty value, so an empty output name is refused as missing too.
    if (!args.Has("output") || args.values.at("output").empty()) {
        throw UsageError("no output file given (-o OUT)", command);
    }
    // The MIDI options are parsed before any file is touched, so a bad value fails as a usage
    // error without reading the song.
    const MidiImportOptions options = ParseMidiOptions(args, command);
    const std::string midiPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
    // Both path checks come before the module is loaded and the song is read.
    RequireOutputExtension(outputPath, {".txt", ""}, "pattern", command);
    RefuseInputAsOutput({midiPath}, outputPath);

    const MachineModule module(ModulePath(args));
    const MachineDescription& machine = module.Description();
    // The song is built against this module's description, which the writer and the reader below
    // are given as well.
    const Song song = ReadMidiSong(midiPath, machine, options);
    const std::string text =
        WriteSongText(song, machine, "Imported from " + QuotedName(midiPath) + " by octobass import.");
    // The file must read back as the song it was made from, or it is not written.
    try {
        // The text is parsed under the output's name, as the written file would be read later.
        if (!SameSong(ReadSong(text, QuotedName(outputPath), machine), song)) {
            std::fprintf(stderr, "octobass: %s: the pattern file would not read back as the song\n",
                         QuotedName(outputPath).c_str());
            // Exit 1 with nothing written.
            return kExitRenderFailure;
        }
    } catch (const PatternError& error) {
        std::fprintf(stderr, "octobass: %s: the song makes a pattern file the reader refuses: %s\n",
                     QuotedName(midiPath).c_str(), error.message().c_str());
        // A reader refusal is reported against the MIDI file the song came from, with exit 3 and
        // nothing written.
        return kExitPatternError;
    }
    // Reached only once the round trip matched.
    WriteWholeFile(outputPath, text);
    // With - the text went to standard output, so the summary is left out and that output holds
    // the pattern file alone.
    if (!IsStandardOutputName(outputPath)) {
        int64_t rows = 0;
        // Rows count every play of a pattern in the order: order {0, 1, 0} with patterns of 64 and
        // 32 ticks gives 160.
        for (const int32_t index : song.order) rows += song.patterns[static_cast<size_t>(index)].ticks;
        std::printf("Wrote %s: %s, %s, %s, tempo %d\n", QuotedName(outputPath).c_str(),
                    Counted(static_cast<int64_t>(song.patterns.size()), "pattern").c_str(),
                    Counted(rows, "row").c_str(), Counted(song.settings.tracks, "track").c_str(),
                    song.settings.beatsPerMinute);
    }
    return kExitSuccess;
}
