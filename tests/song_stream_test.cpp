// The song as octobass play streams it, without a JACK server: where a new
// song takes over, what looping and a start position play, and that a song
// the module cannot play leaves the playing one alone.
#include "jack/song_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/module_loader.h"
#include "song/pattern_reader.h"

namespace {

// Two patterns of four rows, a held sine note at the first row of each.
std::string Text(const std::string& first, const std::string& second) {
    const auto pattern = [](const std::string& name, const std::string& note) {
        return "pattern " + name + "\n  80 00 00 40 00 " + note +
               " .. 04 ...\n  .. .. .. .. .. ... .. .. ...\n"
               "  .. .. .. .. .. ... .. .. ...\n  .. .. .. .. .. ... .. .. ...\n";
    };
    return "sample-rate 44100\ntempo 150\nticks-per-beat 4\ntracks 1\nblock-size 256\n" +
           pattern("a", first) + pattern("b", second) + "order a b\n";
}

class SongStreamTest : public ::testing::Test {
protected:
    Song Read(const std::string& text) { return ReadSong(text, "song.txt", module_.Description()); }

    // Renders until `samples` are out, noting the position at each block.
    std::vector<StreamPosition> Play(SongStream& stream, int64_t samples) {
        std::vector<StreamPosition> positions;
        for (int64_t done = 0; done < samples;) {
            const int32_t count = stream.RenderBlock();
            if (count == 0) break;
            done += count;
            positions.push_back(stream.Position());
        }
        return positions;
    }

    MachineModule module_{OCTOBASS_MODULE_PATH};
    const int64_t row_ = 4410;  // 44100 * 60 / (150 * 4)
};

TEST_F(SongStreamTest, NewSongTakesOverAtTheNextPatternOrRow) {
    for (const SwitchAt at : {SwitchAt::kPattern, SwitchAt::kRow}) {
        SongStream stream(module_, Read(Text("A-4", "A-4")), Tail{}, true);
        Play(stream, row_);  // the first row of pattern a
        stream.Replace(Read(Text("A-5", "A-5")), Tail{}, at);
        EXPECT_TRUE(stream.Replacing());
        const std::vector<StreamPosition> next = Play(stream, 1);
        EXPECT_EQ(stream.Replacing(), at == SwitchAt::kPattern);
        EXPECT_EQ(next.back().row, 1);
        Play(stream, 3 * row_ - 1);
        EXPECT_FALSE(stream.Replacing());
        EXPECT_EQ(stream.Position().pattern, 1);
        EXPECT_EQ(stream.Position().row, 0);
    }
}

TEST_F(SongStreamTest, LoopsFromTheStartAndStartsAnywhere) {
    SongStream looped(module_, Read(Text("A-4", "C-4")), Tail{}, true, 1, 2);
    const std::vector<StreamPosition> positions = Play(looped, 4 * row_);
    // Rows 3 and 4 of b, then a from its start.
    EXPECT_EQ(positions.front().orderPosition, 1u);
    EXPECT_EQ(positions.front().row, 2);
    EXPECT_EQ(positions.back().orderPosition, 0u);
    EXPECT_EQ(positions.back().row, 1);
    EXPECT_FALSE(looped.Finished());

    SongStream once(module_, Read(Text("A-4", "C-4")), Tail{0, false}, false, 1, 3);
    EXPECT_EQ(static_cast<int64_t>(Play(once, 10 * row_).size()), (row_ + 255) / 256);
    EXPECT_TRUE(once.Finished());

    EXPECT_THROW(SongStream(module_, Read(Text("A-4", "C-4")), Tail{}, false, 2, 0), PlayError);
    EXPECT_THROW(SongStream(module_, Read(Text("A-4", "C-4")), Tail{}, false, 0, 4), PlayError);
}

TEST_F(SongStreamTest, ASongTheModuleCannotPlayLeavesThePlayingOne) {
    SongStream stream(module_, Read(Text("A-4", "A-4")), Tail{}, true);
    Song other = Read(Text("A-5", "A-5"));
    other.settings.sampleRate = 48000;
    EXPECT_THROW(stream.Replace(other, Tail{}, SwitchAt::kRow), PlayError);
    Song wide = Read(Text("A-5", "A-5"));
    wide.settings.tracks = 1000;
    EXPECT_THROW(stream.Replace(wide, Tail{}, SwitchAt::kRow), PlayError);
    EXPECT_FALSE(stream.Replacing());
    EXPECT_GT(Play(stream, row_).size(), 0u);
}

}  // namespace
