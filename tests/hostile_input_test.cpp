// Inputs made to cost time or memory: long orders, slow ticks, oversized
// texts and MIDI files, an endless device, text in the wrong encoding. The
// command refuses each with a located message before it allocates or
// renders, within a bound of CPU time and memory taken from getrusage on the
// child (generous, for a loaded machine), and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitPatternError = 3;
// The command with its module and tables loaded takes about 20 MB; a reader
// holds at most its file and what the file describes.
constexpr int64_t kMaxResidentKb = int64_t{128} * 1024;
constexpr double kMaxCpuSeconds = 1.0;

const std::string kRow = ".. .. .. .. .. ... .. .. ...\n";
const std::string kTooLong = "the song would be longer than 134217728 samples";

struct HostileCase {
    const char* name;
    std::string input;  // the file's bytes, or a path to read as it is
    bool isPath;
    std::string message;
};

std::vector<HostileCase> Cases() {
    std::string order = "pattern a\n" + kRow + "order";
    while (order.size() < (size_t{4} << 20) - 4) order += " a";
    std::string utf16;
    for (const char c : "pattern a\n" + kRow + "order a\n") utf16 += std::string{c, '\0'};
    return {
        // 82 characters that once rendered for minutes into gigabytes.
        {"long order", "pattern a\n" + kRow + "order a*1000000\n", false, "3:7: " + kTooLong},
        {"slow ticks", "sample-rate 192000\ntempo 1\nticks-per-beat 1\npattern a\n" + kRow + "order a*12\n",
         false, "6:7: " + kTooLong},
        {"huge repeat count", "pattern a\n" + kRow + "order a*99999999999\n", false,
         "3:7: the song would be longer than 1000000 ticks"},
        {"order of a million entries", order, false, kTooLong},
        {"oversized text", "pattern a\n" + kRow + "order a\n#" + std::string(size_t{5} << 20, 'x') + "\n",
         false, "1:1: file is larger than 4 MiB (4194304 bytes)"},
        {"endless device", "/dev/zero", true, "1:1: file is larger than 4 MiB (4194304 bytes)"},
        // A few events at the slowest tempo a MIDI file holds.
        {"slow MIDI tempo",
         std::string("MThd\0\0\0\6\0\0\0\1\0\1MTrk\0\0\0\x1B"
                     "\0\xFF\x51\3\x07\xA1\x20\0\x90\x24\x64\1\x80\x24\0"
                     "\x63\xFF\x51\3\xFF\xFF\xFF\x82\x2C\xFF\x2F\0",
                     49),
         false, "tick 299: " + kTooLong},
        {"oversized MIDI file", "MThd" + std::string(size_t{9} << 20, '\0'), false,
         "file is larger than 8 MiB (8388608 bytes)"},
        {"UTF-16 text", "\xFF\xFE" + utf16, false, "1:1: this is a UTF-16LE text; pattern files are UTF-8"},
    };
}

TEST(HostileInput, RefusedQuicklyWithinTheMemoryBound) {
    const ScratchDirectory scratch;
    const fs::path out = scratch.Path() / "out";
    fs::create_directory(out);
    for (const HostileCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        fs::path input = c.input;
        if (!c.isPath) {
            input = scratch.Path() / "hostile.txt";
            std::ofstream(input, std::ios::binary | std::ios::trunc) << c.input;
        }
        const CliResult result = RunCli({"render", input.string(), "-o", (out / "out.wav").string()});
        EXPECT_EQ(result.exitCode, kExitPatternError) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_LT(result.cpuSeconds, kMaxCpuSeconds);
        EXPECT_LT(result.maxResidentKb, kMaxResidentKb);
        EXPECT_TRUE(fs::is_empty(out));
        std::printf("%-28s %.3f s CPU, %lld MB\n", c.name, result.cpuSeconds,
                    static_cast<long long>(result.maxResidentKb / 1024));
    }
}

}  // namespace
