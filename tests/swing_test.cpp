// Swing: rows in pairs sharing two ticks unequally, read, written, played and
// exported, against row starts worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/player.h"
#include "octobass_song.h"
#include "player_support.h"
#include "song/midi_song.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/song.h"

namespace {

std::string Header(int32_t sampleRate, int32_t tempo, int32_t ticksPerBeat, int32_t swing) {
    return "sample-rate " + std::to_string(sampleRate) + "\ntempo " + std::to_string(tempo) +
           "\nticks-per-beat " + std::to_string(ticksPerBeat) + "\nswing " + std::to_string(swing) +
           "\nblock-size 8192\n";
}

std::string NoteRows(int32_t rows) {
    std::string text;
    for (int32_t i = 0; i < rows; ++i) text += "  .. .. .. .. 01 A-3 40 01 ...\n";
    return text;
}

// Each block of a player whose blocks are longer than any row is one row, so
// the block boundaries are the row starts; the tick the machine is told is
// recorded beside each.
struct Played {
    std::vector<int64_t> starts;
    std::vector<int32_t> told;
    int64_t total = 0;
};

Played PlayRows(const Song& song) {
    Played played;
    Player player(OctobassModule(), song, 0.0);
    played.total = player.TotalSamples();
    int64_t at = 0;
    while (const int32_t count = player.RenderBlock()) {
        played.starts.push_back(at);
        played.told.push_back(player.Timing().tickSamples);
        at += count;
    }
    played.starts.push_back(at);
    return played;
}

TEST(Swing, RowsStartWhereTheHandWorkedSumsSay) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int64_t> starts;  // of each row, then the end
    };
    const Case cases[] = {
        // 5292-sample ticks; 2 * 5292 * 0.66 = 6985.44, so 6985 and 3599.
        {"swing 66",
         Header(44100, 125, 4, 66) + "pattern p\n" + NoteRows(5) + "order p\n",
         {0, 6985, 10584, 17569, 21168, 28153}},
        // 2 * 5292 * 0.75 = 7938 exactly: 7938 and 2646.
        {"swing 75",
         Header(44100, 125, 4, 75) + "pattern p\n" + NoteRows(4) + "order p\n",
         {0, 7938, 10584, 18522, 21168}},
        // A 5089-sample tick: 2 * 5089 * 0.75 = 7633.5, a half, rounds up.
        {"half rounds up",
         Header(10178, 120, 1, 75) + "pattern p\n" + NoteRows(3) + "order p\n",
         {0, 7634, 10178, 17812}},
        // Pairs count from each pattern's first row: a pattern of three rows
        // played twice starts its second play on a long row again.
        {"pairs restart with the pattern",
         Header(44100, 125, 4, 60) + "pattern p\n" + NoteRows(3) + "order p*2\n",
         {0, 6350, 10584, 16934, 23284, 27518, 33868}},
        // From the tempo change on, rows share ticks of the new tempo
        // (5088 samples at 130: 2 * 5088 * 0.6 = 6105.6, so 6106 and 4070).
        {"tempo change",
         Header(44100, 125, 4, 60) + "pattern p\n" + NoteRows(2) + "tempo 130\n" + NoteRows(2) + "order p\n",
         {0, 6350, 10584, 16690, 20760}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Song song = ReadSong(c.text, "swing.txt", Octobass());
        const Played played = PlayRows(song);
        EXPECT_EQ(played.starts, c.starts);
        EXPECT_EQ(played.total, c.starts.back()) << "SongSamples agrees with the player";
        // The machine is told each row's own length, so a one-tick note fills its row.
        for (size_t i = 0; i + 1 < played.starts.size(); ++i) {
            EXPECT_EQ(played.told[i], played.starts[i + 1] - played.starts[i]) << "row " << i;
        }
    }
}

TEST(Swing, FiftyRendersExactlyAsAFileWithoutSwing) {
    const std::string straight = ReadWholeFile(std::string(OCTOBASS_SOURCE_DIR) + "/examples/acid.txt");
    std::string swung = straight;
    swung.insert(swung.find("\npattern"), "\nswing 50");
    const auto render = [](const std::string& text) {
        std::vector<float> out;
        RenderSong(
            OctobassModule(), ReadSong(text, "acid.txt", Octobass()), 0.5,
            [&](const float* samples, int32_t count) { out.insert(out.end(), samples, samples + count); });
        return out;
    };
    EXPECT_EQ(render(straight), render(swung));
}

TEST(Swing, ReaderRefusesWhatCannotPlayAndTheWriterKeepsIt) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // empty: reads
    };
    const Case cases[] = {
        {"above 75", Header(44100, 125, 4, 76) + "pattern p\n" + NoteRows(2) + "order p\n",
         "swing.txt:4:7: swing must be 50 to 75, got 76"},
        {"below straight", Header(44100, 125, 4, 49) + "pattern p\n" + NoteRows(2) + "order p\n",
         "swing.txt:4:7: swing must be 50 to 75, got 49"},
        // A 12-sample tick: the short row of 75% would be 6 samples.
        {"short row", Header(8000, 1000, 40, 75) + "pattern p\n" + NoteRows(2) + "order p\n",
         "swing.txt:4:7: swing 75 leaves every second row 6 of a 12-sample tick; a row must be at least 10 "
         "samples"},
        {"short row after a tempo change",
         Header(44100, 125, 200, 75) + "pattern p\n" + NoteRows(1) + "tempo 1000\n" + NoteRows(1) +
             "order p\n",
         "swing.txt:8:7: swing 75 leaves every second row 6 of a 13-sample tick; a row must be at least 10 "
         "samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ReadSong(c.text, "swing.txt", Octobass());
            ADD_FAILURE() << "read without error";
        } catch (const PatternError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    const Song song = ReadSong(Header(44100, 125, 4, 66) + "pattern p\n" + NoteRows(2) + "order p\n",
                               "swing.txt", Octobass());
    EXPECT_EQ(song.settings.swingPercent, 66);
    const std::string written = WriteSongText(song, Octobass(), "");
    EXPECT_NE(written.find("\nswing 66\n"), std::string::npos) << written;
    EXPECT_EQ(ReadSong(written, "again.txt", Octobass()).settings.swingPercent, 66);
    Song straight = song;
    straight.settings.swingPercent = kStraightSwing;
    EXPECT_EQ(WriteSongText(straight, Octobass(), "").find("swing"), std::string::npos)
        << "a straight song is written as before";
}

TEST(Swing, MidiExportPlacesNotesAtTheSwungRows) {
    // 24 MIDI ticks a row: a pair is 48, the long row 2 * 24 * 0.66 = 31.68, so 32.
    const Song song = ReadSong(Header(44100, 125, 4, 66) + "pattern p\n" + NoteRows(4) + "order p\n",
                               "swing.txt", Octobass());
    const MidiFromSongResult result = MidiFromSong(song, Octobass());
    ASSERT_EQ(result.file.tracks.size(), 2u);
    std::vector<int64_t> noteOns;
    std::vector<int64_t> noteOffs;
    for (const MidiEvent& event : result.file.tracks[1].events) {
        if (event.kind != MidiEventKind::kChannel) continue;
        if ((event.status & 0xF0) == 0x90 && event.data2 > 0) noteOns.push_back(event.tick);
        if ((event.status & 0xF0) == 0x80 || ((event.status & 0xF0) == 0x90 && event.data2 == 0))
            noteOffs.push_back(event.tick);
    }
    EXPECT_EQ(noteOns, (std::vector<int64_t>{0, 32, 48, 80}));
    EXPECT_EQ(noteOffs, (std::vector<int64_t>{32, 48, 80, 96}));
    EXPECT_EQ(result.file.tracks[1].endTick, 96);
}

}  // namespace
