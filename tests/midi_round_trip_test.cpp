// Songs through our own MIDI files and back: export then import gives the
// same pattern text for the bundled examples, for random songs over every
// column and value, and for imports of MIDI files csvmidi builds (a 3/4 bar,
// notes off the row grid, tempos of no whole microsecond), with the warnings
// each step gives; midicsv reads every exported file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "contract/note_byte.h"
#include "midi_tools.h"
#include "octobass_song.h"
#include "player_support.h"
#include "song/midi_song.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

namespace {

namespace fs = std::filesystem;

std::string Text(const Song& song) { return WriteSongText(song, Octobass(), ""); }

// A song with values drawn over each column's whole range, empty cells
// among them; settings, pattern lengths, tempo changes and the order (with
// repeats and patterns it never plays) drawn as well.
Song RandomSong(std::mt19937& random) {
    const MachineDescription& machine = Octobass();
    const auto draw = [&random](int lowest, int highest) {
        return std::uniform_int_distribution<int>(lowest, highest)(random);
    };
    Song song = EmptySong(machine);
    SongSettings& s = song.settings;
    const int32_t sampleRates[] = {8000, 22050, 44100, 48000, 96000, 192000};
    s.sampleRate = sampleRates[draw(0, 5)];
    s.beatsPerMinute = draw(0, 3) == 0 ? draw(1, 10) : draw(11, 1000);
    s.ticksPerBeat = draw(1, 12);
    s.tracks = draw(std::max(1, machine.lowestTrackCount), std::min(8, machine.highestTrackCount));
    s.blockSize = draw(1, 8192);
    if (draw(0, 1) == 0) s.swingPercent = draw(50, 75);
    for (int32_t i = 0; i < machine.attributeCount; ++i) {
        const AttributeDescriptor& a = *machine.attributeList[i];
        s.attributes[static_cast<size_t>(i)] = draw(a.lowest, a.highest);
    }
    const int patterns = draw(1, 4);
    for (int p = 0; p < patterns; ++p) {
        Pattern pattern;
        pattern.name = "part_" + std::to_string(p + 1) + (p % 2 ? "-b" : "");
        pattern.ticks = draw(1, 24);
        for (int32_t t = 0; t < pattern.ticks; ++t) {
            if (draw(0, 7) == 0) pattern.tempoChanges.push_back({t, draw(1, 1000)});
            for (int32_t k = 0; k < s.tracks; ++k) {
                for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
                    const ParameterDescriptor& c = *machine.parameterList[i];
                    int value = c.emptyValue;
                    if (draw(0, 2) > 0) {
                        do {
                            value = draw(c.lowest, c.highest);
                        } while (c.valueKind == kNoteValue && !IsNoteByte(value));
                    }
                    pattern.rows.push_back(static_cast<uint8_t>(value));
                }
            }
        }
        song.patterns.push_back(std::move(pattern));
    }
    const int plays = draw(1, 6);
    for (int i = 0; i < plays; ++i) song.order.push_back(draw(0, patterns - 1));
    return song;
}

// The export's file as bytes, checked by midicsv, and the song imported from it.
SongFromMidiResult ThroughMidi(const Song& song, const fs::path& scratch,
                               std::vector<std::string>* exportWarnings) {
    const MidiFromSongResult exported = MidiFromSong(song, Octobass());
    if (exportWarnings != nullptr) *exportWarnings = exported.warnings;
    const std::vector<uint8_t> bytes = WriteMidi(exported.file);
    const std::string csv = MidiToCsv(bytes, scratch);
    EXPECT_NE(csv.find("End_of_file"), std::string::npos);
    return SongFromMidi(ReadMidi(bytes, "export.mid"), Octobass(), {}, "export.mid");
}

struct ExampleCase {
    const char* file;
    std::vector<std::string> exportWarnings;  // what other programs lose
};

TEST(MidiRoundTrip, BundledExamplesComeBackAsTheSameText) {
    const char* kept = " without a following note to join were left out (kept for octobass's import)";
    const std::vector<ExampleCase> cases = {
        {"acid.txt", {std::string("30 slides on track 1") + kept}},
        {"groove.txt",
         {std::string("38 slides on track 1") + kept, std::string("16 slides on track 2") + kept,
          std::string("5 slides on track 3") + kept}},
        {"resonance.txt",
         {std::string("8 slides on track 1") + kept, std::string("8 slides on track 2") + kept}},
    };
    ScratchDirectory scratch;
    for (const ExampleCase& c : cases) {
        const Song song = ReadSongFile(std::string(OCTOBASS_SOURCE_DIR) + "/examples/" + c.file, Octobass());
        std::vector<std::string> exportWarnings;
        const SongFromMidiResult again = ThroughMidi(song, scratch.Path(), &exportWarnings);
        EXPECT_EQ(exportWarnings, c.exportWarnings) << c.file;
        EXPECT_EQ(again.warnings, std::vector<std::string>()) << c.file;
        EXPECT_EQ(Text(again.song), Text(song)) << c.file;
    }
}

TEST(MidiRoundTrip, RandomSongsComeBackAsTheSameText) {
    std::mt19937 random(20261213);
    ScratchDirectory scratch;
    for (int i = 0; i < 20; ++i) {
        const Song song = RandomSong(random);
        // Only songs the pattern reader takes: the text is the reference.
        const std::string text = Text(song);
        ASSERT_NO_THROW(ReadSong(text, "random.txt", Octobass())) << text;
        const SongFromMidiResult again = ThroughMidi(song, scratch.Path(), nullptr);
        EXPECT_EQ(again.warnings, std::vector<std::string>()) << "song " << i;
        EXPECT_EQ(Text(again.song), text) << "song " << i;
    }
}

struct ImportCase {
    const char* csv;
    std::vector<std::string> warnings;  // the first import's
    int32_t patternRows;
    int32_t tempo;
    const char* exportRecord;  // a record midicsv finds in the export
};

// MIDI files from elsewhere: the first import warns of what it changes; the
// song it makes goes through our export and import unchanged and silent.
TEST(MidiRoundTrip, ImportsOfOtherFilesSurviveAnotherRoundTrip) {
    const std::vector<ImportCase> cases = {
        {"three-four.csv", {}, 48, 120, "1, 0, Time_signature, 3, 2, 24, 8"},
        {"off-grid.csv",
         {"3 notes were moved to the row grid, the furthest by 11.5 ms",
          "1 control or program change was moved to the row grid, by 7.3 ms"},
         4,
         120,
         "2, 24, Note_on_c, 0, 45, 90"},
        {"odd-tempos.csv", {"1 tempo was rounded to whole beats per minute"}, 64, 130, "1, 0, Tempo, 461538"},
    };
    ScratchDirectory scratch;
    for (const ImportCase& c : cases) {
        const std::vector<uint8_t> bytes = CsvToMidi(MidiCsvSource(c.csv), scratch.Path());
        const SongFromMidiResult first = SongFromMidi(ReadMidi(bytes, c.csv), Octobass(), {}, c.csv);
        EXPECT_EQ(first.warnings, c.warnings) << c.csv;
        ASSERT_FALSE(first.song.patterns.empty()) << c.csv;
        EXPECT_EQ(first.song.patterns.front().ticks, c.patternRows) << c.csv;
        EXPECT_EQ(first.song.settings.beatsPerMinute, c.tempo) << c.csv;

        const MidiFromSongResult exported = MidiFromSong(first.song, Octobass());
        const std::vector<uint8_t> written = WriteMidi(exported.file);
        EXPECT_NE(MidiToCsv(written, scratch.Path()).find(c.exportRecord), std::string::npos) << c.csv;
        const SongFromMidiResult again =
            SongFromMidi(ReadMidi(written, "export.mid"), Octobass(), {}, "export.mid");
        EXPECT_EQ(again.warnings, std::vector<std::string>()) << c.csv;
        EXPECT_EQ(Text(again.song), Text(first.song)) << c.csv;

        // Without the stored song, as another program that drops it would
        // save the file, the events alone give the same split and tempos.
        MidiFile plain = ReadMidi(written, "plain.mid");
        plain.tracks.front().sequencerData.clear();
        const SongFromMidiResult events = SongFromMidi(plain, Octobass(), {}, "plain.mid");
        EXPECT_EQ(events.warnings, std::vector<std::string>()) << c.csv;
        EXPECT_EQ(events.song.patterns.front().ticks, c.patternRows) << c.csv;
        EXPECT_EQ(events.song.settings.beatsPerMinute, c.tempo) << c.csv;
    }
}

// A note that outlasts the song keeps its note-off after the song's end; the
// song's length and the note's come back.
TEST(MidiRoundTrip, ANoteOutlastingTheSongKeepsItsNoteOff) {
    const std::string text = R"(tempo 120
pattern a
  .. .. .. .. .. A-2 80 08 ...
  .. .. .. .. .. ... .. .. ...
order a
)";
    const Song song = ReadSong(text, "long.txt", Octobass());
    ScratchDirectory scratch;
    const MidiFromSongResult exported = MidiFromSong(song, Octobass());
    EXPECT_EQ(exported.warnings, std::vector<std::string>());
    const std::vector<uint8_t> bytes = WriteMidi(exported.file);
    const std::string csv = MidiToCsv(bytes, scratch.Path());
    EXPECT_NE(csv.find("1, 48, End_track"), std::string::npos) << csv;
    EXPECT_NE(csv.find("2, 192, Note_off_c, 0, 33, 0\n2, 192, End_track"), std::string::npos) << csv;
    const SongFromMidiResult again = SongFromMidi(ReadMidi(bytes, "long.mid"), Octobass(), {}, "long.mid");
    EXPECT_EQ(again.warnings, std::vector<std::string>());
    EXPECT_EQ(Text(again.song), Text(song));
}

struct StoredCase {
    const char* name;
    void (*change)(MidiFile&, MidiImportOptions&);
    std::vector<std::string> warnings;
};

// The stored song is used only for the events it was stored with and the
// default mapping; otherwise the import says why and maps the events.
TEST(MidiRoundTrip, TheStoredSongIsUsedOnlyWhereItHolds) {
    const std::vector<StoredCase> cases = {
        {"a changed velocity",
         [](MidiFile& file, MidiImportOptions&) { file.tracks[1].events.back().data2 = 1; },
         {"the song octobass stored in this file is not used: the file was changed after it was written"}},
        // Cutoff 40 among them: a 7-bit controller brings it back as 41.
        {"another mapping",
         [](MidiFile&, MidiImportOptions& options) { options.accentVelocity = 100; },
         {"the song octobass stored in this file is not used: the mapping options ask for another, and 4 "
          "values of the song that the events cannot hold come back changed"}},
        {"other rows per beat",
         [](MidiFile&, MidiImportOptions& options) { options.ticksPerBeat = 8; },
         {"the song octobass stored in this file is not used: the mapping options ask for another, and 4 "
          "values of the song that the events cannot hold come back changed"}},
        {"a stored song cut short",
         [](MidiFile& file, MidiImportOptions&) { file.tracks[0].sequencerData.resize(60); },
         {"the song octobass stored in this file is not used: it is not a valid song"}},
        {"words after the last cell",
         [](MidiFile& file, MidiImportOptions&) {
             const std::string more = "0 0 0 64\n";
             file.tracks[0].sequencerData.insert(file.tracks[0].sequencerData.end(), more.begin(),
                                                 more.end());
         },
         {"the song octobass stored in this file is not used: it is not a valid song"}},
        {"a stored song of another version",
         [](MidiFile& file, MidiImportOptions&) { file.tracks[0].sequencerData[15] = '2'; },
         {"the song octobass stored in this file is not used: it is not a valid song"}},
        {"a changed file and another mapping",
         [](MidiFile& file, MidiImportOptions& options) {
             file.tracks[1].events.back().data2 = 1;
             options.patternRows = 1;
         },
         {"the song octobass stored in this file is not used: the file was changed after it was written"}},
        {"a stored song the pattern reader refuses",
         [](MidiFile& file, MidiImportOptions&) {
             // A sample rate of 7 Hz.
             std::vector<uint8_t>& data = file.tracks[0].sequencerData;
             const std::string from = "settings 44100 ", to = "settings 7 ";
             const auto at = std::search(data.begin(), data.end(), from.begin(), from.end()) - data.begin();
             data.erase(data.begin() + at, data.begin() + at + static_cast<ptrdiff_t>(from.size()));
             data.insert(data.begin() + at, to.begin(), to.end());
         },
         {"the song octobass stored in this file is not used: it is not a valid song"}},
    };
    const std::string text = R"("Max Resonance" 500
pattern a
  40 .. .. .. .. A-2 60 02 ...
  .. .. .. .. .. C-3 .. .. ...
order a
)";
    const Song song = ReadSong(text, "song.txt", Octobass());
    for (const StoredCase& c : cases) {
        MidiFile file = ReadMidi(WriteMidi(MidiFromSong(song, Octobass()).file), "song.mid");
        MidiImportOptions options;
        c.change(file, options);
        const SongFromMidiResult result = SongFromMidi(file, Octobass(), options, "song.mid");
        ASSERT_FALSE(result.warnings.empty()) << c.name;
        EXPECT_EQ(std::vector<std::string>(result.warnings.begin(), result.warnings.begin() + 1), c.warnings)
            << c.name;
        EXPECT_NE(Text(result.song), Text(song)) << c.name;  // the events alone lose Max Resonance
    }
}

// One pattern of empty rows, played `plays` times.
Song EmptyRowsSong(int32_t ticksPerBeat, int32_t tracks, int32_t rows, int32_t plays) {
    Song song = EmptySong(Octobass());
    song.settings.ticksPerBeat = ticksPerBeat;
    song.settings.tracks = tracks;
    Pattern pattern;
    pattern.name = "a";
    pattern.ticks = rows;
    const std::vector<uint8_t> row = EmptyRow(Octobass());
    for (int32_t i = 0; i < rows * tracks; ++i)
        pattern.rows.insert(pattern.rows.end(), row.begin(), row.end());
    song.patterns.push_back(std::move(pattern));
    song.order.assign(static_cast<size_t>(plays), 0);
    return song;
}

int Column(const char* label) {
    const MachineDescription& machine = Octobass();
    for (int32_t i = 0; i < machine.trackParameterCount; ++i)
        if (std::string(machine.parameterList[i]->label) == label) return i;
    return -1;
}

struct TimeSignatureCase {
    int32_t rows;
    int32_t ticksPerBeat;
    const char* record;  // midicsv's time signature record
};

// The first pattern's rows make the bar a sequencer shows: four of them
// when they fill it, else one; the song comes back as it was.
TEST(MidiExport, TheTimeSignatureIsTheBarTheRowsMake) {
    const std::vector<TimeSignatureCase> cases = {
        {16, 4, "Time_signature, 4, 2, 24, 8"}, {64, 4, "Time_signature, 4, 2, 24, 8"},
        {48, 4, "Time_signature, 3, 2, 24, 8"}, {24, 4, "Time_signature, 3, 3, 24, 8"},
        {12, 4, "Time_signature, 3, 2, 24, 8"}, {8, 4, "Time_signature, 2, 2, 24, 8"},
        {32, 8, "Time_signature, 4, 2, 24, 8"}, {4, 4, "Time_signature, 4, 2, 24, 8"},
        {5, 4, "Time_signature, 4, 2, 24, 8"},
    };
    ScratchDirectory scratch;
    for (const TimeSignatureCase& c : cases) {
        const Song song = EmptyRowsSong(c.ticksPerBeat, 1, c.rows, 2);
        const std::vector<uint8_t> bytes = WriteMidi(MidiFromSong(song, Octobass()).file);
        EXPECT_NE(MidiToCsv(bytes, scratch.Path()).find(c.record), std::string::npos) << c.rows;
        const SongFromMidiResult again = SongFromMidi(ReadMidi(bytes, "bar.mid"), Octobass(), {}, "bar.mid");
        EXPECT_EQ(again.warnings, std::vector<std::string>()) << c.rows;
        EXPECT_EQ(Text(again.song), Text(song)) << c.rows;
    }
}

// Every cell of every track set (7 MIDI events a row and track), to values
// the events carry exactly.
Song FullSong(int32_t rows, int32_t plays) {
    Song song = EmptyRowsSong(4, 8, rows, plays);
    const MachineDescription& machine = Octobass();
    std::vector<uint8_t> row = EmptyRow(machine);
    for (const char* label : {"Cutoff", "Resonance", "Envmod", "Decay", "Waveform"})
        row[static_cast<size_t>(Column(label))] =
            static_cast<uint8_t>(machine.parameterList[Column(label)]->lowest);
    row[static_cast<size_t>(Column("Note"))] = *NoteByteFromMidi(45);
    row[static_cast<size_t>(Column("Volume"))] = 0x80;
    row[static_cast<size_t>(Column("Note lenght"))] = 1;
    Pattern& pattern = song.patterns.front();
    for (size_t at = 0; at < pattern.rows.size(); at += row.size())
        std::copy(row.begin(), row.end(), pattern.rows.begin() + static_cast<ptrdiff_t>(at));
    return song;
}

struct ExportLimitCase {
    const char* name;
    Song song;
    const char* message;
};

// What the import would refuse, the export refuses before building an
// event, naming the limit and what to do.
TEST(MidiExport, RefusesSongsPastTheImportsLimits) {
    const std::vector<ExportLimitCase> cases = {
        {"rows", EmptyRowsSong(4, 1, 4096, 245),
         "the song is 1003520 rows long, and an import reads at most 1000000 rows from a MIDI file: export "
         "fewer patterns (a shorter order), or split the song in parts"},
        {"events", FullSong(4096, 5),
         "the song makes 1146882 MIDI events, and an import reads at most 1000000 from a file: export fewer "
         "patterns (a shorter order), or split the song in parts of some 17857 rows or fewer"},
    };
    for (const ExportLimitCase& c : cases) {
        try {
            MidiFromSong(c.song, Octobass());
            ADD_FAILURE() << c.name << ": exported";
        } catch (const MidiExportError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

// The largest songs the export takes come back whole: the most events, and
// a stored song too large for the file, which is left out with a warning.
TEST(MidiExport, TheLargestAcceptedSongsReadBack) {
    // 17856 rows of 8 tracks: 999,938 events.
    const Song full = FullSong(2232, 8);
    const MidiFromSongResult exported = MidiFromSong(full, Octobass());
    EXPECT_EQ(exported.warnings, std::vector<std::string>());
    const std::vector<uint8_t> bytes = WriteMidi(exported.file);
    EXPECT_EQ(bytes.size(), MidiFileBytes(exported.file));
    const SongFromMidiResult again = SongFromMidi(ReadMidi(bytes, "full.mid"), Octobass(), {}, "full.mid");
    EXPECT_EQ(again.warnings, std::vector<std::string>());
    EXPECT_EQ(Text(again.song), Text(full));

    // 244 patterns of 4096 rows, each row a Volume without a note: a stored
    // cell each, some 13 MB of them; at the fastest tick the reader's length
    // limit allows them.
    Song volumes = EmptyRowsSong(32, 1, 4096, 1);
    volumes.settings.beatsPerMinute = kHighestTempo;
    for (size_t at = static_cast<size_t>(Column("Volume")); at < volumes.patterns[0].rows.size();
         at += static_cast<size_t>(volumes.rowBytes))
        volumes.patterns[0].rows[at] = 0x40;
    for (int32_t i = 1; i < 244; ++i) {
        Pattern copy = volumes.patterns[0];
        copy.name = "p" + std::to_string(i);
        volumes.patterns.push_back(std::move(copy));
        volumes.order.push_back(i);
    }
    const MidiFromSongResult large = MidiFromSong(volumes, Octobass());
    ASSERT_EQ(large.warnings.size(), 2u);
    EXPECT_NE(large.warnings[1].find("the song is too large to be stored whole in the file ("),
              std::string::npos)
        << large.warnings[1];
    const std::vector<uint8_t> events = WriteMidi(large.file);
    EXPECT_LE(events.size(), kMaxMidiFileBytes);
    MidiImportOptions fine;
    fine.ticksPerBeat = 32;
    const SongFromMidiResult plain =
        SongFromMidi(ReadMidi(events, "large.mid"), Octobass(), fine, "large.mid");
    EXPECT_EQ(plain.warnings, std::vector<std::string>());
    int64_t rows = 0;
    for (const int32_t index : plain.song.order)
        rows += plain.song.patterns[static_cast<size_t>(index)].ticks;
    EXPECT_EQ(rows, 244 * 4096);
}

// A raised stop flag ends the mapping with MidiImportStopped, however far
// it got; a lowered one changes nothing.
TEST(MidiImport, StopsWhenItsStopFlagIsRaised) {
    MidiFile file;
    file.format = 0;
    MidiTrack track;
    for (int64_t i = 0; i < 20'000; ++i) {
        track.events.push_back(MidiChannelEvent(i * 24, kMidiNoteOn, 0, 45, 100));
        track.events.push_back(MidiChannelEvent(i * 24 + 12, kMidiNoteOff, 0, 45));
    }
    track.endTick = track.events.back().tick;
    file.tracks.push_back(track);
    std::atomic<bool> stop{false};
    MidiImportOptions options;
    options.stop = &stop;
    EXPECT_EQ(SongFromMidi(file, Octobass(), options, "long.mid").song.order.size(), 313u);
    stop = true;
    EXPECT_THROW(SongFromMidi(file, Octobass(), options, "long.mid"), MidiImportStopped);
}

}  // namespace
