// A render too long for a WAV file: 32-bit float samples past 4 GiB of data,
// which the RIFF header's 32-bit sizes cannot count. The command must either
// write a file that reads back at its full length or refuse with a clear
// message and write nothing; a file whose header claims a wrapped-around
// length is a corrupt render reported as a success. The command refuses such
// a render before writing; the test stays labelled long because a command
// that wrote the file instead would write about 4.3 GB.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "player_support.h"

namespace {

namespace fs = std::filesystem;

// 11 ticks of 11 520 000 samples (192 kHz, 1 beat per minute, 1 tick per
// beat; as long as a pattern file may be) and 2200 s of tail: 549 120 000
// double samples, 4 392 960 000 bytes of data, just past the 4 294 967 295 a
// RIFF size field holds. One note, then silence, which costs the machine
// nothing.
constexpr int64_t kTickSamples = 11'520'000;
constexpr int64_t kTicks = 11;
constexpr int64_t kTailSamples = int64_t{2200} * 192'000;
constexpr const char* kPattern =
    "sample-rate 192000\n"
    "tempo 1\n"
    "ticks-per-beat 1\n"
    "block-size 8192\n"
    "pattern note\n"
    ".. .. .. .. .. A-3 .. 01 ...\n"
    "pattern rest\n"
    ".. .. .. .. .. ... .. .. ...\n"
    "order note rest*10\n";

TEST(HugeOutput, WavPastFourGibibytesReadsBackWholeOrIsRefused) {
    const ScratchDirectory scratch;
    const fs::path pattern = scratch.Path() / "huge.txt";
    const fs::path out = scratch.Path() / "huge.wav";
    const fs::path err = scratch.Path() / "err.log";
    std::ofstream(pattern) << kPattern;
    const std::string command = std::string("'") + OCTOBASS_CLI_PATH + "' render '" + pattern.string() +
                                "' -o '" + out.string() + "' --format double --tail 2200 >/dev/null 2>'" +
                                err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int exitCode = WEXITSTATUS(status);
    const std::string message = ReadWholeFile(err);

    if (exitCode != 0) {
        EXPECT_EQ(exitCode, 1) << message;
        EXPECT_EQ(message.rfind("octobass: ", 0), 0u) << message;
        EXPECT_EQ(DirectoryEntries(scratch.Path()), (std::vector<std::string>{"err.log", "huge.txt"}));
        return;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    EXPECT_EQ(info.frames, kTicks * kTickSamples + kTailSamples)
        << "the command reported success, but the file reads back " << info.frames << " frames long ("
        << fs::file_size(out) << " bytes written)";
}

}  // namespace
