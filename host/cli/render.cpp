// octobass render: plays a pattern file through the module into an audio file.
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

constexpr double kDefaultTailSeconds = 0.5;

constexpr const char* kRenderHelp = R"(Usage: octobass render PATTERN -o OUT [options]

Plays the pattern file PATTERN ("-" for standard input) through the machine
module and writes mono audio to OUT: a WAV file, or FLAC when OUT ends in
.flac. OUT appears only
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

std::string FormatDecibels(double dbfs) {
    if (dbfs == -std::numeric_limits<double>::infinity()) return "-inf dBFS (silence)";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", dbfs);
    return text;
}

}  // namespace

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
    if (args.positional.size() != 1) {
        throw UsageError(
            args.positional.empty() ? "no pattern file given" : "more than one pattern file given", command);
    }
    if (!args.Has("output") || args.values.at("output").empty())
        throw UsageError("no output file given (-o OUT)", command);
    const std::string patternPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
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
    if (!FileTypeHolds(fileType, format)) {
        throw UsageError(std::string("FLAC holds pcm16 or pcm24 samples, not ") + SampleFormatName(format),
                         command);
    }
    const double tailSeconds =
        args.Has("tail") ? ParseTail(args.values.at("tail"), command) : kDefaultTailSeconds;

    // The module comes first: its description says how to read the pattern.
    const MachineModule module(ModulePath(args));
    const Song song = ReadSongInput(patternPath, module.Description());

    const SongSettings& settings = song.settings;
    const int64_t totalSamples = SongSamples(song, tailSeconds);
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
        const RenderResult result = RenderSong(
            module, song, tailSeconds,
            [&](const float* samples, int32_t count) {
                writer.Write(samples, count);
                progress.Update(writer.Frames());
            },
            &gStopRequested);
        progress.Clear();
        if (result.stopped) {
            writer.Discard();
            const int signal = gStopSignal;
            std::fprintf(stderr, "octobass: %s: render stopped by %s, no output written\n",
                         outputPath.c_str(), StopSignals::Name(signal));
            return kExitSignalBase + signal;
        }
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
    return kExitRenderFailure;
}
