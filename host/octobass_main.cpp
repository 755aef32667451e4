// The octobass command: renders pattern files through the machine module into
// audio files, and shows the module's description as a host presents it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/audio_file.h"
#include "host/machine_host.h"
#include "host/module_loader.h"
#include "host/pattern_reader.h"
#include "host/player.h"
#include "host/song.h"

namespace {

// Exit codes, listed in the help text and in docs/octobass-command.md.
constexpr int kExitSuccess = 0;
// Besides failed renders, main also returns this for any std::exception that none of its earlier
// catch clauses names.
constexpr int kExitRenderFailure = 1;  // rendering or writing the audio file failed
constexpr int kExitUsage = 2;
constexpr int kExitPatternError = 3;
constexpr int kExitModuleError = 4;
constexpr int kExitSignalBase = 128;  // plus the signal number: 130 SIGINT, 143 SIGTERM

// Used when render is given no --tail; it is passed to SongSamples and RenderSong as the time
// after the last tick.
constexpr double kDefaultTailSeconds = 0.5;
// Progress appears only once a render has taken this long, and then refreshes
// at most this often.
constexpr auto kProgressDelay = std::chrono::seconds(2);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Printed unchanged with fputs when the command is --help, -h or help; the exit codes it lists
// match the constants above.
constexpr const char* kMainHelp = R"(octobass: plays pattern files through the Octobass machine module.

Usage:
  octobass render PATTERN -o OUT [--format FORMAT] [--tail SECONDS] [--module PATH]
  octobass info [--module PATH]
  octobass COMMAND --help
  octobass --help

Commands:
  render   play a pattern file through the module and write an audio file
  info     show the module's description: parameters, ranges, value texts

Exit codes:
  0    success
  1    rendering or writing the audio file failed (no output written)
  2    usage error
  3    pattern file error (no output written)
  4    the module cannot be loaded or does not fit this host
  129  stopped by SIGHUP (terminal closed); no output written
  130  interrupted by SIGINT (Ctrl-C); no output written
  143  stopped by SIGTERM; no output written

Examples:
  octobass render examples/acid.txt -o acid.wav
  octobass info
)";

// Printed by render's -h or --help, which is checked once the arguments parse and before the
// pattern and output are required, so help succeeds without them.
constexpr const char* kRenderHelp = R"(Usage: octobass render PATTERN -o OUT [options]

Plays the pattern file PATTERN through the machine module and writes mono
audio to OUT: a WAV file, or FLAC when OUT ends in .flac. OUT appears only
once the render is complete; an existing OUT is replaced only by a render
that succeeds. Prints the length, the peak level in dBFS and the number of
clipped samples (beyond full scale).

Options:
  -o, --output OUT     audio file to write (required)
  --format FORMAT      sample format: float (32-bit float, the WAV default),
                       pcm16 or pcm24 (24-bit, the FLAC default); FLAC holds
                       pcm16 and pcm24 only
  --tail SECONDS       time rendered after the last tick so notes can ring
                       out, 0 to 3600 (default 0.5)
  --module PATH        machine module to load (default: ../lib/octobass.so
                       beside the executable, else the module of the build)
  -h, --help           show this help

Progress is shown on stderr when it is a terminal and the render takes more
than two seconds. Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the render
cleanly: no output is written and the exit code is 130, 143 or 129.

Exit codes: 0 success, 1 render or file error, 2 usage error, 3 pattern file
error, 4 module error, 129/130/143 stopped by a signal.

Examples:
  octobass render examples/acid.txt -o acid.wav
  octobass render examples/groove.txt -o groove.wav --format pcm16 --tail 2
  octobass render examples/resonance.txt -o resonance.flac
)";

// Printed by info's -h or --help, which is checked before the module is loaded, so help works even
// when no module can be found.
constexpr const char* kInfoHelp = R"(Usage: octobass info [--module PATH]

Loads the machine module and shows its description as a host presents it:
names, track range, each track parameter's label, help text, kind, range,
empty and initial values with the module's texts for sample values, and the
attributes with their ranges and initial values.

Options:
  --module PATH        machine module to load (default: ../lib/octobass.so
                       beside the executable, else the module of the build)
  -h, --help           show this help

Exit codes: 0 success, 2 usage error, 4 module error.

Examples:
  octobass info
  octobass info --module build/lib/octobass.so
)";

// A command line that cannot be acted on; carries the help to point at.
class UsageError : public std::runtime_error {
public:
    // The command is used twice by main, once as the message prefix and once in "Try '...
    // --help'", so each subcommand's usage errors point at its own help.
    UsageError(const std::string& message, std::string command)
        : std::runtime_error(message), command(std::move(command)) {}
    std::string command;  // "octobass" or "octobass render" and so on
};

// Options and positional arguments of one subcommand, parsed against the
// options it knows: each with or without a value.
struct ParsedArguments {
    // Each occurrence assigns over the previous one, so a repeated option keeps only its last
    // value.
    std::map<std::string, std::string> values;  // by long name; flags map to ""
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// ParseArguments matches long names exactly against the text after "--", and short names against
// the single character after one dash.
struct OptionSpec {
    std::string longName;  // without the leading dashes
    // findShort skips entries whose shortName is 0, so such options can be reached only by their
    // long name.
    char shortName;        // 0 for none
    bool takesValue;
};

// Sorts each argument, left to right in one pass, into positional or option, throwing UsageError
// with the command for an unknown option, a value given to a flag, or a missing value. For
// example, "--tail=2" gives tail "2", "-ofile.wav" gives output "file.wav", and "-o file.wav"
// takes the next argument as the value.
ParsedArguments ParseArguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& optionTable,
                               const std::string& command) {
    ParsedArguments parsed;
    auto findLong = [&](std::string_view name) -> const OptionSpec* {
        for (const OptionSpec& option : optionTable)
            if (option.longName == name) return &option;
        return nullptr;
    };
    auto findShort = [&](char name) -> const OptionSpec* {
        for (const OptionSpec& option : optionTable)
            if (option.shortName != 0 && option.shortName == name) return &option;
        return nullptr;
    };
    // Once a lone "--" is seen, every remaining argument is positional, even one that starts with
    // a dash.
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as positional, never as options.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionSpec* option = nullptr;
        std::optional<std::string> inlineValue;
        // For "--format=pcm16", equals is 8, so substr(2, 6) yields the name "format" and the text
        // after '=' becomes the value "pcm16"; without '=', the whole rest is the name.
        if (arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            option = findLong(
                std::string_view(arg).substr(2, equals == std::string::npos ? arg.npos : equals - 2));
            if (equals != std::string::npos) inlineValue = arg.substr(equals + 1);
        } else if (arg.size() >= 2) {
            option = findShort(arg[1]);
            if (arg.size() > 2) inlineValue = arg.substr(2);
        }
        if (option == nullptr) throw UsageError("unknown option '" + arg + "'", command);
        if (!option->takesValue) {
            if (inlineValue) throw UsageError("option '" + arg + "' takes no value", command);
            parsed.values[option->longName] = "";
            continue;
        }
        if (!inlineValue) {
            // A value-taking option given as the last argument has nothing left to take.
            if (i + 1 == args.size()) throw UsageError("option '" + arg + "' needs a value", command);
            // The next argument becomes the value even if it begins with a dash, so "-o --tail"
            // names an output file "--tail".
            inlineValue = args[++i];
        }
        parsed.values[option->longName] = *inlineValue;
    }
    return parsed;
}

// Accepts only text that stod consumes whole and that lies between 0 and kMaxTailSeconds. "2s"
// stops after one character, and "nan" fails the range test because comparisons with NaN are
// false; both become a UsageError.
double ParseTail(const std::string& text, const std::string& command) {
    size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(seconds >= 0 && seconds <= kMaxTailSeconds)) {
        throw UsageError("--tail takes seconds from 0 to " +
                             std::to_string(static_cast<int>(kMaxTailSeconds)) + ", not '" + text + "'",
                         command);
    }
    return seconds;
}

// Signals that stop a render. The handler only raises the flag the player
// polls between blocks; the render loop does the cleaning up.
std::atomic<bool> gStopRequested{false};
// Holds the number of the last stop signal received; it is read only after the render reports
// stopping, to choose the message and exit code.
volatile std::sig_atomic_t gStopSignal = 0;

// The number is stored before the flag is raised, so the render, which stops on the flag, finds
// the number already set when it reports.
void OnStopSignal(int signal) {
    gStopSignal = signal;
    gStopRequested.store(true);
}

// Installs the stop handlers for its lifetime, then restores the old ones.
// A closed terminal (SIGHUP) stops the render as cleanly as Ctrl-C does.
class StopSignals {
public:
    // Exactly these three are installed, restored and named by Name.
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

    StopSignals() {
        // Value-initialised, so sa_flags is zero; sigemptyset blocks no additional signals while
        // the handler runs.
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        // Each previous action is saved in old_ at the same index, for the destructor to put back.
        for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &old_[i]);
    }
    ~StopSignals() {
        // Once the scope ends, each of the three signals regains whatever action it had before the
        // render.
        for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    }
    // A copy would restore the saved actions a second time when it was destroyed.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Any signal other than SIGTERM or SIGHUP is named SIGINT.
    static const char* Name(int signal) {
        return signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT";
    }

private:
    struct sigaction old_[std::size(kSignals)] {};
};

// A percentage on stderr, shown only on a terminal and only once the render
// has run long enough for the wait to be noticed.
class Progress {
public:
    // isatty is checked once, at construction, and start_ is also taken then, so the two-second
    // delay counts from when Progress is made, just before rendering.
    Progress(int64_t totalSamples, int32_t sampleRate)
        : total_(totalSamples), sampleRate_(sampleRate), enabled_(isatty(STDERR_FILENO) == 1) {}
    // Clearing in the destructor also wipes the line when an exception leaves the render.
    ~Progress() { Clear(); }

    // For example, at 44100 Hz with a total of 220500 and 66150 done after more than two seconds,
    // it prints "rendering:  30% (1.5 of 5.0 s)".
    void Update(int64_t done) {
        if (!enabled_ || total_ <= 0) return;
        const auto now = Clock::now();
        if (now - start_ < kProgressDelay || now - lastShown_ < kProgressInterval) return;
        lastShown_ = now;
        // The leading \r returns to the start of the line, so each update overwrites the previous
        // one.
        std::fprintf(stderr, "\rrendering: %3d%% (%.1f of %.1f s)", static_cast<int>(done * 100 / total_),
                     static_cast<double>(done) / sampleRate_, static_cast<double>(total_) / sampleRate_);
        shown_ = true;
    }
    void Clear() {
        // \033[K erases from the cursor to the end of the line, so no partial percentage is left
        // before the results print.
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    int64_t total_;
    int32_t sampleRate_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    // This starts at the clock's epoch, so the interval test never holds back the first update
    // after the delay.
    Clock::time_point lastShown_{};
};

// The key is present only when --module was given, and it always carries a value because the
// option takes one.
std::string ModulePath(const ParsedArguments& args) {
    return args.Has("module") ? args.values.at("module") : DefaultModulePath();
}

// Only exact negative infinity gets the silence text; any other value prints to two decimals, such
// as "-6.02 dBFS".
std::string FormatDecibels(double dbfs) {
    if (dbfs == -std::numeric_limits<double>::infinity()) return "-inf dBFS (silence)";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", dbfs);
    return text;
}

// Checks the whole command line first, so usage errors exit 2 before the pattern is read or the
// module is loaded; then it reads, loads, checks the size and renders block by block into the
// writer.
int RunRender(const std::vector<std::string>& argList) {
    const std::string command = "octobass render";
    const ParsedArguments args = ParseArguments(argList,
                                                {{"output", 'o', true},
                                                 {"format", 0, true},
                                                 {"tail", 0, true},
                                                 {"module", 0, true},
                                                 {"help", 'h', false}},
                                                command);
    if (args.Has("help")) {
        std::fputs(kRenderHelp, stdout);
        return kExitSuccess;
    }
    // Exactly one pattern file is required, with distinct messages for none and for several.
    if (args.positional.size() != 1) {
        throw UsageError(
            args.positional.empty() ? "no pattern file given" : "more than one pattern file given", command);
    }
    if (!args.Has("output") || args.values.at("output").empty())
        throw UsageError("no output file given (-o OUT)", command);
    const std::string patternPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
    // The file type follows OUT's name and decides both the default format and which formats are
    // allowed.
    const FileType fileType = FileTypeForPath(outputPath);
    SampleFormat format = DefaultSampleFormat(fileType);
    if (args.Has("format")) {
        const std::optional<SampleFormat> parsed = ParseSampleFormat(args.values.at("format"));
        if (!parsed) {
            throw UsageError("--format takes pcm16, pcm24 or float, not '" + args.values.at("format") + "'",
                             command);
        }
        format = *parsed;
    }
    // An explicit --format is checked against the file type here, so float with a .flac output is
    // a usage error, not a render failure.
    if (!FileTypeHolds(fileType, format)) {
        throw UsageError(std::string("FLAC holds pcm16 or pcm24 samples, not ") + SampleFormatName(format),
                         command);
    }
    const double tailSeconds =
        args.Has("tail") ? ParseTail(args.values.at("tail"), command) : kDefaultTailSeconds;

    // Failures from reading the song or loading the module arise outside the try below, so they
    // reach main's handlers.
    const Song song = ReadSongFile(patternPath);
    const MachineModule module(ModulePath(args));

    const SongSettings& settings = song.settings;
    const int64_t totalSamples = SongSamples(song, tailSeconds);
    // Checked before the writer exists, so a song too long for the chosen file type leaves nothing
    // written by this render.
    if (totalSamples > MaxFrames(fileType, format)) {
        std::fprintf(stderr,
                     "octobass: %s: %lld samples are more than a %s file of %s samples holds (%lld); "
                     "write FLAC, a smaller format or a shorter song\n",
                     outputPath.c_str(), static_cast<long long>(totalSamples), FileTypeName(fileType),
                     SampleFormatName(format), static_cast<long long>(MaxFrames(fileType, format)));
        return kExitRenderFailure;
    }
    try {
        // Caught from before the temporary file exists until it is renamed or
        // removed, so no signal can leave it behind.
        const StopSignals signals;
        AudioFileWriter writer(outputPath, settings.sampleRate, format);
        Progress progress(totalSamples, settings.sampleRate);
        // The lambda runs once per rendered block of count samples; progress uses the writer's
        // frame count, so it shows what has been written.
        const RenderResult result = RenderSong(
            module, song, tailSeconds,
            [&](const float* samples, int32_t count) {
                writer.Write(samples, count);
                progress.Update(writer.Frames());
            },
            &gStopRequested);
        // Cleared before any message, so the progress line does not run into the text that
        // follows.
        progress.Clear();
        if (result.stopped) {
            // Discarding drops the unfinished output, so an existing OUT stays as it was.
            writer.Discard();
            const int signal = gStopSignal;
            std::fprintf(stderr, "octobass: %s: render stopped by %s, no output written\n",
                         outputPath.c_str(), StopSignals::Name(signal));
            // For example, SIGTERM (15) gives 143.
            return kExitSignalBase + signal;
        }
        // Committed only after a render that was not stopped, matching the help's promise that OUT
        // appears only once complete.
        writer.Commit();
        std::printf("Wrote %s: %s, %s, %d Hz, mono\n", outputPath.c_str(), FileTypeName(fileType),
                    SampleFormatName(format), settings.sampleRate);
        std::printf("Length: %.3f s (%lld samples)\n",
                    static_cast<double>(writer.Frames()) / settings.sampleRate,
                    static_cast<long long>(writer.Frames()));
        std::printf("Peak: %s\n", FormatDecibels(writer.PeakDbfs()).c_str());
        std::printf("Clipped: %lld samples\n", static_cast<long long>(writer.ClippedSamples()));
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", patternPath.c_str(), error.what());
    } catch (const AudioFileError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    // Reached only from the two catch clauses above; both a play error and a file error give exit
    // 1.
    return kExitRenderFailure;
}

// Note bytes as a host names them: octave in the high nibble, semitone 1 (C)
// to 12 (B) in the low one.
std::string NoteName(int32_t value) {
    static constexpr const char* kSemitones[] = {"C-", "C#", "D-", "D#", "E-", "F-",
                                                 "F#", "G-", "G#", "A-", "A#", "B-"};
    // For example, 0x41 gives octave 4 and semitone 1, "C-4", and 0x4C gives "B-4". A low nibble
    // of 0 or 13 to 15, an octave above 9, or a negative value is "not a note".
    const int32_t octave = value >> 4;
    const int32_t semitone = value & 0xF;
    if (value < 0 || octave > 9 || semitone < 1 || semitone > 12) return "not a note";
    return kSemitones[semitone - 1] + std::to_string(octave);
}

std::string ValueWithHex(int32_t value) {
    char text[32];
    // Only the low byte goes into the hex part, so -1 prints as "-1 (0xFF)".
    std::snprintf(text, sizeof text, "%d (0x%02X)", value, static_cast<unsigned>(value) & 0xFFu);
    return text;
}

// Values to show texts for: all of a short range, else lowest, middle, highest.
std::vector<int32_t> SampleValues(const ParameterDescriptor& p) {
    constexpr int32_t kShowAllUpTo = 8;
    std::vector<int32_t> values;
    // The range width and midpoint are computed in int64 so that wide ranges cannot overflow. For
    // example, 0 to 7 yields all eight values, 0 to 128 yields 0, 64 and 128, and a range whose
    // highest is below its lowest yields none.
    if (static_cast<int64_t>(p.highest) - p.lowest < kShowAllUpTo) {
        for (int32_t v = p.lowest; v <= p.highest; ++v) values.push_back(v);
    } else {
        values = {p.lowest, static_cast<int32_t>((static_cast<int64_t>(p.lowest) + p.highest) / 2),
                  p.highest};
    }
    return values;
}

void PrintParameter(int32_t index, const ParameterDescriptor& p, MachineBase& machine) {
    constexpr int32_t kNoteKind = 0;
    constexpr int32_t kByteKind = 2;
    // Only kinds 0 and 2 have names; any other kind is shown by its number.
    const std::string kind = p.valueKind == kNoteKind   ? "note"
                             : p.valueKind == kByteKind ? "byte"
                                                        : "kind " + std::to_string(p.valueKind);
    std::printf("  %d  %s: %s\n", index, p.label, p.helpText);
    std::printf("      %s, %s to %s, empty %s, initial %s, flags %d\n", kind.c_str(),
                ValueWithHex(p.lowest).c_str(), ValueWithHex(p.highest).c_str(),
                ValueWithHex(p.emptyValue).c_str(), ValueWithHex(p.initialValue).c_str(), p.flagBits);
    if (p.valueKind == kNoteKind) {
        std::printf("      notes: %s to %s\n", NoteName(p.lowest).c_str(), NoteName(p.highest).c_str());
    }
    std::string texts;
    for (int32_t value : SampleValues(p)) {
        // The text may sit in a buffer the next call overwrites: copy it now.
        const char* text = machine.ValueText(index, value);
        // A null text means the machine gives none for that value, and the value is left out of
        // the list.
        if (text == nullptr) continue;
        texts += (texts.empty() ? "" : ", ") + std::to_string(value) + " \"" + text + "\"";
    }
    std::printf("      texts: %s\n", texts.empty() ? "none" : texts.c_str());
}

int RunInfo(const std::vector<std::string>& argList) {
    const std::string command = "octobass info";
    const ParsedArguments args =
        ParseArguments(argList, {{"module", 0, true}, {"help", 'h', false}}, command);
    if (args.Has("help")) {
        std::fputs(kInfoHelp, stdout);
        return kExitSuccess;
    }
    // info takes no positional arguments, only --module and --help.
    if (!args.positional.empty())
        throw UsageError("unexpected argument '" + args.positional.front() + "'", command);
    const MachineModule module(ModulePath(args));
    const MachineDescription& d = module.Description();
    // Value texts come from a machine, which is readied as for playing.
    const SongSettings settings;
    TimingInfo timing{settings.beatsPerMinute, settings.ticksPerBeat, settings.sampleRate,
                      static_cast<int32_t>(TickSamples(settings))};
    MachineHost host(settings.blockSize);
    MachinePtr machine;
    try {
        // A PlayError from starting the machine is reported as a module error, exit 4, because
        // info has no pattern to blame.
        machine = StartMachine(module, timing, host);
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitModuleError;
    }

    std::printf("Module: %s\n", module.Path().c_str());
    std::printf("Name: %s (short: %s), by %s\n", d.fullName, d.briefName, d.creatorName);
    std::printf("Machine kind %d, interface version %d, flags %d\n", d.machineKind, d.interfaceVersion,
                d.machineFlags);
    std::printf("Tracks: %d to %d\n", d.lowestTrackCount, d.highestTrackCount);
    std::printf("Global parameters: %d\n", d.globalParameterCount);
    std::printf("\nTrack parameters (%d):\n", d.trackParameterCount);
    // The index passed to ValueText is the track parameter's position in parameterList.
    for (int32_t i = 0; i < d.trackParameterCount; ++i) PrintParameter(i, *d.parameterList[i], *machine);
    std::printf("\nAttributes (%d):\n", d.attributeCount);
    for (int32_t i = 0; i < d.attributeCount; ++i) {
        const AttributeDescriptor& a = *d.attributeList[i];
        std::printf("  %d  %s: %d to %d, initial %d\n", i, a.label, a.lowest, a.highest, a.initialValue);
    }
    return kExitSuccess;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("no command given", "octobass");
    const std::string& command = args.front();
    // Everything after the command word is handed to the subcommand's own parser.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kMainHelp, stdout);
        return kExitSuccess;
    }
    if (command == "render") return RunRender(rest);
    if (command == "info") return RunInfo(rest);
    throw UsageError("unknown command '" + command + "'", "octobass");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // argv[0], the program name, is skipped.
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", error.command.c_str(), error.what(),
                     error.command.c_str());
        // The specific handlers come before std::exception, so the last one catches only what none
        // of them names.
        return kExitUsage;
    } catch (const PatternError& error) {
        // Already reads "file:line:column: message".
        std::fprintf(stderr, "%s\n", error.what());
        return kExitPatternError;
    } catch (const ModuleError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitModuleError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitRenderFailure;
    }
}
