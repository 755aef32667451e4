// What a newcomer meets, and what keeps an input from being overwritten:
// slips answered with the nearest name, an option before its command, an
// output written without -o, a format that cannot hold the song's rate,
// folders that cannot be made, the module named as an output. Each case
// writes nothing, and its exit code and message say what to do instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kPattern =
    "pattern p\n"
    "40 40 40 40 01 A-3 80 02 ...\n"
    "order p\n";

class CommandMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(Path("a.txt")) << kPattern;
        std::ofstream(Path("b.txt")) << kPattern;
        fs::copy_file(OCTOBASS_MODULE_PATH, Path("module"));
        fs::create_symlink("loop2", Path("loop1"));
        fs::create_symlink("loop1", Path("loop2"));
        fs::create_symlink("gone", Path("dangling"));
    }
    std::string Path(const std::string& name) const { return (scratch_.Path() / name).string(); }

    ScratchDirectory scratch_;
};

TEST_F(CommandMessagesTest, SaysWhatToDoAndWritesNothing) {
    const std::string a = Path("a.txt");
    const std::string b = Path("b.txt");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"rendr", a}, kExitUsage, "unknown command 'rendr'; did you mean 'render'?"},
        {{"render", a, "-o", Path("x.wav"), "--tial", "2"},
         kExitUsage,
         "unknown option '--tial'; did you mean '--tail'?"},
        {{"render", a, "-o", Path("x.wav"), "--frobnicate"}, kExitUsage, "unknown option '--frobnicate'\n"},
        {{"-o", "x.wav", "render", a},
         kExitUsage,
         "options follow the command: octobass render -o x.wav " + a},
        {{"-o", "x.wav"}, kExitUsage, "'-o' is an option, and options follow a command"},
        {{"render", a, Path("x.wav")},
         kExitUsage,
         "is no pattern file; an output is named with -o: octobass render " + a + " -o " + Path("x.wav")},
        {{"render", a, "-o", Path("x.opus")},
         kExitUsage,
         "holds 8000, 12000, 16000, 24000 or 48000 Hz, not the song's 44100 Hz"},
        {{"render", a, "--outdir", "-"},
         kExitUsage,
         "--outdir takes a directory; standard output (-) takes one file, with -o -"},
        {{"render", a, "--stems", "-"},
         kExitUsage,
         "--stems takes a directory; standard output (-) takes one file, with -o -"},
        {{"generate", "--outdir", "-"}, kExitUsage, "--outdir takes a directory"},
        {{"render", a, b, "--outdir", Path("loop1")}, kExitFailure, "its symbolic links form a loop"},
        {{"render", a, b, "--outdir", Path("dangling/x")},
         kExitFailure,
         "is a symbolic link to gone, which does not exist"},
        {{"render", a, "--stems", Path("a.txt")}, kExitFailure, "is a file, not a directory"},
        {{"render", a, "-o", Path("module"), "--module", Path("module")}, kExitFailure, "is also the input"},
        {{"generate", "-o", Path("module"), "--module", Path("module")}, kExitFailure, "is also the input"},
    };
    const std::vector<std::string> before = DirectoryEntries(scratch_.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const CliResult result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(DirectoryEntries(scratch_.Path()), before);
    }
    // Nothing wrote over the module.
    EXPECT_EQ(ReadWholeFile(Path("module")), ReadWholeFile(OCTOBASS_MODULE_PATH));
}

// A flat names the sharp of the same pitch: the same song, under the
// sharp's name.
TEST_F(CommandMessagesTest, FlatKeyIsItsSharp) {
    const CliResult flat = RunCli({"generate", "--key", "Bb"});
    const CliResult sharp = RunCli({"generate", "--key", "A#"});
    ASSERT_EQ(flat.exitCode, 0) << flat.err;
    EXPECT_EQ(flat.out, sharp.out);
}

// The peak is signed as the clip warning signs it; a float WAV file carries
// an 18-byte format chunk, so tools that read the format to the letter take
// it without complaint.
TEST_F(CommandMessagesTest, PeakIsSignedAndFloatWaveHeaderIsComplete) {
    std::ofstream(Path("loud.txt")) << "tracks 4\npattern p\n"
                                       "40 40 40 40 01 A-2 FE FF ... | 40 40 40 40 01 A-2 FE FF ... | "
                                       "40 40 40 40 01 A-2 FE FF ... | 40 40 40 40 01 A-2 FE FF ...\n"
                                       "order p*4\n";
    const CliResult loud = RunCli({"render", Path("loud.txt"), "-o", Path("loud.wav")});
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    EXPECT_NE(loud.out.find("Peak: +"), std::string::npos) << loud.out;
    const CliResult full = RunCli({"render", Path("a.txt"), "-o", Path("full.wav"), "--normalize", "0"});
    EXPECT_NE(full.out.find("Peak: 0.00 dBFS"), std::string::npos) << full.out;

    std::ifstream wav(Path("full.wav"), std::ios::binary);
    std::string header(72, '\0');
    wav.read(header.data(), 72);
    EXPECT_EQ(header.substr(12, 10), std::string("fmt \x12\0\0\0\x03\0", 10));
    EXPECT_EQ(header.substr(36, 6), std::string("\0\0fact", 6));  // the extension's size, 0
    EXPECT_EQ(header.substr(50, 8), std::string("PAD \x0e\0\0\0", 8));
    EXPECT_EQ(std::string(header.data() + 68, 4), std::string(4, '\0'));
    // sox reads it without warning.
    const CliResult sox = RunCli({Path("full.wav"), "-n", "stat"}, CliRun{"/usr/bin/sox"});
    EXPECT_EQ(sox.exitCode, 0) << sox.err;
    EXPECT_EQ(sox.err.find("WARN"), std::string::npos) << sox.err;
}

}  // namespace
