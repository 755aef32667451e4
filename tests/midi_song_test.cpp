// MIDI songs on the machine's rows, with fixtures csvmidi builds from
// tests/data/midi/*.csv: the mapping rule by rule with its warnings, the
// import's pattern file and the export's MIDI file read back, renders of a
// .mid file against renders of its import, and the command's MIDI errors.
#include "song/midi_song.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/player.h"
#include "midi_tools.h"
#include "octobass_song.h"
#include "player_support.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

namespace {

namespace fs = std::filesystem;

// Every value a song's rows carry, in play order: "ROW.TRACK Label=value ...",
// and "ROW tempo N" where the tempo changes.
std::vector<std::string> Cells(const Song& song) {
    // Walks the order with one running row number, so a pattern listed twice appears twice and row
    // numbers keep counting across patterns. Tempo lines for a row come before that row's track
    // lines.
    const MachineDescription& machine = Octobass();
    std::vector<std::string> lines;
    int64_t row = 0;
    for (const int32_t index : song.order) {
        const Pattern& pattern = song.patterns[static_cast<size_t>(index)];
        // Pattern ticks are the rows here. t indexes the pattern and row indexes the whole song,
        // and both advance together.
        for (int32_t t = 0; t < pattern.ticks; ++t, ++row) {
            for (const TempoChange& change : pattern.tempoChanges) {
                if (change.tick == t)
                    lines.push_back(std::to_string(row) + " tempo " + std::to_string(change.beatsPerMinute));
            }
            // Tracks are printed from 1: track k is written as k + 1 after the dot, as in "0.1".
            for (int32_t k = 0; k < song.settings.tracks; ++k) {
                // Rows are stored tick-major, then track, each cell rowBytes wide. For example,
                // tick 2 of track 1 with 8 tracks starts at (2 * 8 + 1) * rowBytes.
                const uint8_t* values =
                    pattern.rows.data() + (static_cast<size_t>(t) * song.settings.tracks + k) * song.rowBytes;
                std::string line;
                // Only the first trackParameterCount entries of parameterList are read, in list
                // order, so labels appear in the machine's column order.
                for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
                    const ParameterDescriptor& p = *machine.parameterList[i];
                    // A value equal to the column's emptyValue is treated as an unset cell and
                    // left out.
                    if (values[i] == static_cast<uint8_t>(p.emptyValue)) continue;
                    // "%02X" of one byte needs two characters plus the terminator, so four is
                    // enough.
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%02X", values[i]);
                    // Note columns print as note names such as A-2; all other columns print as two
                    // hex digits, such as Volume=65.
                    line += std::string(" ") + p.label + "=" +
                            (p.valueKind == kNoteValue ? NoteName(values[i]) : hex);
                }
                // A track with every column empty on a tick adds no line, so the expected lists
                // name only the cells that were set.
                if (!line.empty()) lines.push_back(std::to_string(row) + "." + std::to_string(k + 1) + line);
            }
        }
    }
    return lines;
}

// Counts each entry of the order once, so a repeated pattern adds its ticks every time it plays.
int64_t Rows(const Song& song) {
    int64_t rows = 0;
    for (const int32_t index : song.order) rows += song.patterns[static_cast<size_t>(index)].ticks;
    return rows;
}

// Turns the named csv fixture into a .mid file in the scratch directory, then reads it back. The
// csv name is passed as the file name, so errors and warnings start with it, as in
// "slow-tempo.csv: tick 299: ...".
SongFromMidiResult Import(const std::string& csv, const fs::path& scratch,
                          const MidiImportOptions& options = {}) {
    return SongFromMidi(ReadMidi(CsvToMidi(MidiCsvSource(csv), scratch), csv), Octobass(), options, csv);
}

// These three helpers each change one import option and leave the others at their defaults.
MidiImportOptions WithTicksPerBeat(int32_t ticksPerBeat) {
    MidiImportOptions options;
    options.ticksPerBeat = ticksPerBeat;
    return options;
}

MidiImportOptions WithAccent(int32_t velocity) {
    MidiImportOptions options;
    options.accentVelocity = velocity;
    return options;
}

// ParseChannelMap takes text like the --channel-map option, for example "10=1,16=2".
MidiImportOptions WithChannelMap(const std::string& map) {
    MidiImportOptions options;
    options.channelTracks = ParseChannelMap(map);
    return options;
}

// One import and what it must give: the song's starting tempo, track count, total rows, every set
// cell from Cells, and the warnings in the order they are reported.
struct MappingCase {
    const char* name;
    const char* csv;
    MidiImportOptions options;
    int32_t tempo;
    int32_t tracks;
    int64_t rows;
    std::vector<std::string> cells;
    std::vector<std::string> warnings;
};

// The same fixture appears under several option sets. For example, overlapping.csv gives 40 rows
// at 16 ticks per beat and 10 rows with the defaults, a quarter as many.
TEST(MidiMapping, RulesAndTheirWarnings) {
    const std::vector<MappingCase> cases = {
        {"velocity, controllers, running status and note-on 0 as the end",
         "running-status.csv",
         {},
         125,
         1,
         4,
         {"0.1 Cutoff=14 Resonance=5B Note=A-2 Volume=65 Note lenght=01",
          "1.1 Note=A-3 Volume=80 Note lenght=01", "2.1 Note=C-3 Volume=01 Note lenght=01", "3.1 Cutoff=3C"},
         {"1 control or program change was moved to the row grid, by 60.0 ms"}},
        {"accents raise Envmod, the other notes set it back",
         "running-status.csv",
         WithAccent(110),
         125,
         1,
         4,
         {"0.1 Cutoff=14 Resonance=5B Envmod=00 Note=A-2 Volume=65 Note lenght=01",
          "1.1 Envmod=80 Note=A-3 Volume=80 Note lenght=01",
          "2.1 Envmod=00 Note=C-3 Volume=01 Note lenght=01", "3.1 Cutoff=3C"},
         {"1 control or program change was moved to the row grid, by 60.0 ms"}},
        {"legato slides, notes on one row keep the lowest, a note held past the one it slides to is cut",
         "overlapping.csv",
         WithTicksPerBeat(16),
         120,
         1,
         40,
         {"0.1 Note=C-3 Volume=65 Note lenght=04 Slide note=D-3", "3.1 Note=D-3 Volume=65 Note lenght=05",
          "16.1 Note=E-3 Volume=65 Note lenght=04", "24.1 Note=G-2 Volume=65 Note lenght=05 Slide note=A-2",
          "28.1 Note=A-2 Volume=65 Note lenght=04"},
         {"2 overlapping notes on channel 1 were cut"}},
        {"rounding to rows can part notes that overlapped",
         "overlapping.csv",
         {},
         120,
         1,
         10,
         {"0.1 Note=C-3 Volume=65 Note lenght=01", "1.1 Note=D-3 Volume=65 Note lenght=01",
          "4.1 Note=E-3 Volume=65 Note lenght=01", "6.1 Note=G-2 Volume=65 Note lenght=02 Slide note=A-2",
          "7.1 Note=A-2 Volume=65 Note lenght=01"},
         {"1 note was moved to the row grid, by 31.2 ms", "2 overlapping notes on channel 1 were cut"}},
        {"notes past 255 rows are cut",
         "long-notes.csv",
         {},
         120,
         1,
         555,
         {"0.1 Note=C-2 Volume=65 Note lenght=FF", "300.1 Note=D-2 Volume=65 Note lenght=FF"},
         {"1 note on channel 1 longer than 255 rows was cut to 255"}},
        {"zero-length notes and notes shorter than a row sound for one row",
         "zero-length.csv",
         {},
         120,
         1,
         4,
         {"1.1 Note=C-3 Volume=65 Note lenght=01", "2.1 Note=D-3 Volume=65 Note lenght=01",
          "3.1 Note=E-3 Volume=65 Note lenght=01"},
         {"1 note was moved to the row grid, by 10.4 ms",
          "2 notes on channel 1 shorter than a row were lengthened to one row"}},
        {"channels 1 to 8 are tracks 1 to 8, the others are dropped",
         "channels.csv",
         {},
         120,
         8,
         1,
         {"0.1 Note=C-3 Volume=65 Note lenght=01", "0.8 Note=C-4 Volume=65 Note lenght=01"},
         {"1 note on channel 9 was dropped: no track plays channel 9 (see --channel-map)",
          "1 note on channel 10 was dropped: no track plays channel 10 (see --channel-map)",
          "1 note on channel 16 was dropped: no track plays channel 16 (see --channel-map)"}},
        {"a channel map chooses the channels",
         "channels.csv",
         WithChannelMap("10=1,16=2"),
         120,
         2,
         1,
         {"0.1 Note=D-3 Volume=65 Note lenght=01", "0.2 Note=C-5 Volume=65 Note lenght=01"},
         {"1 note on channel 1 was dropped: no track plays channel 1 (see --channel-map)",
          "1 note on channel 8 was dropped: no track plays channel 8 (see --channel-map)",
          "1 note on channel 9 was dropped: no track plays channel 9 (see --channel-map)"}},
        {"tempo changes keep their place in time",
         "tempo-changes.csv",
         {},
         120,
         1,
         12,
         {"0.1 Note=C-3 Volume=65 Note lenght=02", "4 tempo 150", "7.1 Note=G-3 Volume=65 Note lenght=02",
          "8 tempo 80"},
         {}},
        {"format 0, a program change as the waveform, the song as long as its track",
         "format0.csv",
         {},
         100,
         2,
         12,
         {"0.2 Waveform=02 Note=E-3 Volume=41 Note lenght=01", "1.2 Note=G-3 Volume=41 Note lenght=01"},
         {}},
        {"format 1 tracks play together",
         "format1.csv",
         {},
         120,
         2,
         8,
         {"0.1 Note=E-2 Volume=65 Note lenght=02", "1.2 Note=E-4 Volume=5B Note lenght=01", "2.2 Cutoff=80",
          "4.1 Note=G-2 Volume=51 Note lenght=02"},
         {"1 control or program change was moved to the row grid, by 62.5 ms"}},
        {"a note-off ends the oldest note of its key, a note never ended lasts to the end, notes above "
         "the machine's are dropped",
         "held.csv",
         {},
         120,
         1,
         8,
         {"0.1 Note=C-5 Volume=65 Note lenght=02 Slide note=C-5", "1.1 Note=C-5 Volume=65 Note lenght=07"},
         {"2 notes on channel 1 had no note-off and end with the song",
          "2 notes on channel 1 outside the machine's notes were dropped"}},
        {"pitch bend and aftertouch are ignored",
         "skipped.csv",
         {},
         120,
         3,
         2,
         {"0.3 Note=C-3 Volume=65 Note lenght=01"},
         {"3 messages on channel 3 (pitch bend, aftertouch or another controller) were ignored"}},
    };
    // One scratch directory serves every case; each Import writes its own .mid there before
    // reading it.
    ScratchDirectory scratch;
    for (const MappingCase& c : cases) {
        const SongFromMidiResult result = Import(c.csv, scratch.Path(), c.options);
        // Each check carries the case name, so a failure points to the rule that broke.
        EXPECT_EQ(result.song.settings.beatsPerMinute, c.tempo) << c.name;
        EXPECT_EQ(result.song.settings.tracks, c.tracks) << c.name;
        EXPECT_EQ(Rows(result.song), c.rows) << c.name;
        EXPECT_EQ(Cells(result.song), c.cells) << c.name;
        EXPECT_EQ(result.warnings, c.warnings) << c.name;
    }
}

// Every fixture that imports without error. slow-tempo.csv is left out because its import is
// refused.
const char* const kFixtures[] = {"running-status.csv", "format0.csv",    "format1.csv",  "tempo-changes.csv",
                                 "overlapping.csv",    "long-notes.csv", "channels.csv", "zero-length.csv",
                                 "skipped.csv",        "held.csv"};

// The pattern file the import writes reads back as the song it was made
// from, and the MIDI file the export writes imports as the same rows.
TEST(MidiMapping, PatternFileAndMidiFileReadBackAsTheSong) {
    // Each fixture is checked on both row grids, because rounding to rows changes the song; the
    // 16-tick grid keeps the overlaps and slides that the default grid rounds away.
    ScratchDirectory scratch;
    for (const char* csv : kFixtures) {
        for (const int32_t ticksPerBeat : {4, 16}) {
            const Song song = Import(csv, scratch.Path(), WithTicksPerBeat(ticksPerBeat)).song;
            // The text path must keep the cells and the order. The MIDI path below is checked on
            // cells, tracks, tempo and warnings only.
            const Song read = ReadSong(WriteSongText(song, Octobass()), "import.txt", Octobass());
            EXPECT_EQ(Cells(read), Cells(song)) << csv;
            EXPECT_EQ(read.order, song.order) << csv;

            const MidiFromSongResult exported = MidiFromSong(song, Octobass());
            // An imported song holds only what MIDI can carry, so its export must warn of nothing.
            EXPECT_EQ(exported.warnings, std::vector<std::string>()) << csv;
            const MidiFile file = ReadMidi(WriteMidi(exported.file), "export.mid");
            // The re-import uses the same ticksPerBeat, so notes fall back onto the same grid.
            const SongFromMidiResult again =
                SongFromMidi(file, Octobass(), WithTicksPerBeat(ticksPerBeat), "export.mid");
            EXPECT_EQ(Cells(again.song), Cells(song)) << csv << " at " << ticksPerBeat << " ticks per beat";
            EXPECT_EQ(again.song.settings.tracks, song.settings.tracks) << csv;
            EXPECT_EQ(again.song.settings.beatsPerMinute, song.settings.beatsPerMinute) << csv;
            EXPECT_EQ(again.warnings, std::vector<std::string>()) << csv;
        }
    }
}

// What the export writes, as midicsv reads it.
TEST(MidiExport, WritesNotesSlidesControlsAndTempoAsMidicsvReadsThem) {
    // One track at tempo 150 with a change to 100 before its third row. The expected output puts
    // 24 MIDI ticks on each row, so rows start at 0, 24 and 48, and the song ends at 72.
    const std::string text = R"(tempo 150
tracks 1
pattern a
  20 .. .. .. 02 A-4 80 02 C-5
  .. .. .. .. .. C-5 40 01 ...
tempo 100
  .. 7F .. .. .. ... .. .. ...
order a
)";
    ScratchDirectory scratch;
    const MidiFromSongResult exported = MidiFromSong(ReadSong(text, "song.txt", Octobass()), Octobass());
    EXPECT_EQ(exported.warnings, std::vector<std::string>());
    // The song stored for our own import is one record that other programs pass over.
    std::string csv = MidiToCsv(WriteMidi(exported.file), scratch.Path());
    // The stored song is removed from the text before comparing, so the expected text covers only
    // the standard records.
    const size_t stored = csv.find("1, 0, Sequencer_specific, ");
    ASSERT_NE(stored, std::string::npos);
    // Erases from the record's start through its newline: the length is the newline's position
    // plus one, minus the start.
    csv.erase(stored, csv.find('\n', stored) + 1 - stored);
    // Tempo records are in microseconds per quarter: 60000000 / 150 = 400000 and 60000000 / 100 =
    // 600000. Row 0's A-4 lasts two rows, so its note-off falls at 48. Its slide to C-5 shows as
    // C-5 starting at 24 while A-4 is still held. Volume 80 becomes velocity 127 and Volume 40
    // becomes 64. Cutoff 20 becomes controller 74 at 32, and Waveform 02 becomes program 2.
    EXPECT_EQ(csv,
              "0, 0, Header, 1, 2, 96\n"
              "1, 0, Start_track\n"
              "1, 0, Title_t, \"Octobass\"\n"
              "1, 0, Time_signature, 4, 2, 24, 8\n"
              "1, 0, Tempo, 400000\n"
              "1, 48, Tempo, 600000\n"
              "1, 72, End_track\n"
              "2, 0, Start_track\n"
              "2, 0, Title_t, \"Track 1\"\n"
              "2, 0, Control_c, 0, 74, 32\n"
              "2, 0, Program_c, 0, 2\n"
              "2, 0, Note_on_c, 0, 57, 127\n"
              "2, 24, Note_on_c, 0, 60, 64\n"
              "2, 48, Note_off_c, 0, 57, 0\n"
              "2, 48, Note_off_c, 0, 60, 0\n"
              "2, 48, Control_c, 0, 71, 126\n"
              "2, 72, End_track\n"
              "0, 0, End_of_file\n");
}

TEST(MidiExport, WarnsOfWhatAMidiFileCannotHold) {
    // Row 0's note asks for four rows but row 1 plays a new note. Its Volume C0 is above 80. Row 2
    // sets a Volume with no note. Row 3 slides with no row after it.
    const std::string text = R"("Max Resonance" 500
pattern a
  .. .. .. .. .. A-4 C0 04 C-5
  .. .. .. .. .. C-5 .. 01 ...
  .. .. .. .. .. ... 40 .. ...
  .. .. .. .. .. D-4 .. 01 E-4
order a
)";
    // Each warning says the detail is still kept for octobass's own import, and counts are given
    // per track.
    const MidiFromSongResult exported = MidiFromSong(ReadSong(text, "song.txt", Octobass()), Octobass());
    EXPECT_EQ(
        exported.warnings,
        (std::vector<std::string>{
            "1 note on track 1 was cut short by the next note (kept for octobass's import)",
            "2 slides on track 1 without a following note to join were left out (kept for octobass's import)",
            "1 note on track 1 louder than Volume 80 was written at velocity 127 (kept for octobass's "
            "import)",
            "1 Volume value on track 1 without a note was left out (kept for octobass's import)"}));
}

TEST(MidiMapping, AMachineWithoutTheColumnsIsNamed) {
    // Copies Octobass's descriptors so two of them can be changed without touching the shared
    // machine.
    std::vector<ParameterDescriptor> parameters;
    for (int32_t i = 0; i < Octobass().trackParameterCount; ++i)
        parameters.push_back(*Octobass().parameterList[i]);
    // Renaming column 0 and turning column 8 into a byte leaves the machine without a byte column
    // "Cutoff" and without a note column "Slide note".
    parameters[0].label = "Brightness";
    parameters[8].valueKind = kByteValue;
    std::vector<const ParameterDescriptor*> list;
    // The list points into parameters, which must neither grow nor go out of scope while machine
    // uses list.data().
    for (const ParameterDescriptor& p : parameters) list.push_back(&p);
    MachineDescription machine = Octobass();
    machine.parameterList = list.data();
    try {
        // The export must throw before any MIDI is written, even for an empty song.
        MidiFromSong(EmptySong(machine), machine);
        ADD_FAILURE() << "a machine without Cutoff accepted";
    } catch (const MidiMachineError& error) {
        // find(...) == 0 requires the message to begin with this text and name both missing
        // columns in one sentence, while leaving anything after it unchecked.
        EXPECT_EQ(std::string(error.what())
                      .find("the machine Octobass has no track parameter \"Cutoff\" (a byte), "
                            "\"Slide note\" (a note); MIDI files map to Cutoff"),
                  0u);
    }
}

TEST(MidiMapping, ASongPastTheLongestIsRefused) {
    // A minimal file: one tick per quarter and a single empty track whose end is kMaxMidiTick,
    // with no events to map.
    MidiFile file;
    file.ticksPerQuarter = 1;
    file.tracks.push_back({});
    file.tracks[0].endTick = kMaxMidiTick;
    EXPECT_THROW(SongFromMidi(file, Octobass(), {}, "long.mid"), MidiSongError);
}

// A slow tempo makes a few hundred rows outlast the longest song a pattern
// file may hold; the import refuses it as the pattern reader would, at the
// file's tick where the limit is passed, counting through the tempo change.
TEST(MidiMapping, ASongLongerInTimeThanTheLongestIsRefused) {
    const ScratchDirectory scratch;
    try {
        // The limit is counted in samples at 44100 Hz: 134217728 samples / 44100 is about 3043 s,
        // which is 50 min 43 s. The error names the first tick of the file where that limit is
        // passed.
        Import("slow-tempo.csv", scratch.Path());
        ADD_FAILURE() << "a song past the longest accepted";
    } catch (const MidiSongError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "slow-tempo.csv: tick 299: the song would be longer than 134217728 samples "
                  "(50 min 43 s at 44100 Hz)");
    }
}

// Runs the command through the shell and returns its exit code. A process that did not exit
// normally, for example one killed by a signal, gives -1, which fails any check that expects 0 or
// 3.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compares rendered audio by its sample values alone.
std::vector<float> Samples(const fs::path& path) { return ReadAudio(path).samples; }

// Rendering a .mid file and rendering its import give the same samples, for
// the bundled example too; export then import renders the same again.
TEST(MidiCommands, ImportRendersAsTheMidiFileAndExportImportsBack) {
    // Each song goes through six steps: render the .mid directly, import it, render the import,
    // export the import, import that export, and render the second import.
    ScratchDirectory scratch;
    const fs::path& dir = scratch.Path();
    const std::string octobass = OCTOBASS_CLI_PATH;
    std::vector<fs::path> songs = {fs::path(OCTOBASS_SOURCE_DIR) / "examples/walking-bass.mid"};
    for (const char* csv : {"tempo-changes.csv", "format1.csv"}) {
        // CsvToMidi writes <stem>.mid into dir; the path built next relies on that name.
        CsvToMidi(MidiCsvSource(csv), dir);
        songs.push_back(dir / (fs::path(csv).stem().string() + ".mid"));
    }
    for (const fs::path& mid : songs) {
        const std::string name = mid.stem().string();
        const fs::path direct = dir / (name + "-direct.wav"), imported = dir / (name + ".txt"),
                       fromText = dir / (name + "-text.wav"), exported = dir / (name + "-export.mid"),
                       again = dir / (name + "-again.txt"), fromAgain = dir / (name + "-again.wav");
        // Output is silenced; only exit codes and the written files are checked.
        const std::string quiet = " >/dev/null 2>&1";
        ASSERT_EQ(Shell(octobass + " render '" + mid.string() + "' -o '" + direct.string() + "'" + quiet), 0)
            << name;
        ASSERT_EQ(Shell(octobass + " import '" + mid.string() + "' -o '" + imported.string() + "'" + quiet),
                  0);
        ASSERT_EQ(
            Shell(octobass + " render '" + imported.string() + "' -o '" + fromText.string() + "'" + quiet),
            0);
        ASSERT_EQ(
            Shell(octobass + " export '" + imported.string() + "' -o '" + exported.string() + "'" + quiet),
            0);
        ASSERT_EQ(Shell(octobass + " import '" + exported.string() + "' -o '" + again.string() + "'" + quiet),
                  0);
        ASSERT_EQ(
            Shell(octobass + " render '" + again.string() + "' -o '" + fromAgain.string() + "'" + quiet), 0);
        // The samples must be non-empty, so the equality checks below cannot pass on two empty
        // renders.
        const std::vector<float> samples = Samples(direct);
        EXPECT_GT(samples.size(), 0u);
        // Float samples are compared exactly, so the import and the re-import must reproduce the
        // direct render bit for bit.
        EXPECT_EQ(Samples(fromText), samples) << name;
        EXPECT_EQ(Samples(fromAgain), samples) << name;
    }
}

// render takes import's mapping options and maps a .mid exactly as import does.
TEST(MidiCommands, RenderMapsWithTheImportsOptions) {
    ScratchDirectory scratch;
    const fs::path& dir = scratch.Path();
    const std::string octobass = OCTOBASS_CLI_PATH;
    const std::string mid = (fs::path(OCTOBASS_SOURCE_DIR) / "examples/walking-bass.mid").string();
    const std::string quiet = " >/dev/null 2>&1";
    // All three mapping options are given together and are passed to both render and import.
    const std::string options = " --ticks-per-beat 8 --accent 45 --channel-map 1=2";
    const fs::path plain = dir / "plain.wav", direct = dir / "direct.wav", text = dir / "song.txt",
                   fromText = dir / "text.wav";
    ASSERT_EQ(Shell(octobass + " render '" + mid + "' -o '" + plain.string() + "'" + quiet), 0);
    ASSERT_EQ(Shell(octobass + " render '" + mid + "' -o '" + direct.string() + "'" + options + quiet), 0);
    ASSERT_EQ(Shell(octobass + " import '" + mid + "' -o '" + text.string() + "'" + options + quiet), 0);
    ASSERT_EQ(Shell(octobass + " render '" + text.string() + "' -o '" + fromText.string() + "'" + quiet), 0);
    // Rendering the .mid with the options must equal rendering the text that import wrote with the
    // same options.
    EXPECT_EQ(Samples(fromText), Samples(direct));
    // The plain render must differ from the render with options; otherwise the check above would
    // not show that render uses the options.
    EXPECT_NE(Samples(plain), Samples(direct));
}

TEST(MidiCommands, ABadMidiFileIsRefusedWithNoOutput) {
    ScratchDirectory scratch;
    const fs::path& dir = scratch.Path();
    // A format0 file cut to 40 bytes. After the 14-byte header chunk and the 4-byte track id, the
    // track length field sits at byte 18. That leaves 40 - 22 = 18 bytes, fewer than the chunk
    // length of 54.
    std::vector<uint8_t> bytes = CsvToMidi(MidiCsvSource("format0.csv"), dir);
    bytes.resize(40);
    WriteFileBytes(dir / "cut.mid", bytes);
    const std::string octobass = OCTOBASS_CLI_PATH;
    // Both commands that read a .mid must refuse the file in the same way.
    for (const std::string job : {"render", "import"}) {
        const fs::path out = dir / (job == "render" ? "out.wav" : "out.txt"), log = dir / "log";
        // Running from dir with a relative file name makes the message name "cut.mid" rather than
        // a full path. Exit code 3 is expected for an unreadable MIDI file.
        EXPECT_EQ(Shell("cd '" + dir.string() + "' && " + octobass + " " + job + " cut.mid -o '" +
                        out.string() + "' 2>'" + log.string() + "'"),
                  3)
            << job;
        // stderr must hold exactly this one line, with the byte offset and the count of bytes
        // left.
        EXPECT_EQ(ReadWholeFile(log),
                  "cut.mid: byte 18: chunk length 54 runs past the end of the file (18 bytes left)\n");
        // No partial output may be left behind when reading fails.
        EXPECT_FALSE(fs::exists(out)) << job;
    }
    // Warnings go to stderr, and the import still succeeds.
    CsvToMidi(MidiCsvSource("channels.csv"), dir);
    // channels.csv loses channels 9, 10 and 16 under the default mapping, so the import warns but
    // still exits 0.
    EXPECT_EQ(
        Shell("cd '" + dir.string() + "' && " + octobass + " import channels.mid -o c.txt >/dev/null 2>log"),
        0);
    // Warnings are prefixed with the program name, the file name and "warning:".
    EXPECT_NE(
        ReadWholeFile(dir / "log").find("octobass: channels.mid: warning: 1 note on channel 9 was dropped"),
        std::string::npos);
}

// A tempo change between pattern rows: the rows after it play at the new
// tempo, the machine told the new tick length at that tick.
TEST(TempoChanges, PlayFromTheirRowOn) {
    const std::string text = R"(tempo 120
pattern a
  .. .. .. .. 01 A-3 80 01 ...
tempo 150
  .. .. .. .. .. A-3 80 01 ...
pattern b
  .. .. .. .. .. A-3 80 01 ...
order a b a
)";
    const Song song = ReadSong(text, "tempo.txt", Octobass());
    // The tempo line sits before the second row of pattern a, so it becomes a change at tick 1 of
    // pattern 0.
    ASSERT_EQ(song.patterns[0].tempoChanges, (std::vector<TempoChange>{{1, 150}}));
    // At 44100 Hz with 4 ticks per beat, 60 * 44100 / (120 * 4) is 5512.5, and 60 * 44100 / (150 *
    // 4) is 4410.
    const int64_t slow = 5513, fast = 4410;  // ticks at 120 and 150 beats per minute, 4 per beat
    // a: slow, then fast; b and a again: still fast, as the tempo holds on.
    EXPECT_EQ(SongSamples(song, 0.0), slow + 4 * fast);
    std::vector<float> samples;
    std::vector<int32_t> tickLengths;
    Player player(OctobassModule(), song, 0.0);
    // Renders block by block until RenderBlock returns 0 and records each change in the player's
    // tick length. This sees a change only at block boundaries, not at every tick.
    while (const int32_t count = player.RenderBlock()) {
        if (tickLengths.empty() || tickLengths.back() != player.Timing().tickSamples) {
            tickLengths.push_back(player.Timing().tickSamples);
        }
        samples.insert(samples.end(), player.Block(), player.Block() + count);
    }
    EXPECT_EQ(static_cast<int64_t>(samples.size()), slow + 4 * fast);
    // Exactly one change is expected, from the slow tick to the fast one, with no return to slow
    // when a plays again.
    EXPECT_EQ(tickLengths, (std::vector<int32_t>{5513, 4410}));
}

TEST(TempoChanges, MisplacedOnesAreRefused) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"pattern a\n  .. .. .. .. .. ... .. .. ...\ntempo 90\norder a\n",
         "t.txt:3:1: a tempo change needs a row of its pattern after it"},
        {"pattern a\ntempo 90\ntempo 91\n  .. .. .. .. .. ... .. .. ...\norder a\n",
         "t.txt:3:1: the tempo of this row is already changed on line 2"},
        {"pattern a\ntempo 0\n  .. .. .. .. .. ... .. .. ...\norder a\n",
         "t.txt:2:7: tempo must be 1 to 1000, got 0"},
        {"sample-rate 8000\nticks-per-beat 256\npattern a\ntempo 1000\n  .. .. .. .. .. ... .. .. ...\norder "
         "a\n",
         "t.txt:4:7: tempo 1000 gives a tick of 2 samples; a tick must be at least 10 samples"},
    };
    for (const auto& c : cases) {
        try {
            // Every case must throw PatternError with exactly this message; any other exception
            // type escapes the try and fails the test.
            ReadSong(c.text, "t.txt", Octobass());
            ADD_FAILURE() << c.text << " accepted";
        } catch (const PatternError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

}  // namespace
