// Every command that writes a file, against every kind of thing -o may name:
// a new name, a regular file, links (also dangling and looping), a FIFO with
// a reader, a character device, standard output as "-" and as /dev/stdout,
// a directory and the input itself; then the same writers under a file-size
// limit and with a reader that went away, with the signals' default
// dispositions. Standard output checked for every command; inputs told
// apart by their bytes; output names checked against the kind written; Ogg
// renders the same bytes every time; names in messages escaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitRenderFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPatternError = 3;
constexpr int kExitModuleError = 4;

// Half a second of one note at 48 kHz (the rate Opus takes).
constexpr const char* kPattern =
    "sample-rate 48000\n"
    "pattern p\n"
    "40 40 40 40 01 A-3 60 02 ...\n"
    ".. .. .. .. .. ... .. .. ...\n"
    "40 40 40 40 01 C-3 60 02 ...\n"
    ".. .. .. .. .. ... .. .. ...\n"
    "order p p p\n";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// --- The writers ----------------------------------------------------------

// What a writer reads.
enum class Input { kPattern, kMidi, kNone };

struct Writer {
    const char* name;
    const char* fileName;  // a name of the kind of file it writes
    const char* magic;     // what such files start with
    Input input;
    bool namedByOutdir;  // writes DIR/fileName, no -o: never a stream
    // The command line that writes `output` from `input`.
    std::function<std::vector<std::string>(const fs::path& input, const std::string& output)> args;
};

std::vector<Writer> Writers(const fs::path& stemsDir) {
    // A set written into DIR: one song, its pattern song-000000.txt.
    const auto generateSet = [](const fs::path&, const std::string& out) {
        return std::vector<std::string>{"generate", "--bars", "1", "--outdir",
                                        fs::path(out).parent_path().string()};
    };
    return {
        {"render", "song.wav", "RIFF", Input::kPattern, false,
         [](const fs::path& in, const std::string& out) {
             return std::vector<std::string>{"render", in.string(), "-o", out};
         }},
        {"stems", "song.wav", "RIFF", Input::kPattern, false,
         [stemsDir](const fs::path& in, const std::string& out) {
             return std::vector<std::string>{"render", in.string(), "--stems", stemsDir.string(), "-o", out};
         }},
        // A batch writes DIR/song.EXT for song.txt.
        {"batch", "song.wav", "RIFF", Input::kPattern, true,
         [](const fs::path& in, const std::string& out) {
             return std::vector<std::string>{
                 "render", in.string(), "--outdir", fs::path(out).parent_path().string(), "--ext", "wav"};
         }},
        {"import", "song.txt", "# Imported", Input::kMidi, false,
         [](const fs::path& in, const std::string& out) {
             return std::vector<std::string>{"import", in.string(), "-o", out};
         }},
        {"export", "song.mid", "MThd", Input::kPattern, false,
         [](const fs::path& in, const std::string& out) {
             return std::vector<std::string>{"export", in.string(), "-o", out};
         }},
        {"plot", "song.png", "\x89PNG", Input::kPattern, false,
         [](const fs::path& in, const std::string& out) {
             return std::vector<std::string>{"plot",    in.string(), "-o",       out,
                                             "--width", "64",        "--height", "32"};
         }},
        {"generate", "song.txt", "# Made by", Input::kNone, false,
         [](const fs::path&, const std::string& out) {
             return std::vector<std::string>{"generate", "--bars", "1", "-o", out};
         }},
        {"generate set", "song-000000.txt", "# Made by", Input::kNone, true, generateSet},
    };
}

enum class Kind {
    kNewName,
    kRegularFile,
    kSymlink,
    kDanglingSymlink,
    kSymlinkLoop,
    kFifo,
    kCharacterDevice,
    kDash,
    kDevStdout,
    kDirectory,
    kInputItself,
};

struct KindCase {
    Kind kind;
    const char* name;
    int exitCode;
    const char* message;  // in stderr, for a refusal
};

const KindCase kKinds[] = {
    {Kind::kNewName, "new name", 0, nullptr},
    {Kind::kRegularFile, "regular file", 0, nullptr},
    {Kind::kSymlink, "symlink", 0, nullptr},
    {Kind::kDanglingSymlink, "dangling symlink", 0, nullptr},
    {Kind::kSymlinkLoop, "symlink loop", kExitRenderFailure, "symbolic links form a loop"},
    {Kind::kFifo, "FIFO with a reader", 0, nullptr},
    {Kind::kCharacterDevice, "character device", 0, nullptr},
    {Kind::kDash, "-", 0, nullptr},
    {Kind::kDevStdout, "/dev/stdout into a pipe", 0, nullptr},
    {Kind::kDirectory, "directory", kExitRenderFailure, "is a directory"},
    {Kind::kInputItself, "the input itself", kExitRenderFailure, "is also the input"},
};

constexpr const char* kOldContents = "an earlier file";
// The null device's numbers: a node made with them discards what it gets.
const dev_t kNullDevice = makedev(1, 3);

// Names beginning with a dot in a directory: temporary files left behind.
std::vector<std::string> HiddenEntries(const fs::path& directory) {
    std::vector<std::string> hidden;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') hidden.push_back(name);
    }
    return hidden;
}

// Reads a FIFO to its end in a thread, as `cat FIFO > FILE` would; the
// destructor unblocks the reader should the writer never open the FIFO.
class FifoReader {
public:
    explicit FifoReader(fs::path fifo)
        : fifo_(std::move(fifo)), thread_([this] {
              const int fd = open(fifo_.c_str(), O_RDONLY);
              opened_ = true;
              if (fd < 0) return;
              char buffer[65536];
              for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
                  bytes_.append(buffer, static_cast<size_t>(got));
              close(fd);
          }) {}
    ~FifoReader() { Finish(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    const std::string& Finish() {
        while (!opened_) {
            const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    fs::path fifo_;
    std::atomic<bool> opened_{false};
    std::string bytes_;
    std::thread thread_;
};

class WritersOutputTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(inputs_);
        std::ofstream(pattern_) << kPattern;
        fs::copy_file(fs::path(OCTOBASS_SOURCE_DIR) / "examples" / "walking-bass.mid", midi_);
    }

    const fs::path& InputOf(const Writer& writer) const {
        return writer.input == Input::kMidi ? midi_ : pattern_;
    }

    ScratchDirectory scratch_;
    const fs::path inputs_ = scratch_.Path() / "inputs";
    const fs::path pattern_ = inputs_ / "song.txt";
    const fs::path midi_ = inputs_ / "song.mid";
    const fs::path stems_ = scratch_.Path() / "stems";
};

// --- Every writer, every kind of output -------------------------------------

TEST_F(WritersOutputTest, EveryWriterMeetsEveryKindOfOutput) {
    int caseNumber = 0;
    std::string noDevice;  // why no device node could be made
    for (const Writer& writer : Writers(stems_)) {
        for (const KindCase& kind : kKinds) {
            SCOPED_TRACE(std::string(writer.name) + " into " + kind.name);
            const bool stream = kind.kind == Kind::kDash || kind.kind == Kind::kDevStdout;
            if (writer.namedByOutdir && stream) continue;  // a batch names its own files
            if (writer.input == Input::kNone && kind.kind == Kind::kInputItself) continue;
            const fs::path dir = scratch_.Path() / ("case" + std::to_string(++caseNumber));
            const fs::path elsewhere = dir / "elsewhere";
            fs::create_directories(elsewhere);
            const fs::path path = dir / writer.fileName;
            const fs::path target = elsewhere / ("target" + path.extension().string());
            fs::path input = InputOf(writer);
            std::string output = path.string();
            std::unique_ptr<FifoReader> reader;
            switch (kind.kind) {
                case Kind::kNewName:
                    break;
                case Kind::kRegularFile:
                    std::ofstream(path) << kOldContents;
                    break;
                case Kind::kSymlink:
                    std::ofstream(target) << kOldContents;
                    fs::create_symlink("elsewhere/" + target.filename().string(), path);
                    break;
                case Kind::kDanglingSymlink:
                    fs::create_symlink("elsewhere/" + target.filename().string(), path);
                    break;
                case Kind::kSymlinkLoop:
                    fs::create_symlink("loop", path);
                    fs::create_symlink(path.filename(), dir / "loop");
                    break;
                case Kind::kFifo:
                    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
                    reader = std::make_unique<FifoReader>(path);
                    break;
                case Kind::kCharacterDevice:
                    // Without the right to make one, this row alone is left out.
                    if (mknod(path.c_str(), S_IFCHR | 0666, kNullDevice) != 0) {
                        noDevice = std::strerror(errno);
                        continue;
                    }
                    break;
                case Kind::kDash:
                    output = "-";
                    break;
                case Kind::kDevStdout:
                    output = "/dev/stdout";
                    break;
                case Kind::kDirectory:
                    fs::create_directory(path);
                    break;
                case Kind::kInputItself:
                    // The input under the output's name (so the name is one
                    // the writer takes), given as both.
                    fs::copy_file(input, path);
                    input = path;
                    break;
            }
            const std::string before = kind.kind == Kind::kInputItself ? ReadWholeFile(path) : "";
            const CliResult result = RunCli(writer.args(input, output));
            EXPECT_EQ(result.exitCode, kind.exitCode) << result.err;
            if (kind.message != nullptr) {
                EXPECT_TRUE(Contains(result.err, kind.message)) << result.err;
            }
            const std::string magic = writer.magic;

            struct stat status {};
            const bool exists = lstat(path.c_str(), &status) == 0;
            switch (kind.kind) {
                case Kind::kNewName:
                case Kind::kRegularFile:
                    EXPECT_TRUE(exists && S_ISREG(status.st_mode));
                    EXPECT_TRUE(StartsWith(ReadWholeFile(path), magic));
                    break;
                case Kind::kSymlink:
                case Kind::kDanglingSymlink:
                    EXPECT_TRUE(exists && S_ISLNK(status.st_mode)) << "the link was replaced";
                    EXPECT_EQ(fs::read_symlink(path), "elsewhere/" + target.filename().string());
                    EXPECT_TRUE(StartsWith(ReadWholeFile(target), magic));
                    break;
                case Kind::kSymlinkLoop:
                    EXPECT_TRUE(exists && S_ISLNK(status.st_mode));
                    EXPECT_EQ(fs::read_symlink(path), "loop");
                    break;
                case Kind::kFifo:
                    EXPECT_TRUE(StartsWith(reader->Finish(), magic)) << "the reader got no file";
                    EXPECT_TRUE(exists && S_ISFIFO(status.st_mode)) << "the FIFO was replaced";
                    break;
                case Kind::kCharacterDevice:
                    EXPECT_TRUE(exists && S_ISCHR(status.st_mode)) << "the device was replaced";
                    EXPECT_EQ(status.st_rdev, kNullDevice);
                    break;
                case Kind::kDash:
                case Kind::kDevStdout:
                    EXPECT_TRUE(StartsWith(result.out, magic)) << result.out.substr(0, 64);
                    EXPECT_FALSE(Contains(result.out, "Wrote ")) << "a report in the data";
                    EXPECT_FALSE(exists);
                    break;
                case Kind::kDirectory:
                    EXPECT_TRUE(exists && S_ISDIR(status.st_mode));
                    EXPECT_TRUE(DirectoryEntries(path).empty());
                    break;
                case Kind::kInputItself:
                    EXPECT_EQ(ReadWholeFile(path), before) << "the input was overwritten";
                    break;
            }
            EXPECT_TRUE(HiddenEntries(dir).empty()) << HiddenEntries(dir).front();
            EXPECT_TRUE(HiddenEntries(elsewhere).empty()) << HiddenEntries(elsewhere).front();
        }
    }
    if (!noDevice.empty())
        GTEST_SKIP() << "character device rows left out: mknod: " << noDevice << " (needs root)";
}

// A file-size limit (ulimit -f) meets every writer as a write error: a
// message, exit 1, the old file (or no file) where it was, nothing hidden
// left behind; a stream into a limited file fails the same way.
TEST_F(WritersOutputTest, FileSizeLimitIsAWriteErrorForEveryWriter) {
    // Room for no file any writer makes; a limit in bytes, as setrlimit takes it.
    const auto limit = [] {
        const rlimit tiny{64, 64};
        setrlimit(RLIMIT_FSIZE, &tiny);
    };
    int caseNumber = 0;
    for (const Writer& writer : Writers(stems_)) {
        for (const char* kind : {"new name", "regular file", "symlink", "- into a file"}) {
            SCOPED_TRACE(std::string(writer.name) + " into " + kind);
            const bool stream = std::string(kind) == "- into a file";
            if (writer.namedByOutdir && stream) continue;
            const fs::path dir = scratch_.Path() / ("limited" + std::to_string(++caseNumber));
            fs::create_directory(dir);
            const fs::path path = dir / writer.fileName;
            const fs::path target = dir / ("target" + path.extension().string());
            if (std::string(kind) == "regular file") std::ofstream(path) << kOldContents;
            if (std::string(kind) == "symlink") {
                std::ofstream(target) << kOldContents;
                fs::create_symlink(target.filename(), path);
            }
            std::function<void()> setup = limit;
            if (stream) {
                setup = [&] {
                    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
                    close(fd);
                    limit();
                };
            }
            const CliResult result =
                RunCli(writer.args(InputOf(writer), stream ? "-" : path.string()), {.childSetup = setup});
            EXPECT_EQ(result.exitCode, kExitRenderFailure) << result.err;
            EXPECT_TRUE(Contains(result.err, std::strerror(EFBIG))) << result.err;
            if (std::string(kind) == "new name") {
                EXPECT_FALSE(fs::exists(path));
            }
            if (std::string(kind) == "regular file") {
                EXPECT_EQ(ReadWholeFile(path), kOldContents);
            }
            if (std::string(kind) == "symlink") {
                EXPECT_TRUE(fs::is_symlink(path));
                EXPECT_EQ(ReadWholeFile(target), kOldContents);
            }
            EXPECT_TRUE(HiddenEntries(dir).empty()) << HiddenEntries(dir).front();
        }
    }
}

// A reader that went away (a closed pipe) is a write error with a message
// and exit 1, never a silent death by SIGPIPE: for the file itself on "-"
// or /dev/stdout, and for a batch, whose reports are what goes there.
TEST_F(WritersOutputTest, ClosedReaderIsAWriteErrorForEveryWriter) {
    for (const Writer& writer : Writers(stems_)) {
        for (const char* output : {"-", "/dev/stdout"}) {
            SCOPED_TRACE(std::string(writer.name) + " into " + output);
            const fs::path dir = scratch_.Path() / (std::string(writer.name) + "-closed");
            fs::create_directories(dir);
            const std::string out = writer.namedByOutdir ? (dir / writer.fileName).string() : output;
            const CliResult result = RunCli(writer.args(InputOf(writer), out), {.stdoutClosed = true});
            EXPECT_EQ(result.exitCode, kExitRenderFailure) << result.err;
            EXPECT_TRUE(Contains(result.err, std::strerror(EPIPE))) << result.err;
            EXPECT_TRUE(HiddenEntries(dir).empty());
        }
    }
}

// --- Standard output of every command -----------------------------------------

TEST_F(WritersOutputTest, FailedStandardOutputFailsEveryCommand) {
    const std::string midi = midi_.string();
    const std::string pattern = pattern_.string();
    const std::string out = (scratch_.Path() / "out").string();
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"--version"},
        {"render", "--help"},
        {"info"},
        {"check", pattern},
        {"render", pattern, "-o", out + ".wav"},
        {"render", pattern, "--stems", (scratch_.Path() / "stems").string()},
        {"import", midi, "-o", out + ".txt"},
        {"export", pattern, "-o", out + ".mid"},
        {"plot", pattern, "-o", out + ".png", "--width", "64", "--height", "32"},
        {"render", pattern, "-o", "-"},
        {"export", pattern, "-o", "-"},
        {"generate", "--bars", "1"},
        {"generate", "--bars", "1", "--outdir", (scratch_.Path() / "set").string()},
    };
    for (const auto& args : commands) {
        for (const bool full : {true, false}) {
            SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : "") +
                         (full ? " > full device" : " | closed pipe"));
            // A device that is always full, as a node of our own.
            const fs::path device = scratch_.Path() / "full";
            if (full && !fs::exists(device) && mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
                GTEST_SKIP() << "mknod: " << std::strerror(errno) << " (needs root)";
            const auto intoFullDevice = [&] {
                const int fd = open(device.c_str(), O_WRONLY);
                if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
                close(fd);
            };
            const CliResult result =
                full ? RunCli(args, {.childSetup = intoFullDevice}) : RunCli(args, {.stdoutClosed = true});
            EXPECT_EQ(result.exitCode, kExitRenderFailure) << result.err;
            EXPECT_TRUE(Contains(result.err, full ? std::strerror(ENOSPC) : std::strerror(EPIPE)))
                << result.err;
        }
    }
}

// --- Inputs by content ---------------------------------------------------------

TEST_F(WritersOutputTest, InputsAreToldApartByTheirBytes) {
    const fs::path dir = scratch_.Path() / "detect";
    fs::create_directory(dir);
    // Real audio files of each kind, written by the command itself.
    for (const char* extension : {".wav", ".flac", ".ogg", ".aiff"}) {
        const CliResult made =
            RunCli({"render", pattern_.string(), "-o", (dir / ("audio" + std::string(extension))).string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    std::ofstream(dir / "id3.txt") << "ID3\x04" << std::string(64, '\0');
    fs::copy_file(midi_, dir / "midi-named.txt");
    fs::copy_file(pattern_, dir / "pattern-named.mid");
    const CliResult reference = RunCli({"render", midi_.string(), "-o", "-"});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;

    struct Case {
        std::vector<std::string> args;
        std::string input;  // for standard input; empty: none
        int exitCode;
        const char* message;  // in stderr; null: the render of the MIDI file on stdout
    } cases[] = {
        {{"render", "-", "-o", "-"}, midi_.string(), 0, nullptr},
        {{"render", (dir / "midi-named.txt").string(), "-o", "-"}, "", 0, nullptr},
        {{"render", (dir / "pattern-named.mid").string(), "-o", "-"},
         "",
         kExitPatternError,
         "not a MIDI file"},
        {{"check", (dir / "audio.wav").string()},
         "",
         kExitPatternError,
         "this is an audio file (WAV), not a pattern"},
        {{"check", (dir / "audio.flac").string()}, "", kExitPatternError, "(FLAC), not a pattern"},
        {{"check", (dir / "audio.ogg").string()}, "", kExitPatternError, "(Ogg), not a pattern"},
        {{"check", (dir / "audio.aiff").string()}, "", kExitPatternError, "(AIFF), not a pattern"},
        {{"render", "-", "-o", "-"}, (dir / "id3.txt").string(), kExitPatternError, "(MP3), not a pattern"},
        {{"export", (dir / "audio.wav").string(), "-o", "-"}, "", kExitPatternError, "not a pattern"},
        {{"import", (dir / "audio.wav").string(), "-o", "-"},
         "",
         kExitPatternError,
         "this is an audio file (WAV), not a MIDI file"},
        {{"import", pattern_.string(), "-o", "-"}, "", kExitPatternError, "not a MIDI file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1] + " < " + c.input);
        const auto fromInput = [&] {
            if (c.input.empty()) return;
            const int fd = open(c.input.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(126);
            close(fd);
        };
        const CliResult result = RunCli(c.args, {.childSetup = fromInput});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.message != nullptr)
            EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
        else
            EXPECT_EQ(result.out, reference.out) << "not the render of the MIDI file";
    }
}

// --- Output kinds by name --------------------------------------------------------

TEST_F(WritersOutputTest, OutputNameMustSayWhatIsWritten) {
    const fs::path dir = scratch_.Path() / "named";
    fs::create_directory(dir);
    const std::string pattern = pattern_.string(), midi = midi_.string();
    const auto out = [&](const char* name) { return (dir / name).string(); };
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;  // in stderr for a refusal
    } cases[] = {
        {{"export", pattern, "-o", out("acid.wav")},
         kExitUsage,
         "MIDI files are named .mid, .midi or .smf, not .wav"},
        {{"export", pattern, "-o", out("acid")}, kExitUsage, "not without an extension"},
        {{"import", midi, "-o", out("bass.wav")},
         kExitUsage,
         "pattern files are named .txt or no extension, not .wav"},
        {{"import", midi, "-o", out("bass.mid")}, kExitUsage, "not .mid"},
        {{"plot", pattern, "-o", out("p.jpg")}, kExitUsage, "PNG picture files are named .png, not .jpg"},
        {{"generate", "-o", out("line.wav")},
         kExitUsage,
         "pattern files are named .txt or no extension, not .wav"},
        {{"generate", "-o", out("line.mid")}, kExitUsage, "not .mid"},
        {{"export", pattern, "-o", out("a.MID")}, 0, nullptr},
        {{"export", pattern, "-o", out("a.smf")}, 0, nullptr},
        {{"export", pattern, "-o", out("a.midi")}, 0, nullptr},
        {{"import", midi, "-o", out("bass")}, 0, nullptr},
        {{"import", midi, "-o", out("bass.TXT")}, 0, nullptr},
        {{"plot", pattern, "-o", out("p.PNG"), "--width", "64", "--height", "32"}, 0, nullptr},
        {{"generate", "-o", out("line"), "--bars", "1"}, 0, nullptr},
        {{"generate", "-o", out("line.TXT"), "--bars", "1"}, 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::string output = *(std::find(c.args.begin(), c.args.end(), "-o") + 1);
        SCOPED_TRACE(c.args.front() + " -o " + output);
        const CliResult result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
            EXPECT_FALSE(fs::exists(output)) << "written although refused";
        }
    }
}

// --- Ogg renders --------------------------------------------------------------

// The serial number of an Ogg stream comes from the song, so two renders of
// one song are the same bytes (a file and a stream alike) and still decode;
// another song gets another serial.
TEST_F(WritersOutputTest, OggRendersAreTheSameBytesEveryTime) {
    const fs::path dir = scratch_.Path() / "ogg";
    fs::create_directory(dir);
    const fs::path other = inputs_ / "other.txt";
    std::string otherPattern = kPattern;
    otherPattern.replace(otherPattern.find("A-3"), 3, "B-3");
    std::ofstream(other) << otherPattern;
    for (const char* extension : {".ogg", ".opus"}) {
        SCOPED_TRACE(extension);
        const auto render = [&](const fs::path& pattern, const std::string& name) {
            const fs::path path = dir / (name + extension);
            const CliResult result = RunCli({"render", pattern.string(), "-o", path.string()});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            return ReadWholeFile(path);
        };
        const std::string first = render(pattern_, "first");
        ASSERT_TRUE(StartsWith(first, "OggS"));
        EXPECT_TRUE(render(pattern_, "second") == first) << "two renders differ";
        // A FIFO named for the container: the same bytes as the file.
        const fs::path fifo = dir / (std::string("stream") + extension);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        FifoReader reader(fifo);
        const CliResult streamed = RunCli({"render", pattern_.string(), "-o", fifo.string()});
        EXPECT_EQ(streamed.exitCode, 0) << streamed.err;
        EXPECT_TRUE(reader.Finish() == first) << "a stream differs from the file";
        const std::string another = render(other, "other");
        EXPECT_NE(another.substr(14, 4), first.substr(14, 4)) << "two songs, one serial number";
        // libsndfile checks every page's checksum as it decodes.
        const AudioReadBack audio = ReadAudio(dir / (std::string("first") + extension));
        EXPECT_EQ(audio.info.frames, ReadAudio(dir / (std::string("second") + extension)).info.frames);
        EXPECT_GT(audio.samples.size(), 20000u);
    }
}

// --- Names in messages ----------------------------------------------------------

// A name is shown quoted and escaped where it holds anything but the plain
// characters of file names, so that it cannot forge a line of its own or
// send control bytes to the terminal; plain names are shown as they are.
TEST_F(WritersOutputTest, NamesInMessagesAreQuotedAndEscaped) {
    const fs::path dir = scratch_.Path() / "names";
    fs::create_directory(dir);
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain-name_1.wav", "plain-name_1.wav"},
        {"with space.wav", "'with space.wav'"},
        {"new\nline.wav", "'new\\nline.wav'"},
        {"bell\x07tab\t.wav", "'bell\\x07tab\\t.wav'"},
        {"bad\xff\xfeutf8.wav", "'bad\\xFF\\xFEutf8.wav'"},
        {"quote'back\\.wav", "'quote\\'back\\\\.wav'"},
        {"caf\xc3\xa9.wav", "caf\xc3\xa9.wav"},
        {"escape\x1b[31m.wav", "'escape\\x1B[31m.wav'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const CliResult wrote = RunCli({"render", pattern_.string(), "-o", (dir / c.name).string()});
        EXPECT_EQ(wrote.exitCode, 0) << wrote.err;
        const std::string expected = c.shown.front() == '\'' ? "'" + dir.string() + "/" + c.shown.substr(1)
                                                             : dir.string() + "/" + c.shown;
        EXPECT_TRUE(Contains(wrote.out, "Wrote " + expected + ": WAV")) << wrote.out;
        // An input that cannot be read: the name in an error message.
        const CliResult failed = RunCli({"check", (dir / ("missing-" + c.name)).string()});
        EXPECT_EQ(failed.exitCode, kExitPatternError);
        EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
        EXPECT_EQ(failed.err.find('\x1b'), std::string::npos) << failed.err;
    }
}

// A name given to any command with a line of its own in it: modules,
// patterns, MIDI files, outputs and directories. Every message shows the
// name escaped, so no line of the command's output begins where the name's
// second line does.
TEST_F(WritersOutputTest, NewlineInANameCannotForgeAMessageLine) {
    const fs::path dir = scratch_.Path() / "forged";
    fs::create_directory(dir);
    const std::string forged = "\nforged";
    const auto in = [&](const std::string& name) { return (dir / name).string(); };
    // A library that is no machine module, under a forging name.
    fs::copy_file(fs::path(OCTOBASS_MODULE_PATH).parent_path() / "libtonekit.so",
                  in("tonekit" + forged + ".so"));
    std::ofstream(in("bad" + forged + ".txt")) << "tempo fast\n";
    std::ofstream(in("file")) << kOldContents;  // no directory can be made under it
    const std::string pattern = pattern_.string();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;  // where the name shows, escaped
    } cases[] = {
        {{"info", "--module", in("missing" + forged + ".so")}, kExitModuleError, "cannot load module '"},
        {{"info", "--module", in("tonekit" + forged + ".so")}, kExitModuleError, "is not a machine module"},
        {{"render", pattern, "-o", in("out.wav"), "--module", in("missing" + forged + ".so")},
         kExitModuleError,
         "cannot load module '"},
        {{"check", in("missing" + forged + ".txt")}, kExitPatternError, "cannot open file"},
        {{"render", in("bad" + forged + ".txt"), "-o", in("out.wav")}, kExitPatternError, ":1:7: "},
        {{"import", in("missing" + forged + ".mid"), "-o", in("out.txt")},
         kExitPatternError,
         "cannot open file"},
        {{"render", pattern, "-o", in("out.wav" + forged)}, kExitUsage, "cannot write '.wav\\nforged' files"},
        {{"render", pattern, "--outdir", in("file/set" + forged)}, kExitRenderFailure, "output directory"},
        {{"render", pattern, "--stems", in("file/stems" + forged)}, kExitRenderFailure, "stems directory"},
        {{"generate", "--outdir", in("file/set" + forged)}, kExitRenderFailure, "output directory"},
        // Not a name, but typed all the same.
        {{"render", pattern, "-o", in("out.wav"), "--gain", "loud" + forged},
         kExitUsage,
         "--gain takes decibels"},
        {{"generate", "--bars", "1", "--outdir", in("set" + forged)},
         0,
         "Wrote 1 song and manifest.sha256 in '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const CliResult result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const std::string& shown = c.exitCode == 0 ? result.out : result.err;
        EXPECT_TRUE(Contains(shown, c.message)) << shown;
        EXPECT_TRUE(Contains(shown, "\\nforged")) << "the name is not shown escaped: " << shown;
        for (const std::string* text : {&result.out, &result.err}) {
            EXPECT_FALSE(StartsWith(*text, "forged") || Contains(*text, "\nforged")) << *text;
        }
    }
}

}  // namespace
