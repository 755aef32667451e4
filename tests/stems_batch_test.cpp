// Stems, mute and solo, and batches, end to end through the command: stems
// add up to the mix sample for sample, a batch writes what single renders
// write byte for byte, a bad file fails alone, and an interrupt leaves only
// whole files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

// Exit codes the command must return for usage errors and for pattern errors.
constexpr int kExitUsage = 2;
constexpr int kExitPattern = 3;

// Paths into the source tree's examples directory, located through the OCTOBASS_SOURCE_DIR macro.
fs::path Example(const std::string& name) { return fs::path(OCTOBASS_SOURCE_DIR) / "examples" / name; }

// A small one-track pattern whose note and cutoff follow seed.
std::string SmallPattern(int seed) {
    static constexpr const char* kNotes[] = {"A-2", "C-3", "E-3", "G-3", "A-3", "D-4"};
    // The formatted row is 29 characters, such as "11 40 40 20 01 C-3 80 02 ...\n" for seed 1,
    // which fits the buffer.
    char row[128];
    // Seed 12 gives first byte 0x10 + 12 = 1C, fifth field 12 % 5 = 02 and note kNotes[0] = A-2,
    // so seeds 0–11 give twelve different files.
    std::snprintf(row, sizeof row, "%02X 40 40 20 %02d %s 80 02 ...\n", 0x10 + seed % 0x60, seed % 5,
                  kNotes[seed % 6]);
    return std::string("tempo 240\ntracks 1\npattern p\n") + row +
           ".. .. .. .. .. ... .. .. ...\norder p*2\n";
}

class StemsBatchTest : public ::testing::Test {
protected:
    // Writes in binary mode, so the text reaches the file byte for byte, and returns the path for
    // use as an argument.
    fs::path Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    CliResult Run(const std::vector<std::string>& args) { return RunCli(args); }
    // scratch_ must stay declared before dir_, which copies its path during construction.
    ScratchDirectory scratch_;
    const fs::path dir_ = scratch_.Path();
};

TEST_F(StemsBatchTest, StemsAddUpToTheMixAndSoloIsAStem) {
    for (const char* example : {"groove.txt", "resonance.txt"}) {
        const fs::path stems = dir_ / "stems";
        // Clears the previous example's stems, so track discovery below sees only this example's
        // files.
        fs::remove_all(stems);
        const CliResult result = Run({"render", Example(example).string(), "--stems", stems.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::string name = fs::path(example).stem().string();
        const AudioReadBack mix = ReadAudio(stems / (name + ".wav"));
        std::vector<float> sum(mix.samples.size(), 0.0f);
        int32_t tracks = 0;
        // Tracks are discovered by counting up from track 1 until a file is missing. tracks ends
        // as the last one found.
        for (int32_t track = 1; fs::exists(stems / (name + "-track" + std::to_string(track) + ".wav"));
             ++track) {
            const AudioReadBack stem = ReadAudio(stems / (name + "-track" + std::to_string(track) + ".wav"));
            ASSERT_EQ(stem.samples.size(), mix.samples.size());
            // The machine adds its voices in track order: so do we.
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += stem.samples[i];
            tracks = track;
        }
        EXPECT_GE(tracks, 2) << example;
        size_t differ = 0;
        // Counts exact float mismatches; any rounding difference from a different addition order
        // would show here.
        for (size_t i = 0; i < sum.size(); ++i) differ += sum[i] != mix.samples[i];
        EXPECT_EQ(differ, 0u) << example << ": the stems' sum differs from the mix";

        const fs::path solo = dir_ / "solo.wav";
        ASSERT_EQ(Run({"render", Example(example).string(), "-o", solo.string(), "--solo", "2"}).exitCode, 0);
        // Samples, not bytes: a WAV file's PEAK chunk carries the time it was
        // written. The stem lasts as long as the mix; the solo ends when its
        // own voice does, and only silence follows in the stem.
        const std::vector<float> soloSamples = ReadAudio(solo).samples;
        const std::vector<float> stemSamples = ReadAudio(stems / (name + "-track2.wav")).samples;
        // The solo may stop early, but every sample it has must equal the stem's, and the rest of
        // the stem must be exactly 0.
        ASSERT_LE(soloSamples.size(), stemSamples.size()) << example;
        EXPECT_TRUE(std::equal(soloSamples.begin(), soloSamples.end(), stemSamples.begin())) << example;
        EXPECT_TRUE(std::all_of(stemSamples.begin() + static_cast<std::ptrdiff_t>(soloSamples.size()),
                                stemSamples.end(), [](float x) { return x == 0.0f; }))
            << example;
        // Muting every other track is soloing.
        std::string others;
        // Joins every track but 2 with commas; with four tracks this gives "1,3,4".
        for (int32_t track = 1; track <= tracks; ++track)
            if (track != 2) others += (others.empty() ? "" : ",") + std::to_string(track);
        const fs::path muted = dir_ / "muted.wav";
        ASSERT_EQ(Run({"render", Example(example).string(), "-o", muted.string(), "--mute", others}).exitCode,
                  0);
        EXPECT_TRUE(ReadAudio(muted).samples == ReadAudio(solo).samples) << example;
    }
}

// Solo of a missing track 5, track 0, a list with a non-number and an empty solo must each fail as
// usage errors.
TEST_F(StemsBatchTest, MuteAndSoloRefuseTracksTheSongLacks) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--solo", "5"}, {"--mute", "0"}, {"--mute", "1,x"}, {"--solo", ""}}) {
        std::vector<std::string> args = {"render", Example("groove.txt").string(), "-o",
                                         (dir_ / "x.wav").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(Run(args).exitCode, kExitUsage) << extra[0] << " " << extra[1];
    }
    // One check after the loop covers every case, since all four runs share the x.wav output.
    EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
}

// Fifteen inputs, twelve generated and three examples, are batch-rendered with 1 and with 3 jobs.
// Each output must then equal, byte for byte, a single render of the same input.
TEST_F(StemsBatchTest, BatchWritesWhatSingleRendersWrite) {
    std::vector<std::string> args = {"render"};
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back("p" + std::to_string(i));
        args.push_back(Write(names.back() + ".txt", SmallPattern(i)).string());
    }
    for (const char* example : {"acid.txt", "groove.txt", "resonance.txt"}) {
        names.push_back(fs::path(example).stem().string());
        args.push_back(Example(example).string());
    }
    // jobs is copied into a std::string, so it can be both a flag value and part of the directory
    // name.
    for (const std::string jobs : {"1", "3"}) {
        const fs::path out = dir_ / ("out" + jobs);
        std::vector<std::string> batch = args;
        batch.insert(batch.end(),
                     {"--outdir", out.string(), "--jobs", jobs, "--format", "pcm24", "--ext", "flac"});
        const CliResult result = Run(batch);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // One output per input; outputs with the same name would show up here as fewer entries.
        EXPECT_EQ(DirectoryEntries(out).size(), names.size());
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const fs::path single = dir_ / "single.flac";
        // args[0] is "render", so input i is args[i + 1]. single.flac is overwritten on each pass.
        ASSERT_EQ(Run({"render", args[i + 1], "-o", single.string(), "--format", "pcm24"}).exitCode, 0);
        const std::string bytes = ReadWholeFile(single);
        EXPECT_TRUE(ReadWholeFile(dir_ / "out1" / (names[i] + ".flac")) == bytes) << names[i];
        EXPECT_TRUE(ReadWholeFile(dir_ / "out3" / (names[i] + ".flac")) == bytes) << names[i];
    }
}

// Two good files surround a pattern with a bad note and a missing file, rendered with 2 jobs. Only
// the good files may produce output, with the default .wav extension.
TEST_F(StemsBatchTest, ABadFileFailsAloneAndTheRestRender) {
    const fs::path good1 = Write("good1.txt", SmallPattern(1));
    const fs::path bad = Write("bad.txt", "tracks 1\npattern p\n40 40 40 40 01 H-3 80 02 ...\norder p\n");
    const fs::path good2 = Write("good2.txt", SmallPattern(2));
    const fs::path out = dir_ / "out";
    const CliResult result = Run({"render", good1.string(), bad.string(), (dir_ / "missing.txt").string(),
                                  good2.string(), "--outdir", out.string(), "--jobs", "2"});
    // bad.txt comes before the missing file, so its pattern error sets the exit code.
    EXPECT_EQ(result.exitCode, kExitPattern) << "the first failure's code";
    EXPECT_NE(result.err.find(bad.string() + ":3:16: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("2 of 4 files failed"), std::string::npos) << result.err;
    EXPECT_EQ(DirectoryEntries(out), (std::vector<std::string>{"good1.wav", "good2.wav"}));
    // Reports come in the order the files were given.
    EXPECT_LT(result.out.find("good1.wav"), result.out.find("good2.wav"));
}

// Each case must be refused as a usage error before anything is written: the same base name a
// twice into one outdir, several inputs with no outdir, outdir with -o, zero jobs, and "-" in a
// batch.
TEST_F(StemsBatchTest, BatchUsageErrors) {
    const fs::path a = Write("a.txt", SmallPattern(1));
    fs::create_directory(dir_ / "sub");
    const fs::path sameName = Write("sub/a.txt", SmallPattern(2));
    const std::string out = (dir_ / "out").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"render", a.string(), sameName.string(), "--outdir", out},
             {"render", a.string(), (dir_ / "b.txt").string()},
             {"render", a.string(), "--outdir", out, "-o", "x.wav"},
             {"render", a.string(), "--outdir", out, "--jobs", "0"},
             {"render", a.string(), "-", "--outdir", out},
         }) {
        EXPECT_EQ(Run(args).exitCode, kExitUsage) << args[2] << " " << args.back();
    }
    EXPECT_FALSE(fs::exists(out));
}

// Six songs of 1000 plays are batch-rendered in a child process, which is interrupted once two
// outputs appear. Every file left must be complete.
TEST_F(StemsBatchTest, InterruptLeavesOnlyWholeFiles) {
    // Long songs so the signal arrives mid-render.
    std::vector<std::string> args = {OCTOBASS_CLI_PATH, "render"};
    for (int i = 0; i < 6; ++i) {
        const std::string text = "tracks 1\npattern p\n40 40 40 40 01 A-3 80 FF ...\n" +
                                 std::string(".. .. .. .. .. ... .. .. ...\n") + "order p*1000\n";
        args.push_back(Write("long" + std::to_string(i) + ".txt", text).string());
    }
    const fs::path out = dir_ / "out";
    args.insert(args.end(), {"--outdir", out.string(), "--jobs", "2", "--tail", "0.5"});
    // argv points into the strings held in args, so args must stay alive and unchanged until
    // execv. execv needs the closing null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, 126 marks a failed redirect and 127 a failed exec, so either shows up as a
        // wrong exit status.
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Stop the batch once both threads are writing.
    for (int i = 0; i < 500 && (!fs::exists(out) || DirectoryEntries(out).size() < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 128 + SIGINT is the exit status the command must report after an interrupt.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    const std::vector<std::string> left = DirectoryEntries(out);
    EXPECT_LT(left.size(), 6u) << "the signal came after the whole batch";
    for (const std::string& name : left) {
        EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
        // A dot-file is reported above, and reading it as audio is skipped.
        if (name[0] == '.') continue;
        const AudioReadBack audio = ReadAudio(out / name);
        // 1000 plays of two 5292-sample rows make 10,584,000 frames, plus 22050 frames for the 0.5
        // s tail at 44100 Hz.
        EXPECT_EQ(audio.info.frames, 1000 * 2 * 5292 + 22050) << name << " is not whole";
    }
}

}  // namespace
