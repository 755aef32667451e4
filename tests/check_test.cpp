// octobass check and --version end to end: what check reports about a
// pattern file, that its length matches a render, and how it stops at the
// first bad file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitPattern = 3;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Two tracks; the slide note and the highest note sit on track 2, and the
// lowest note in a pattern the order list never plays.
constexpr const char* kTwoTracks =
    "tempo 120\n"
    "tracks 2\n"
    "pattern a\n"
    "40 40 40 40 01 C-3 80 02 ... | .. .. .. .. .. ... .. .. ...\n"
    ".. .. .. .. .. ... .. .. ... | .. .. .. .. .. G-5 .. 02 A#5\n"
    "pattern unused\n"
    ".. .. .. .. .. C-0 .. .. ... | .. .. .. .. .. ... .. .. ...\n"
    "order a*3\n";

class CheckTest : public ::testing::Test {
protected:
    fs::path Pattern(const std::string& name, const std::string& text) {
        WriteWholeFile(dir_ / name, text);
        return dir_ / name;
    }
    static void WriteWholeFile(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    ScratchDirectory scratch_;
    const fs::path dir_ = scratch_.Path();
};

TEST_F(CheckTest, ReportsLengthTracksAndNotesOfPlayedPatterns) {
    const fs::path path = Pattern("two.txt", kTwoTracks);
    const CliResult result = RunCli({"check", path.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // 6 ticks of 5513 samples at 120 BPM, 4 ticks per beat.
    for (const char* part :
         {"length: 6 ticks, 0.750 s (33078 samples at 44100 Hz", "tracks: 2", "(not in the order: unused)",
          "notes: 3 different, lowest C-3 (65.41 Hz), highest A#5",
          "Slide note: 1 different, lowest A#5 (466.16 Hz), highest A#5 (466.16 Hz)"}) {
        EXPECT_TRUE(Contains(result.out, part)) << part << "\n" << result.out;
    }
    EXPECT_FALSE(Contains(result.out, "C-0")) << "a pattern that never plays adds no notes";
}

TEST_F(CheckTest, LengthIsWhatRenderWritesWithoutTail) {
    for (const char* example : {"acid.txt", "groove.txt", "resonance.txt"}) {
        const fs::path pattern = fs::path(OCTOBASS_SOURCE_DIR) / "examples" / example;
        const CliResult check = RunCli({"check", pattern.string()});
        ASSERT_EQ(check.exitCode, 0) << check.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(check.out, match, std::regex(R"(\((\d+) samples at (\d+) Hz)")))
            << check.out;
        const fs::path wav = dir_ / "out.wav";
        ASSERT_EQ(RunCli({"render", pattern.string(), "-o", wav.string(), "--tail", "0"}).exitCode, 0);
        const AudioReadBack audio = ReadAudio(wav);
        EXPECT_EQ(std::to_string(audio.info.frames), match[1].str()) << example;
        EXPECT_EQ(std::to_string(audio.info.samplerate), match[2].str()) << example;
    }
}

TEST_F(CheckTest, StopsAtTheFirstBadFileWithItsPosition) {
    const fs::path good = Pattern("good.txt", kTwoTracks);
    const fs::path bad = Pattern("bad.txt", "tracks 1\npattern p\n40 40 40 40 01 H-3 80 02 ...\norder p\n");
    const fs::path never = Pattern("never.txt", kTwoTracks);
    const CliResult result = RunCli({"check", good.string(), bad.string(), never.string()});
    EXPECT_EQ(result.exitCode, kExitPattern);
    EXPECT_TRUE(Contains(result.err, bad.string() + ":3:16: ")) << result.err;
    EXPECT_TRUE(Contains(result.out, good.string())) << "files before the bad one are reported";
    EXPECT_FALSE(Contains(result.out, never.string())) << "files after the bad one are not read";
}

TEST_F(CheckTest, UsageAndVersion) {
    EXPECT_EQ(RunCli({"check"}).exitCode, 2);
    const CliResult version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("octobass \\d+\\.\\d+\\.\\d+\n"))) << version.out;
    // Users trip on the octave numbering and on empty Volume and lenght: the
    // help says it before they need to look further.
    const CliResult help = RunCli({"--help"});
    EXPECT_TRUE(Contains(help.out, "A-4 is 220 Hz")) << help.out;
    EXPECT_TRUE(Contains(help.out, "one tick")) << help.out;
}

}  // namespace
