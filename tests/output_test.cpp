// Where octobass render writes and what it writes there: links kept, streams
// (standard output, FIFOs, devices) written in place with whole headers, a
// file-size limit met with the signal's default disposition, a killed render
// that leaves nothing; containers by extension; the same integers in every
// container; gain, normalization, dither and the clip warning. Everything is
// read back with libsndfile (and sox, as a player reading a pipe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "player_support.h"
#include "process_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitRenderFailure = 1;
constexpr int kExitUsage = 2;

// One sawtooth note at 48 kHz (Opus takes no other rate of ours), below
// full scale.
constexpr const char* kQuietPattern =
    "sample-rate 48000\n"
    "pattern p\n"
    "40 40 40 40 01 A-3 30 04 ...\n"
    ".. .. .. .. .. ... .. .. ...\n"
    "order p\n";

// Four full-volume sawtooths in unison: about +16 dBFS.
constexpr const char* kLoudPattern =
    "sample-rate 48000\n"
    "tracks 4\n"
    "pattern p\n"
    "40 40 40 40 01 A-3 80 04 ... | 40 40 40 40 01 A-3 80 04 ... | 40 40 40 40 01 A-3 80 04 ... | "
    "40 40 40 40 01 A-3 80 04 ...\n"
    "order p\n";

using Outcome = CliResult;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Integers as libsndfile decodes them, left-justified in 32 bits.
std::vector<int32_t> ReadInts(const fs::path& path, SF_INFO* infoOut = nullptr) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<int32_t> samples(static_cast<size_t>(info.frames));
    EXPECT_EQ(sf_read_int(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    if (infoOut != nullptr) *infoOut = info;
    return samples;
}

// What our writer must store for a full-scale float: rounded to nearest,
// halves away from zero, clipped, left-justified.
int32_t ExpectedInteger(float value, int bits) {
    const double steps = std::ldexp(1.0, bits - 1);
    const double rounded = std::clamp(std::round(static_cast<double>(value) * steps), -steps, steps - 1);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(rounded)) << (32 - bits));
}

// Every sample of a file, read to its end: a FLAC stream's header does not
// count them.
std::vector<float> ReadToEnd(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<float> samples;
    float block[4096];
    for (sf_count_t got; (got = sf_read_float(file, block, 4096)) > 0;)
        samples.insert(samples.end(), block, block + got);
    sf_close(file);
    return samples;
}

float PeakOf(const std::vector<float>& samples) {
    float peak = 0;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

class OutputTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(outDir_);
        std::ofstream(quiet_) << kQuietPattern;
        std::ofstream(loud_) << kLoudPattern;
    }

    Outcome Run(const std::vector<std::string>& args, const std::function<void()>& childSetup = {}) {
        return RunCli(args, {.childSetup = childSetup});
    }
    // A shell command line, with the command as $OCTOBASS.
    Outcome Shell(const std::string& line, const std::function<void()>& childSetup = {}) {
        setenv("OCTOBASS", OCTOBASS_CLI_PATH, 1);
        return RunCli({"-c", line}, {.executable = "/bin/sh", .childSetup = childSetup});
    }
    // The float render of a pattern into a regular file: what streams and
    // other encodings are compared with.
    AudioReadBack Reference(const fs::path& pattern, const std::vector<std::string>& extra = {}) {
        const fs::path out = scratch_.Path() / ("reference-" + pattern.stem().string() + ".wav");
        std::vector<std::string> args{"render", pattern.string(), "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        AudioReadBack audio = ReadAudio(out);
        fs::remove(out);
        return audio;
    }

    ScratchDirectory scratch_;
    const fs::path outDir_ = scratch_.Path() / "out";
    const fs::path quiet_ = scratch_.Path() / "quiet.txt";
    const fs::path loud_ = scratch_.Path() / "loud.txt";
};

// --- Where the bytes go -------------------------------------------------------

// A link is followed and the file it names replaced beside it; the link stays.
TEST_F(OutputTest, SymbolicLinkKeepsTheLinkAndReplacesItsTarget) {
    const fs::path real = scratch_.Path() / "real";
    fs::create_directory(real);
    struct Case {
        const char* link;
        fs::path linkTo;  // as written in the link
        fs::path target;  // the file that must receive the render
        bool targetExists;
    } cases[] = {
        {"relative.wav", "../real/a.wav", real / "a.wav", true},
        {"absolute.wav", real / "b.wav", real / "b.wav", true},
        {"dangling.wav", real / "c.wav", real / "c.wav", false},
        {"chain.wav", "relative.wav", real / "a.wav", true},
    };
    const AudioReadBack reference = Reference(quiet_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        if (c.targetExists && !fs::exists(c.target)) std::ofstream(c.target) << "an earlier render";
        const fs::path link = outDir_ / c.link;
        if (!fs::is_symlink(link)) fs::create_symlink(c.linkTo, link);
        const Outcome outcome = Run({"render", quiet_.string(), "-o", link.string()});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), c.linkTo);
        EXPECT_EQ(ReadAudio(c.target).samples, reference.samples);
    }
    for (const fs::path& directory : {outDir_, real}) {
        for (const std::string& name : DirectoryEntries(directory))
            EXPECT_NE(name[0], '.') << "temporary file left in " << directory << ": " << name;
    }
}

// "-o -": the WAV header carries the final sizes although it goes out first,
// so libsndfile reading the pipe, and sox, get every sample; the report goes
// to stderr, away from the audio.
TEST_F(OutputTest, StandardOutputStreamsAWholeFile) {
    for (const char* format : {"float", "pcm16"}) {
        SCOPED_TRACE(format);
        const AudioReadBack reference = Reference(quiet_, {"--format", format});
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const fs::path errPath = scratch_.Path() / "err.log";
        const pid_t pid = fork();
        if (pid == 0) {
            close(ends[0]);
            if (dup2(ends[1], STDOUT_FILENO) < 0 || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
            execl(OCTOBASS_CLI_PATH, OCTOBASS_CLI_PATH, "render", quiet_.c_str(), "-o", "-", "--format",
                  format, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        SF_INFO info{};
        SNDFILE* file = sf_open_fd(ends[0], SFM_READ, &info, SF_TRUE);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        EXPECT_EQ(info.frames, reference.info.frames) << "the header's sizes";
        std::vector<float> samples(static_cast<size_t>(reference.info.frames) + 1);
        samples.resize(static_cast<size_t>(
            sf_read_float(file, samples.data(), static_cast<sf_count_t>(samples.size()))));
        sf_close(file);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(errPath);
        EXPECT_EQ(samples, reference.samples);
        EXPECT_TRUE(Contains(ReadWholeFile(errPath), "Wrote -: WAV, " + std::string(format)))
            << ReadWholeFile(errPath);
    }

    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const fs::path decoded = outDir_ / "from-sox.wav";
    const Outcome sox = Shell("\"$OCTOBASS\" render '" + quiet_.string() +
                              "' -o - | sox -D -t wav - -t wav -e float '" + decoded.string() + "'");
    ASSERT_EQ(sox.exitCode, 0) << sox.err;
    // sox works in 32-bit integers: the samples come back all but exact.
    const std::vector<float> expected = Reference(quiet_).samples;
    const std::vector<float> played = ReadAudio(decoded).samples;
    ASSERT_EQ(played.size(), expected.size()) << "sox stopped short of the end";
    for (size_t i = 0; i < played.size(); ++i) ASSERT_NEAR(played[i], expected[i], 1e-6) << i;
}

// A FIFO is written into, not replaced; FLAC streams as well as WAV.
TEST_F(OutputTest, FifoIsStreamedIntoNotReplaced) {
    for (const char* name : {"fifo.wav", "fifo.flac"}) {
        SCOPED_TRACE(name);
        const fs::path fifo = outDir_ / name;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // The reader keeps what came through, as `cat FIFO > FILE` would.
        const fs::path copy = scratch_.Path() / ("copy-" + std::string(name));
        std::thread reader([&] {
            const std::string bytes = ReadWholeFile(fifo);
            std::ofstream(copy, std::ios::binary) << bytes;
        });
        const Outcome outcome = Run({"render", quiet_.string(), "-o", fifo.string()});
        reader.join();
        const std::vector<float> got = ReadToEnd(copy);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        struct stat status;
        ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was replaced";
        const bool flac = fifo.extension() == ".flac";
        const AudioReadBack reference = Reference(
            quiet_, flac ? std::vector<std::string>{"--format", "pcm24"} : std::vector<std::string>{});
        EXPECT_EQ(got, reference.samples);
    }
    EXPECT_EQ(DirectoryEntries(outDir_), (std::vector<std::string>{"fifo.flac", "fifo.wav"}));
}

// A character device is written in place, never renamed over (as root a
// rename would replace the device node itself). The node is our own, made
// beside the test's files with the null device's numbers.
TEST_F(OutputTest, CharacterDeviceIsWrittenInPlace) {
    const fs::path device = outDir_ / "null.wav";
    const dev_t null = makedev(1, 3);
    if (mknod(device.c_str(), S_IFCHR | 0666, null) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno) << " (needs root)";
    struct stat before, after;
    ASSERT_EQ(lstat(device.c_str(), &before), 0);
    const Outcome outcome = Run({"render", quiet_.string(), "-o", device.string()});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_EQ(lstat(device.c_str(), &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, null);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(OutputTest, DirectoryIsAnError) {
    fs::create_symlink(outDir_, scratch_.Path() / "dirlink");
    for (const fs::path& out : {outDir_, fs::path(outDir_.string() + "/"), scratch_.Path() / "dirlink"}) {
        SCOPED_TRACE(out);
        const Outcome outcome = Run({"render", quiet_.string(), "-o", out.string()});
        EXPECT_EQ(outcome.exitCode, kExitRenderFailure);
        EXPECT_TRUE(Contains(outcome.err, out.string() + ": is a directory")) << outcome.err;
    }
    EXPECT_TRUE(DirectoryEntries(outDir_).empty());
}

// A user's shell leaves SIGXFSZ at its default, which kills the process:
// the command must turn the limit into a write error, clean up and exit 1,
// into a file as into a stream.
TEST_F(OutputTest, FileSizeLimitIsAWriteErrorWithTheDefaultDisposition) {
    const fs::path out = outDir_ / "out.wav";
    const fs::path streamed = scratch_.Path() / "streamed.wav";
    const std::string render = "exec \"$OCTOBASS\" render '" + quiet_.string() + "' ";
    for (const std::string& line :
         {render + "-o '" + out.string() + "'", render + "-o - >'" + streamed.string() + "'"}) {
        SCOPED_TRACE(line);
        std::ofstream(out) << "an earlier render";
        // 4 blocks of 512 bytes: the header fits, the audio does not.
        const Outcome outcome = Shell("ulimit -f 4; " + line, [] { signal(SIGXFSZ, SIG_DFL); });
        EXPECT_EQ(outcome.exitCode, kExitRenderFailure) << outcome.err;
        EXPECT_TRUE(Contains(outcome.err, std::strerror(EFBIG))) << outcome.err;
        EXPECT_EQ(ReadWholeFile(out), "an earlier render");
        EXPECT_EQ(DirectoryEntries(outDir_), std::vector<std::string>{"out.wav"});
    }
}

// Even SIGKILL, which no handler sees, leaves no temporary file: it has no
// name until the render is complete.
TEST_F(OutputTest, KilledRenderLeavesNothingBehind) {
    std::string row;
    for (int track = 0; track < 8; ++track)
        row += std::string(track ? " | " : "") + "40 40 40 40 01 A-2 80 FF ...";
    const fs::path pattern = scratch_.Path() / "long.txt";
    std::ofstream(pattern) << "tracks 8\npattern p\n" + row + "\norder p*25000\n";
    const fs::path out = outDir_ / "long.wav";
    std::ofstream(out) << "an earlier render";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};  // bounds the disk should the kill miss
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        execl(OCTOBASS_CLI_PATH, OCTOBASS_CLI_PATH, "render", pattern.c_str(), "-o", out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(WaitForFileOpenIn(pid, outDir_)) << "the render never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(DirectoryEntries(outDir_), std::vector<std::string>{"long.wav"})
        << "a named file while writing";
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(DirectoryEntries(outDir_), std::vector<std::string>{"long.wav"});
    EXPECT_EQ(ReadWholeFile(out), "an earlier render");
}

// --- Containers by name -------------------------------------------------------

bool LibsndfileWrites(int format) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = format;
    return sf_format_check(&info) != 0;
}

TEST_F(OutputTest, ContainerFollowsTheExtension) {
    struct Case {
        const char* file;
        const char* format;  // none: the container's default
        int expected;
    } cases[] = {
        {"a.wav", nullptr, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"b.WAV", "pcm8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"c.wav", "pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"d.wav", "double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"e.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"f.flac", "pcm8", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8},
        {"g.aiff", "pcm16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"h.au", "pcm24", SF_FORMAT_AU | SF_FORMAT_PCM_24},
        {"i.caf", nullptr, SF_FORMAT_CAF | SF_FORMAT_FLOAT},
        {"j.w64", nullptr, SF_FORMAT_W64 | SF_FORMAT_FLOAT},
        {"k.ogg", nullptr, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"l.ogg", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"m.opus", nullptr, SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"n.mp3", nullptr, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"noextension", nullptr, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    };
    const int64_t frames = Reference(quiet_).info.frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (!LibsndfileWrites(c.expected)) continue;  // built without that codec
        std::vector<std::string> args = {"render", quiet_.string(), "-o", (outDir_ / c.file).string()};
        if (c.format != nullptr) args.insert(args.end(), {"--format", c.format});
        const Outcome outcome = Run(args);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        const AudioReadBack audio = ReadAudio(outDir_ / c.file);
        EXPECT_EQ(audio.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.expected);
        EXPECT_EQ(audio.info.frames, frames);
        EXPECT_GT(PeakOf(audio.samples), 0.1f);
    }
}

// An extension libsndfile cannot write, or an encoding the container does
// not hold, is refused before anything is written, naming what would do.
TEST_F(OutputTest, UnwritableChoicesAreRefused) {
    struct Case {
        std::vector<std::string> options;
        const char* file;
        std::vector<std::string> mentions;
    } cases[] = {
        {{}, "a.xyz", {"cannot write .xyz files; the installed libsndfile writes ", ".flac", ".ogg", ".wav"}},
        {{"--format", "pcm16"}, "b.ogg", {"OGG holds vorbis or opus samples, not pcm16"}},
        {{"--format", "vorbis"}, "c.opus", {"OGG holds opus samples, not vorbis"}},
        {{"--format", "opus"}, "d.wav", {"WAV holds ", " samples, not opus"}},
        {{"--format", "pcm24", "--dither"}, "e.wav", {"--dither is for pcm8 and pcm16 output, not pcm24"}},
        {{"--dither"}, "f.wav", {"--dither is for pcm8 and pcm16 output, not float"}},
        {{"--gain", "loud"}, "g.wav", {"--gain takes decibels from -100 to 100, not 'loud'"}},
        {{"--gain", "101"}, "h.wav", {"not '101'"}},
        {{"--normalize=1"}, "i.wav", {"--normalize takes a peak from -100 to 0 dBFS, not '1'"}},
        {{"--normalize", "--gain", "3"}, "j.wav", {"--gain and --normalize set the level twice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"render", quiet_.string(), "-o", (outDir_ / c.file).string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.exitCode, kExitUsage);
        for (const std::string& mention : c.mentions)
            EXPECT_TRUE(Contains(outcome.err, mention)) << outcome.err;
    }
    EXPECT_TRUE(DirectoryEntries(outDir_).empty());
}

// --- The same integers everywhere ----------------------------------------------

// Every container holds, for each sample, the float rounded to nearest and
// clipped: WAV and FLAC (whose libsndfile writers used to floor and round
// differently) and AIFF agree sample for sample. The bundled groove example
// is the one where 44% of the samples once differed.
TEST_F(OutputTest, EveryContainerHoldsTheSameIntegers) {
    const fs::path groove = fs::path(OCTOBASS_SOURCE_DIR) / "examples" / "groove.txt";
    const AudioReadBack reference = Reference(groove);
    for (const int bits : {16, 24}) {
        const std::string format = "pcm" + std::to_string(bits);
        std::vector<int32_t> expected(reference.samples.size());
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = ExpectedInteger(reference.samples[i], bits);
        for (const char* extension : {".wav", ".flac", ".aiff"}) {
            SCOPED_TRACE(format + extension);
            const fs::path out = outDir_ / ("groove-" + format + extension);
            const Outcome outcome = Run({"render", groove.string(), "-o", out.string(), "--format", format});
            ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
            const std::vector<int32_t> got = ReadInts(out);
            ASSERT_EQ(got.size(), expected.size());
            size_t differing = 0;
            for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
            EXPECT_EQ(differing, 0u) << "of " << got.size();
        }
    }
}

// Dither: the same in WAV and FLAC, the same on every run, one step at most
// from the undithered integers, and not nothing.
TEST_F(OutputTest, DitherIsReproducibleAndOneStepAtMost) {
    const auto render = [&](const std::string& name, bool dither) {
        std::vector<std::string> args = {"render",   quiet_.string(), "-o", (outDir_ / name).string(),
                                         "--format", "pcm16"};
        if (dither) args.push_back("--dither");
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        return ReadInts(outDir_ / name);
    };
    const std::vector<int32_t> plain = render("plain.wav", false);
    const std::vector<int32_t> dithered = render("dithered.wav", true);
    EXPECT_EQ(render("dithered.flac", true), dithered);
    EXPECT_EQ(render("again.wav", true), dithered);
    EXPECT_EQ(ReadWholeFile(outDir_ / "again.wav"), ReadWholeFile(outDir_ / "dithered.wav"));
    ASSERT_EQ(dithered.size(), plain.size());
    size_t changed = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        const int64_t steps = (int64_t{dithered[i]} - plain[i]) / 65536;
        ASSERT_LE(std::abs(steps), 1) << "sample " << i;
        changed += steps != 0;
    }
    EXPECT_GT(changed, plain.size() / 4);
}

// --- Levels -----------------------------------------------------------------

// --gain scales the machine's samples once, in double, before the float is
// stored; without it the samples are the machine's own (checked by the
// reference being the plain render).
TEST_F(OutputTest, GainScalesEverySample) {
    const AudioReadBack reference = Reference(quiet_);
    const fs::path out = outDir_ / "quieter.wav";
    const Outcome outcome = Run({"render", quiet_.string(), "-o", out.string(), "--gain", "-6"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_TRUE(Contains(outcome.out, "Gain: -6.00 dB\n")) << outcome.out;
    const std::vector<float> got = ReadAudio(out).samples;
    ASSERT_EQ(got.size(), reference.samples.size());
    const double gain = std::pow(10.0, -6.0 / 20);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<float>(static_cast<double>(reference.samples[i]) * gain)) << i;
}

TEST_F(OutputTest, NormalizeSetsThePeak) {
    struct Case {
        std::vector<std::string> options;
        const char* file;
        double peakDbfs;
    } cases[] = {
        {{"--normalize"}, "a.wav", -1},
        {{"--normalize=-3"}, "b.wav", -3},
        {{"--normalize", "-6", "--tail", "0.5"}, "c.wav", -6},
        {{"--normalize", "0", "--format", "pcm16"}, "d.wav", 0},
        {{"--normalize"}, "loud.flac", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path& pattern = std::string(c.file).rfind("loud", 0) == 0 ? loud_ : quiet_;
        std::vector<std::string> args = {"render", pattern.string(), "-o", (outDir_ / c.file).string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome outcome = Run(args);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_TRUE(Contains(outcome.out, "Clipped: 0 samples")) << outcome.out;
        EXPECT_FALSE(Contains(outcome.err, "warning")) << outcome.err;
        const double peak = 20 * std::log10(PeakOf(ReadAudio(outDir_ / c.file).samples));
        EXPECT_NEAR(peak, c.peakDbfs, 0.001);
    }
}

// An integer render that will clip is warned about with the sample count
// and peak, before the audio is written: the warning comes even when the
// first write of audio fails. Float keeps the levels and is warned about
// once written; a gain that brings the peak below full scale is not.
TEST_F(OutputTest, ClipWarningComesBeforeWriting) {
    const fs::path out = outDir_ / "loud.wav";
    const Outcome clipped = Run({"render", loud_.string(), "-o", out.string(), "--format", "pcm16"});
    ASSERT_EQ(clipped.exitCode, 0) << clipped.err;
    const std::string::size_type at = clipped.err.find("octobass: warning: " + out.string() + ": ");
    ASSERT_NE(at, std::string::npos) << clipped.err;
    const AudioReadBack floats = Reference(loud_);
    int64_t beyond = 0;
    for (float x : floats.samples) beyond += std::fabs(x) > 1.0f;
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "%lld samples beyond full scale (peak %+.2f dBFS) will be clipped in pcm16",
                  static_cast<long long>(beyond), 20 * std::log10(PeakOf(floats.samples)));
    EXPECT_TRUE(Contains(clipped.err, expected)) << clipped.err << "\nexpected: " << expected;
    const std::vector<int32_t> written = ReadInts(out);
    EXPECT_EQ(*std::max_element(written.begin(), written.end()), 32767 * 65536);

    const Outcome failed = Run({"render", loud_.string(), "-o", out.string(), "--format", "pcm16"}, [] {
        signal(SIGXFSZ, SIG_IGN);
        // Room for the header, none for the audio.
        const rlimit headerOnly{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &headerOnly);
    });
    EXPECT_EQ(failed.exitCode, kExitRenderFailure);
    EXPECT_TRUE(Contains(failed.err, expected)) << failed.err;

    const Outcome floatFile = Run({"render", loud_.string(), "-o", out.string(), "--format", "float"});
    EXPECT_EQ(floatFile.exitCode, 0) << floatFile.err;
    std::snprintf(expected, sizeof expected,
                  "%lld samples beyond full scale (peak %+.2f dBFS) kept in the float file",
                  static_cast<long long>(beyond), 20 * std::log10(PeakOf(floats.samples)));
    EXPECT_TRUE(Contains(floatFile.err, expected)) << floatFile.err << "\nexpected: " << expected;

    const Outcome quiet =
        Run({"render", loud_.string(), "-o", out.string(), "--format", "pcm16", "--gain", "-20"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_FALSE(Contains(quiet.err, "warning")) << quiet.err;
}

}  // namespace
