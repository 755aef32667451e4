// The octobass command end to end: renders read back with libsndfile, errors
// with their exit codes and messages, output files that only appear when a
// render completes, and the module description that info prints.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/player.h"
#include "octobass_song.h"
#include "player_support.h"
#include "process_support.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitRenderFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPattern = 3;
constexpr int kExitModule = 4;
constexpr double kOldDefaultTail = 0.5;  // the fixed tail renders had before --tail auto

struct CommandResult {
    int exitCode = -1;  // minus the signal number when killed by one
    std::string out;
    std::string err;
};

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A running octobass whose stdout and stderr go to files, so it can be
// signalled while it works.
class Command {
public:
    // childSetup runs in the child just before exec (limits, signal dispositions).
    Command(const fs::path& executable, const std::vector<std::string>& args, const fs::path& logDir,
            const std::function<void()>& childSetup = {})
        : outPath_(logDir / "stdout.log"), errPath_(logDir / "stderr.log") {
        std::vector<std::string> argv = {executable.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen(outPath_.c_str(), "w", stdout) || !freopen(errPath_.c_str(), "w", stderr))
                _exit(126);
            if (childSetup) childSetup();
            execv(pointers[0], pointers.data());
            _exit(127);
        }
    }
    pid_t Pid() const { return pid_; }
    CommandResult Wait() {
        int status = 0;
        CommandResult result;
        if (waitpid(pid_, &status, 0) == pid_) {
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        result.out = ReadWholeFile(outPath_);
        result.err = ReadWholeFile(errPath_);
        fs::remove(outPath_);
        fs::remove(errPath_);
        return result;
    }

private:
    fs::path outPath_;
    fs::path errPath_;
    pid_t pid_ = -1;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A two-tick pattern with one sounding note: renders in a moment.
constexpr const char* kShortPattern =
    "tracks 1\n"
    "pattern p\n"
    "40 40 40 40 01 A-3 80 02 ...\n"
    ".. .. .. .. .. ... .. .. ...\n"
    "order p\n";

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(outDir_); }

    CommandResult Run(const std::vector<std::string>& args, const std::function<void()>& childSetup = {}) {
        return Command(OCTOBASS_CLI_PATH, args, dir_, childSetup).Wait();
    }
    fs::path Pattern(const std::string& name, const std::string& text) {
        WriteFile(dir_ / name, text);
        return dir_ / name;
    }
    // Names in the output directory: what a render left behind.
    std::vector<std::string> Outputs() const { return DirectoryEntries(outDir_); }

    ScratchDirectory scratch_;
    const fs::path dir_ = scratch_.Path();
    const fs::path outDir_ = dir_ / "out";
};

// Every bundled example renders at its song's rate, peaks at or below
// -1 dBFS, and ends where its voices do: the samples are those of a fixed
// half-second tail up to that end, and only silence follows in the longer
// render. The printed length, peak and clip count match the file written.
TEST_F(RenderTest, BundledExamplesEndWhenTheirVoicesDo) {
    struct Case {
        const char* file;
        int64_t samples;  // with --tail auto
    };
    const Case cases[] = {
        {"acid.txt", 814592},
        {"groove.txt", 897472},
        {"resonance.txt", 1024512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path pattern = fs::path(OCTOBASS_SOURCE_DIR) / "examples" / c.file;
        const fs::path out = outDir_ / "auto.wav";
        const fs::path fixed = outDir_ / "fixed.wav";
        const CommandResult result = Run({"render", pattern.string(), "-o", out.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(Run({"render", pattern.string(), "-o", fixed.string(), "--tail", "0.5"}).exitCode, 0);

        const Song song = ReadSongFile(pattern.string(), Octobass());
        const int64_t songSamples = SongTicks(song) * TickSamples(song.settings);
        const AudioReadBack audio = ReadAudio(out);
        const AudioReadBack longer = ReadAudio(fixed);
        EXPECT_EQ(audio.info.samplerate, song.settings.sampleRate);
        EXPECT_EQ(audio.info.channels, 1);
        EXPECT_EQ(audio.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(audio.info.frames, c.samples);
        EXPECT_GT(audio.info.frames, songSamples);
        ASSERT_EQ(longer.info.frames, songSamples + std::llround(kOldDefaultTail * song.settings.sampleRate));
        ASSERT_LT(audio.samples.size(), longer.samples.size());
        EXPECT_TRUE(std::equal(audio.samples.begin(), audio.samples.end(), longer.samples.begin()));
        EXPECT_TRUE(std::all_of(longer.samples.begin() + static_cast<std::ptrdiff_t>(audio.samples.size()),
                                longer.samples.end(), [](float x) { return x == 0.0f; }));
        EXPECT_TRUE(Contains(result.out, "(" + std::to_string(c.samples) + " samples)")) << result.out;

        float peak = 0;
        int64_t clipped = 0;
        for (float x : audio.samples) {
            peak = std::max(peak, std::fabs(x));
            clipped += std::fabs(x) > 1.0f;
        }
        ASSERT_GT(peak, 0.0f) << "the example is silent";
        EXPECT_LE(20 * std::log10(peak), -1.0);
        char peakText[64];
        std::snprintf(peakText, sizeof peakText, "Peak: %.2f dBFS", 20 * std::log10(peak));
        EXPECT_TRUE(Contains(result.out, peakText)) << result.out;
        EXPECT_TRUE(Contains(result.out, "Clipped: " + std::to_string(clipped) + " samples")) << result.out;
    }
}

// How a render ends: by default when the last voice is off (a block after
// its silent tail), with a fixed tail exactly then, and a warning for each
// note the fixed tail cuts; check names the notes that outlast the song.
// 22050 Hz at 120 BPM: ticks of 2756 samples, a silent tail of 220, blocks
// of 256.
TEST_F(RenderTest, EndingsWithTheirLengthsAndWarnings) {
    const std::string header = "sample-rate 22050\ntempo 120\ntracks 2\n";
    const std::string rest = ".. .. .. .. .. ... .. .. ... | .. .. .. .. .. ... .. .. ...\n";
    struct Case {
        const char* name;
        std::string rows;  // of pattern 'p', played once
        const char* tail;  // nullptr: the default
        int64_t samples;
        const char* warning;        // on stderr, or nullptr for none
        const char* outlasts;       // in check's report, or nullptr for none
        const char* settings = "";  // more header lines
    };
    constexpr int64_t kTick = 2756;
    const Case cases[] = {
        {"a silent song ends with its last tick", rest + rest, nullptr, 2 * kTick, nullptr, nullptr},
        {"a note of one tick on the last row rings for a block",
         rest + ".. .. .. .. 01 A-2 40 .. ... | .. .. .. .. .. ... .. .. ...\n", nullptr, 2 * kTick + 256,
         nullptr, nullptr},
        {"a fixed tail of 0 cuts no note that ends with the song",
         rest + ".. .. .. .. 01 A-2 40 .. ... | .. .. .. .. .. ... .. .. ...\n", "0", 2 * kTick, nullptr,
         nullptr},
        // Ends 6 ticks (16536 samples) past the song, off 220 samples later,
        // in the 66th block of the tail.
        {"a long note is rendered to its end",
         ".. .. .. .. 01 A-2 40 08 ... | .. .. .. .. .. ... .. .. ...\n" + rest, nullptr,
         2 * kTick + 66 * int64_t{256}, nullptr, "the note of track 1 at row 1 of pattern 'p', by 0.750 s"},
        {"a fixed tail that cuts it says which and by how much",
         ".. .. .. .. 01 A-2 40 08 ... | .. .. .. .. .. ... .. .. ...\n" + rest, "0.5", 2 * kTick + 11025,
         "the note of track 1 at row 1 of pattern 'p' sounds 0.250 s past the end of the file and is cut",
         "by 0.750 s"},
        {"the note of the second track is named",
         rest + ".. .. .. .. .. ... .. .. ... | .. .. .. .. 00 E-3 40 03 ...\n", "0.1", 2 * kTick + 2205,
         "the note of track 2 at row 2 of pattern 'p' sounds 0.150 s past",
         "the note of track 2 at row 2 of pattern 'p', by 0.250 s"},
        // Swung rows of 4134 and 1378 samples: the note of the short row
        // lasts four of its ticks, 5512 samples, to 4134 past the song.
        {"a swung row's note lasts in that row's ticks",
         rest + ".. .. .. .. 01 A-2 40 04 ... | .. .. .. .. .. ... .. .. ...\n", nullptr,
         2 * kTick + 18 * int64_t{256}, nullptr, "the note of track 1 at row 2 of pattern 'p', by 0.187 s",
         "swing 75\n"},
        {"and is cut by a fixed tail shorter than that",
         rest + ".. .. .. .. 01 A-2 40 04 ... | .. .. .. .. .. ... .. .. ...\n", "0.1", 2 * kTick + 2205,
         "sounds 0.087 s past the end of the file", "by 0.187 s", "swing 75\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pattern = dir_ / "ending.txt";
        WriteFile(pattern, header + c.settings + "pattern p\n" + c.rows + "order p\n");
        const fs::path out = outDir_ / "ending.wav";
        std::vector<std::string> args = {"render", pattern.string(), "-o", out.string()};
        if (c.tail != nullptr) args.insert(args.end(), {"--tail", c.tail});
        const CommandResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ReadAudio(out).info.frames, c.samples);
        if (c.warning != nullptr) {
            EXPECT_TRUE(Contains(result.err, c.warning)) << result.err;
        } else {
            EXPECT_FALSE(Contains(result.err, "warning")) << result.err;
        }
        const CommandResult checked = Run({"check", pattern.string()});
        ASSERT_EQ(checked.exitCode, 0) << checked.err;
        if (c.outlasts != nullptr) {
            EXPECT_TRUE(Contains(checked.out, "outlasts the song: ")) << checked.out;
            EXPECT_TRUE(Contains(checked.out, c.outlasts)) << checked.out;
        } else {
            EXPECT_FALSE(Contains(checked.out, "outlasts")) << checked.out;
        }
    }
}

// The clip warning comes in every format, float included, and advises the
// gain that brings the render to full scale in place of the one given: the
// same advice whatever --gain was, as long as --gain can reach it.
TEST_F(RenderTest, ClipAdviceAccountsForTheGainGiven) {
    const fs::path pattern = dir_ / "loud.txt";
    WriteFile(pattern,
              "tracks 2\npattern p\n"
              "40 60 40 40 01 A-2 FE 04 ... | 40 60 40 40 01 A-2 FE 04 ...\n"
              "order p\n");
    const fs::path reference = outDir_ / "reference.wav";
    ASSERT_EQ(Run({"render", pattern.string(), "-o", reference.string()}).exitCode, 0);
    float peak = 0;
    for (float x : ReadAudio(reference).samples) peak = std::max(peak, std::fabs(x));
    const double peakDbfs = 20 * std::log10(peak);
    ASSERT_GT(peakDbfs, 1.0) << "the fixture must clip";
    char advice[64];
    std::snprintf(advice, sizeof advice, "--gain %+.2f or --normalize avoids it",
                  std::floor(-peakDbfs * 100) / 100);
    struct Case {
        std::vector<std::string> options;
        const char* kept;  // what happens to the samples beyond full scale
        const char* advice;
    };
    const Case cases[] = {
        {{}, "kept in the float file", advice},
        {{"--format", "pcm16"}, "will be clipped in pcm16", advice},
        {{"--format", "pcm16", "--gain", "6"}, "will be clipped in pcm16", advice},
        {{"--format", "pcm24", "--gain", "100"}, "will be clipped in pcm24", advice},
        {{"--format", "double", "--gain", "-1"}, "kept in the float file", advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "float" : c.options[1] + " " + c.options.back());
        const fs::path out = outDir_ / "loud.wav";
        std::vector<std::string> args = {"render", pattern.string(), "-o", out.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CommandResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(Contains(result.err, "octobass: warning: " + out.string() + ": ")) << result.err;
        EXPECT_TRUE(Contains(result.err, c.kept)) << result.err;
        EXPECT_TRUE(Contains(result.err, c.advice)) << result.err << "\nexpected: " << c.advice;
    }
    const CommandResult normalized =
        Run({"render", pattern.string(), "-o", (outDir_ / "x.wav").string(), "--normalize"});
    ASSERT_EQ(normalized.exitCode, 0) << normalized.err;
    EXPECT_FALSE(Contains(normalized.err, "warning")) << normalized.err;
}

TEST_F(RenderTest, FileTypeAndSampleFormat) {
    const fs::path pattern = Pattern("short.txt", kShortPattern);
    struct Case {
        const char* file;
        const char* format;  // none: the default
        int expected;
    } cases[] = {
        {"a.wav", nullptr, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"b.wav", "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"c.wav", "pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"d.wav", "pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"e.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"f.flac", "pcm16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"g.flac", "pcm24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"render", pattern.string(), "-o", (outDir_ / c.file).string()};
        if (c.format != nullptr) args.insert(args.end(), {"--format", c.format});
        const CommandResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ReadAudio(outDir_ / c.file).info.format, c.expected);
        // Nothing in the file depends on when it was written (a WAV peak
        // chunk would carry the time), so a render is the same bytes again.
        EXPECT_EQ(ReadWholeFile(outDir_ / c.file).find("PEAK"), std::string::npos);
    }
}

// One note at tick 4 of an otherwise empty pattern: silence up to the tick,
// sound straight after it, and the length is ticks times tick plus the tail.
TEST_F(RenderTest, NoteSoundsWhereThePatternPutsIt) {
    const fs::path pattern = Pattern("tick4.txt",
                                     "sample-rate 22050\n"
                                     "tempo 120\n"
                                     "pattern p\n"
                                     ".. .. .. .. .. ... .. .. ...\n"
                                     ".. .. .. .. .. ... .. .. ...\n"
                                     ".. .. .. .. .. ... .. .. ...\n"
                                     ".. .. .. .. .. ... .. .. ...\n"
                                     "60 .. .. .. 01 A-3 80 01 ...\n"
                                     ".. .. .. .. .. ... .. .. ...\n"
                                     "order p\n");
    const fs::path out = outDir_ / "tick4.wav";
    const CommandResult result = Run({"render", pattern.string(), "-o", out.string(), "--tail", "0.25"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const size_t tick = 2756;  // 22050 * 60 / (120 * 4), rounded
    const AudioReadBack audio = ReadAudio(out);
    EXPECT_EQ(audio.info.samplerate, 22050);
    ASSERT_EQ(audio.samples.size(), 6 * tick + 5513);  // tail 0.25 s, rounded
    for (size_t i = 0; i < 4 * tick; ++i) ASSERT_EQ(audio.samples[i], 0.0f) << "sample " << i;
    float early = 0;
    for (size_t i = 4 * tick; i < 4 * tick + 64; ++i) early = std::max(early, std::fabs(audio.samples[i]));
    EXPECT_GT(early, 0.0f) << "no sound right after the note's tick";
}

// A bad pattern names file, line and column, and neither creates an output
// nor touches one that is already there.
// A pattern piped into "-" renders as the same file would, and its errors
// name "-" as the file.
TEST_F(RenderTest, PatternFromAPipe) {
    const fs::path pattern = Pattern("short.txt", kShortPattern);
    const fs::path fromFile = outDir_ / "file.wav";
    const fs::path fromPipe = outDir_ / "pipe.wav";
    ASSERT_EQ(Run({"render", pattern.string(), "-o", fromFile.string()}).exitCode, 0);
    auto piped = [&](const fs::path& input, const fs::path& output) {
        const std::string line = "cat '" + input.string() + "' | '" + OCTOBASS_CLI_PATH + "' render - -o '" +
                                 output.string() + "'";
        return Command("/bin/sh", {"-c", line}, dir_).Wait();
    };
    const CommandResult good = piped(pattern, fromPipe);
    ASSERT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(ReadAudio(fromPipe).samples, ReadAudio(fromFile).samples);

    const CommandResult bad = piped(Pattern("bad.txt", "tracks 1\nbpm 3\n"), outDir_ / "bad.wav");
    EXPECT_EQ(bad.exitCode, kExitPattern);
    EXPECT_EQ(bad.err.rfind("-:2:1: expected a setting", 0), 0u) << bad.err;
    EXPECT_FALSE(fs::exists(outDir_ / "bad.wav"));
}

TEST_F(RenderTest, BadPatternLeavesNoOutput) {
    struct Case {
        const char* text;
        const char* where;
    } cases[] = {
        {"pattern p\n.. .. .. .. .. H-4 .. .. ...\norder p\n", ":2:16: "},
        {"tempo fast\n", ":1:7: "},
        {"pattern p\n.. .. .. .. .. C-4 .. .. ...\norder q\n", ":3:7: "},
    };
    const fs::path kept = outDir_ / "kept.wav";
    WriteFile(kept, "an earlier render");
    for (const Case& c : cases) {
        const fs::path pattern = Pattern("bad.txt", c.text);
        for (const fs::path& out : {outDir_ / "new.wav", kept}) {
            SCOPED_TRACE(std::string(c.text) + " -> " + out.string());
            const CommandResult result = Run({"render", pattern.string(), "-o", out.string()});
            EXPECT_EQ(result.exitCode, kExitPattern);
            EXPECT_EQ(result.err.rfind(pattern.string() + c.where, 0), 0u) << result.err;
            EXPECT_EQ(Outputs(), std::vector<std::string>{"kept.wav"});
            EXPECT_EQ(ReadWholeFile(kept), "an earlier render");
        }
    }
    const CommandResult missing = Run({"render", (dir_ / "missing.txt").string(), "-o", kept.string()});
    EXPECT_EQ(missing.exitCode, kExitPattern);
    EXPECT_TRUE(Contains(missing.err, "missing.txt:")) << missing.err;
}

// A write that fails half way (here a file-size limit standing in for a
// full disk) is reported, and the earlier output survives whole.
TEST_F(RenderTest, FailedWriteKeepsTheExistingOutput) {
    const fs::path pattern = Pattern("short.txt", kShortPattern);
    const fs::path out = outDir_ / "out.wav";
    WriteFile(out, "an earlier render");
    const CommandResult result = Run({"render", pattern.string(), "-o", out.string(), "--tail", "5"}, [] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t{16} * 1024, rlim_t{16} * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(result.exitCode, kExitRenderFailure);
    EXPECT_TRUE(Contains(result.err, out.string() + ": write failed")) << result.err;
    EXPECT_EQ(ReadWholeFile(out), "an earlier render");
    EXPECT_EQ(Outputs(), std::vector<std::string>{"out.wav"});
}

// A signal during the render stops it: no file, not even the temporary one,
// and the exit code tells which signal it was.
TEST_F(RenderTest, SignalStopsTheRenderCleanly) {
    // Eight sounding tracks for thousands of ticks: far longer than the test waits.
    std::string row;
    for (int track = 0; track < 8; ++track)
        row += std::string(track ? " | " : "") + "40 40 40 40 01 A-2 80 FF ...";
    const fs::path pattern = Pattern("long.txt", "tracks 8\npattern p\n" + row + "\norder p*25000\n");
    struct Case {
        int signal;
        int exitCode;
        const char* name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = outDir_ / "long.wav";
        // The size limit only bounds the disk used should the signal miss.
        Command command(OCTOBASS_CLI_PATH, {"render", pattern.string(), "-o", out.string()}, dir_, [] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{256 << 20, 256 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        // Signal once the temporary file is open, that is while rendering.
        ASSERT_TRUE(WaitForFileOpenIn(command.Pid(), outDir_)) << "the render never started";
        kill(command.Pid(), c.signal);
        const CommandResult result = command.Wait();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_TRUE(Contains(result.err, std::string("render stopped by ") + c.name)) << result.err;
        EXPECT_TRUE(Outputs().empty());
    }
}

TEST_F(RenderTest, InfoShowsTheDescription) {
    const CommandResult result = Run({"info"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* expected : {
             "Module: ",
             "Tracks: 1 to 8",
             "0  Cutoff (column Cu): \"Cutoff frequency (0-80)\"",
             "in a pattern file: 00 to 80, empty ..",
             "byte, 0 (0x00) to 128 (0x80), empty 255 (0xFF), initial 128 (0x80), flags 2",
             "texts: 0 \"0.0%\", 64 \"50.0%\", 128 \"100.0%\"",
             "texts: 0 \"sine\", 1 \"sawtooth\", 2 \"pulse\", 3 \"triangle\", 4 \"noise\"",
             "5  Note (column Not): \"Note\"",
             "note, 1 (0x01) to 156 (0x9C), empty 0 (0x00), initial 0 (0x00), flags 4",
             "in a pattern file: C-0 to B-9, empty ...",
             "6  Volume (column Vo): \"Volume (0=0%, 80=100%, FE=~198%)\"",
             "in a pattern file: 01 to FE, empty ..",
             "7  Note lenght (column Nl): \"Length of note in ticks\"",
             "8  Slide note (column Sn): \"Slide end note\"",
             "0  Max Resonance: 0 to 1000, initial 960",
             "1  Sine Kliks: 0 to 1, initial 0",
         }) {
        EXPECT_TRUE(Contains(result.out, expected)) << "missing: " << expected << "\n" << result.out;
    }
}

// With the command in bin/ and the module in lib/ beside it, as installed,
// that module is the default, also when the command is reached by a link.
TEST_F(RenderTest, DefaultModuleIsFoundBesideTheRealExecutable) {
    const fs::path prefix = dir_ / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib");
    fs::copy_file(OCTOBASS_CLI_PATH, prefix / "bin" / "octobass");
    const fs::path built = fs::path(OCTOBASS_MODULE_PATH).parent_path();
    fs::copy_file(built / "octobass.so", prefix / "lib" / "octobass.so");
    fs::copy_file(built / "libtonekit.so", prefix / "lib" / "libtonekit.so");
    fs::create_symlink(prefix / "bin" / "octobass", dir_ / "link");

    for (const fs::path& command : {prefix / "bin" / "octobass", dir_ / "link"}) {
        const CommandResult result = Command(command, {"info"}, dir_).Wait();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(Contains(result.out, "Module: " + (prefix / "lib" / "octobass.so").string() + "\n"))
            << result.out;
    }
}

TEST_F(RenderTest, ModuleErrorsNameThePath) {
    const std::string tonekit = (fs::path(OCTOBASS_MODULE_PATH).parent_path() / "libtonekit.so").string();
    const fs::path pattern = Pattern("short.txt", kShortPattern);
    const std::string out = (outDir_ / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"info", "--module", "/nonexistent/mod.so"}, "cannot load module /nonexistent/mod.so: "},
        {{"info", "--module", tonekit}, tonekit + " is not a machine module: no entry point GetInfo"},
        {{"render", pattern.string(), "-o", out, "--module", tonekit}, "no entry point GetInfo"},
    };
    for (const Case& c : cases) {
        const CommandResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, kExitModule) << c.message;
        EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
    }
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(RenderTest, UsageErrors) {
    const fs::path pattern = Pattern("short.txt", kShortPattern);
    const std::string p = pattern.string();
    const std::string out = (outDir_ / "out.wav").string();
    const std::string flac = (outDir_ / "out.flac").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string help;
    } cases[] = {
        {{}, "no command given", "octobass --help"},
        {{"plai", p}, "unknown command 'plai'; did you mean 'play'?", "octobass --help"},
        {{"render", p}, "no output file given", "octobass render --help"},
        {{"render", "-o", out}, "no pattern file given", "octobass render --help"},
        {{"render", p, p, "-o", out}, "more than one pattern file", "octobass render --help"},
        {{"render", p, "-o", out, "--loud"}, "unknown option '--loud'", "octobass render --help"},
        {{"render", p, "-o"}, "option '-o' needs a value", "octobass render --help"},
        {{"render", p, "-o", out, "--format", "pcm12"},
         "--format takes float, double, pcm8, pcm16, pcm24, pcm32, vorbis, opus or mp3, not 'pcm12'",
         "octobass render --help"},
        {{"render", p, "-o", flac, "--format=float"},
         "FLAC holds pcm8, pcm16 or pcm24 samples, not float",
         "octobass render --help"},
        {{"render", p, "-o", out, "--tail", "-1"},
         "--tail takes auto or seconds from 0 to 3600",
         "octobass render --help"},
        {{"render", p, "-o", out, "--accent", "100"},
         "--accent is for MIDI files, and " + p + " is a pattern file",
         "octobass render --help"},
        {{"render", p, "-o", out, "--tail", "2s"}, "not '2s'", "octobass render --help"},
        {{"info", "extra"}, "unexpected argument 'extra'", "octobass info --help"},
        {{"info", "--help=yes"}, "takes no value", "octobass info --help"},
    };
    for (const Case& c : cases) {
        const CommandResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, kExitUsage) << c.message;
        EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
        EXPECT_TRUE(Contains(result.err, "Try '" + c.help + "'.")) << result.err;
    }
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(RenderTest, HelpForTheCommandAndEachSubcommand) {
    const std::vector<std::string> helps[] = {
        {"--help"}, {"-h"}, {"render", "--help"}, {"render", "-h"}, {"info", "--help"}};
    for (const auto& args : helps) {
        const CommandResult result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << args.back();
        for (const char* part : {"Usage:", "Exit codes", "Examples:", "octobass "}) {
            EXPECT_TRUE(Contains(result.out, part)) << part << " missing in\n" << result.out;
        }
    }
}

}  // namespace
