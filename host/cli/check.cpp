// octobass check: reads pattern files against the machine's description
// without rendering, and shows what each would play.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/song_files.h"
#include "contract/machine_description.h"
#include "contract/note_byte.h"
#include "engine/module_loader.h"
#include "engine/note_ends.h"
#include "engine/player.h"
#include "song/counted.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

// Printed whole by -h or --help before any other argument is checked. The exit codes and defaults
// it states come from RunCheck and the shared option helpers, so a change to either must be
// matched here.
constexpr const char* kCheckHelp = R"(Usage: octobass check PATTERN... [--module PATH]

Reads each pattern file as render would, without rendering, and prints its
length in ticks and seconds (the tail that render adds is not counted), its
tracks, and the notes it plays: lowest and highest with their pitch, for
every note column of the machine, and each track's last note when it sounds
on past the song's end. Note names follow the machine's octave
numbering: A-4 is 220 Hz, an octave below the usual scientific naming.
PATTERN - reads standard input.

Stops at the first file with an error and prints it as FILE:LINE:COLUMN.

Options:
  --module PATH        machine module whose description the files are read
                       against (default: ../lib/octobass.so beside the
                       executable, else the module of the build)
  -h, --help           show this help

Exit codes: 0 every file is good, 2 usage error, 3 pattern file error,
4 module error.

Examples:
  octobass check examples/*.txt
)";

// The note kind of a parameter's valueKind in the machine description.
constexpr int32_t kNoteKind = 0;

// Keeps each note byte once, however many rows play it. The first and last elements are then the
// lowest and highest notes.
struct NoteRange {
    std::set<int32_t> notes;  // distinct note bytes, ordered by pitch
};

std::string NoteWithPitch(int32_t note) {
    char text[64];
    std::snprintf(text, sizeof text, "%s (%.2f Hz)", NoteName(note).c_str(), NoteFrequency(note));
    return text;
}

// Reads the count and the extremes straight off the ordered set. For three distinct notes the text
// is "3 different, lowest" with the first note and its pitch, then "highest" with the last. A
// column that plays nothing gives "none".
std::string RangeText(const std::set<int32_t>& notes) {
    if (notes.empty()) return "none";
    return std::to_string(notes.size()) + " different, lowest " + NoteWithPitch(*notes.begin()) +
           ", highest " + NoteWithPitch(*notes.rbegin());
}

void PrintSong(const std::string& path, const Song& song, const MachineDescription& machine) {
    const SongSettings& settings = song.settings;
    const int64_t ticks = SongTicks(song);
    // The length is taken with a zero tail. Both the seconds shown and the outlast check below
    // therefore measure the song without what render adds after it.
    const int64_t samples = SongSamples(song, 0.0);
    std::printf("%s\n", QuotedName(path).c_str());
    std::printf("  length: %s, %.3f s (%s at %d Hz; %d BPM, %s per beat)\n", Counted(ticks, "tick").c_str(),
                static_cast<double>(samples) / settings.sampleRate, Counted(samples, "sample").c_str(),
                settings.sampleRate, settings.beatsPerMinute, Counted(settings.ticksPerBeat, "tick").c_str());
    // Rows go in pairs that split two ticks unevenly. Rows 0 and 1 give the two lengths at the
    // song's opening tempo only, not at any later tempo change.
    if (settings.swingPercent != kStraightSwing) {
        const int64_t tick = TickSamples(settings);
        std::printf("  swing: %d%% (rows in pairs of %lld and %lld samples at the opening tempo)\n",
                    settings.swingPercent, static_cast<long long>(RowSamples(tick, settings.swingPercent, 0)),
                    static_cast<long long>(RowSamples(tick, settings.swingPercent, 1)));
    }
    std::printf("  tracks: %d\n", settings.tracks);

    // Only patterns the order list plays count; each once, however often it plays.
    std::set<int32_t> played(song.order.begin(), song.order.end());
    std::vector<std::string> unplayed;
    // A pattern index missing from the order list is named as unplayed. For patterns 0, 1 and 2
    // played in the order 0, 2, 0, only pattern 1 is listed.
    for (size_t i = 0; i < song.patterns.size(); ++i) {
        if (played.count(static_cast<int32_t>(i)) == 0) unplayed.push_back(song.patterns[i].name);
    }
    std::printf("  patterns: %zu", song.patterns.size());
    if (!unplayed.empty()) {
        std::string names;
        for (const std::string& name : unplayed) names += (names.empty() ? "" : ", ") + name;
        std::printf(" (not in the order: %s)", names.c_str());
    }
    std::printf("\n");

    std::map<int32_t, NoteRange> byParameter;  // note parameters by index
    // Indexing the map makes an empty range for every note column, so each one gets its line even
    // when it plays nothing. Columns of other kinds are never entered, so they are never scanned.
    for (int32_t p = 0; p < machine.trackParameterCount; ++p) {
        if (machine.parameterList[p]->valueKind == kNoteKind) byParameter[p];
    }
    const auto rowBytes = static_cast<size_t>(song.rowBytes);
    std::set<int32_t> all;
    for (int32_t index : played) {
        const Pattern& pattern = song.patterns[static_cast<size_t>(index)];
        const uint8_t* bytes = pattern.rows.data();
        // Each pattern holds one rowBytes record per track per row. Dividing by rowBytes walks
        // every record of every track, and the parameter index picks the column within a record.
        const size_t rowCount = pattern.rows.size() / rowBytes;
        for (size_t row = 0; row < rowCount; ++row) {
            for (auto& [parameter, range] : byParameter) {
                const int32_t value = bytes[row * rowBytes + static_cast<size_t>(parameter)];
                if (!IsNoteByte(value)) continue;
                range.notes.insert(value);
                all.insert(value);
            }
        }
    }
    std::printf("  notes: %s\n", RangeText(all).c_str());
    if (byParameter.size() > 1) {
        for (const auto& [parameter, range] : byParameter) {
            std::printf("    %s: %s\n", machine.parameterList[parameter]->label,
                        RangeText(range.notes).c_str());
        }
    }
    // A note that sounds on past the last tick needs a tail long enough for
    // it, which render's default (--tail auto) gives.
    for (const SoundingNote& note : LastNotes(song, machine)) {
        // A note ending at or before the last sample fits inside the song. One ending 22050
        // samples past it at 44100 Hz is reported as outlasting by 0.500 s. Track and row are
        // printed counting from 1.
        if (note.end <= samples) continue;
        std::printf("  outlasts the song: the note of track %d at row %d of pattern '%s', by %.3f s\n",
                    note.track + 1, note.row + 1,
                    song.patterns[static_cast<size_t>(note.pattern)].name.c_str(),
                    static_cast<double>(note.end - samples) / settings.sampleRate);
    }
}

}  // namespace

int RunCheck(const std::vector<std::string>& argList) {
    const std::string command = "octobass check";
    const ParsedArguments args =
        ParseArguments(argList, {{"module", 0, true}, {"help", 'h', false}}, command);
    if (args.Has("help")) {
        std::fputs(kCheckHelp, stdout);
        return kExitSuccess;
    }
    if (args.positional.empty()) throw UsageError("no pattern file given", command);
    // The module is loaded before any file is read. A module error therefore exits before any
    // report, and every file is read against the same description.
    const MachineModule module(ModulePath(args));
    for (const std::string& path : args.positional) {
        // A PatternError ends the command with exit code 3 at the first bad file.
        const Song song = ReadSongInput(path, module.Description());
        PrintSong(path, song, module.Description());
        // Flushing after each report puts it on standard output before a later file's error ends
        // the command.
        FlushStandardOutput();
    }
    return kExitSuccess;
}
