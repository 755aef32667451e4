// octobass render: plays a pattern file through the module into an audio file.
#include "cli/render.h"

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
#include "cli/render_many.h"
#include "cli/signals.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

constexpr double kDefaultTailSeconds = 0.5;

constexpr const char* kRenderHelp = R"(Usage: octobass render PATTERN -o OUT [options]
       octobass render PATTERN --stems DIR [-o OUT] [options]
       octobass render PATTERN... --outdir DIR [--jobs N] [options]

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
  --mute TRACKS        leave tracks silent, e.g. --mute 2,3 (their rows are
                       played empty)
  --solo TRACKS        play only these tracks, e.g. --solo 1
  --stems DIR          also write one file per sounding track into DIR,
                       DIR/NAME-track1.wav ...; the mix goes to -o OUT, or
                       to DIR/NAME.wav without -o. Stems add up to the mix.
  --outdir DIR         render every PATTERN given into DIR/NAME.EXT
  -j, --jobs N         threads for --outdir (default: the number of cores)
  --ext EXT            file type for --outdir and --stems: wav (default) or
                       flac
  -h, --help           show this help

With several patterns (or --outdir) one process renders them all, the
module loaded once, each file exactly as a render of it alone. A failing
file is reported and the others still render; the exit code is that of the
first file that failed.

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

RenderReport RenderToFile(const MachineModule& module, const Song& song, const std::string& outputPath,
                          const RenderOptions& options, const std::atomic<bool>* stop, bool progress) {
    RenderReport report;
    report.path = outputPath;
    report.fileType = FileTypeForPath(outputPath);
    report.format = options.formatGiven ? options.format : DefaultSampleFormat(report.fileType);
    report.sampleRate = song.settings.sampleRate;
    if (!FileTypeHolds(report.fileType, report.format)) {
        throw AudioFileError(outputPath + ": " + FileTypeName(report.fileType) + " does not hold " +
                             SampleFormatName(report.format) + " samples");
    }
    const int64_t totalSamples = SongSamples(song, options.tailSeconds);
    if (totalSamples > MaxFrames(report.fileType, report.format)) {
        throw AudioFileError(outputPath + ": " + std::to_string(totalSamples) + " samples are more than a " +
                             FileTypeName(report.fileType) + " file of " + SampleFormatName(report.format) +
                             " samples holds (" + std::to_string(MaxFrames(report.fileType, report.format)) +
                             "); write FLAC, a smaller format or a shorter song");
    }
    AudioFileWriter writer(outputPath, song.settings.sampleRate, report.format);
    Progress shown(progress ? totalSamples : 0, song.settings.sampleRate);
    const RenderResult result = RenderSong(
        module, song, options.tailSeconds,
        [&](const float* samples, int32_t count) {
            writer.Write(samples, count);
            if (progress) shown.Update(writer.Frames());
        },
        stop);
    shown.Clear();
    if (result.stopped) {
        writer.Discard();
        report.stopped = true;
        return report;
    }
    writer.Commit();
    report.frames = writer.Frames();
    report.peakDbfs = writer.PeakDbfs();
    report.clipped = writer.ClippedSamples();
    return report;
}

std::string DescribeRender(const RenderReport& report) {
    char text[512];
    std::snprintf(text, sizeof text, "Wrote %s: %s, %s, %d Hz, mono\nLength: %.3f s (%lld samples)\n",
                  report.path.c_str(), FileTypeName(report.fileType), SampleFormatName(report.format),
                  report.sampleRate, static_cast<double>(report.frames) / report.sampleRate,
                  static_cast<long long>(report.frames));
    return text + ("Peak: " + FormatDecibels(report.peakDbfs) +
                   "\nClipped: " + std::to_string(report.clipped) + " samples\n");
}

int RunRender(const std::vector<std::string>& argList) {
    const std::string command = "octobass render";
    const ParsedArguments args = ParseArguments(argList,
                                                {{"output", 'o', true},
                                                 {"format", 0, true},
                                                 {"tail", 0, true},
                                                 {"module", 0, true},
                                                 {"outdir", 0, true},
                                                 {"jobs", 'j', true},
                                                 {"ext", 0, true},
                                                 {"stems", 0, true},
                                                 {"mute", 0, true},
                                                 {"solo", 0, true},
                                                 {"help", 'h', false}},
                                                command);
    if (args.Has("help")) {
        std::fputs(kRenderHelp, stdout);
        return kExitSuccess;
    }
    RenderOptions options;
    if (args.Has("format")) {
        const std::optional<SampleFormat> parsed = ParseSampleFormat(args.values.at("format"));
        if (!parsed) {
            throw UsageError("--format takes pcm16, pcm24 or float, not '" + args.values.at("format") + "'",
                             command);
        }
        options.format = *parsed;
        options.formatGiven = true;
    }
    options.tailSeconds = args.Has("tail") ? ParseTail(args.values.at("tail"), command) : kDefaultTailSeconds;
    if (args.Has("outdir") || args.positional.size() > 1) return RunBatch(args, options);
    if (args.positional.empty()) throw UsageError("no pattern file given", command);
    if (args.Has("stems")) return RunStems(args, options);
    if (!args.Has("output") || args.values.at("output").empty())
        throw UsageError("no output file given (-o OUT)", command);
    const std::string patternPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
    const FileType fileType = FileTypeForPath(outputPath);
    if (!FileTypeHolds(fileType, options.formatGiven ? options.format : DefaultSampleFormat(fileType))) {
        throw UsageError(
            std::string("FLAC holds pcm16 or pcm24 samples, not ") + SampleFormatName(options.format),
            command);
    }

    // The module comes first: its description says how to read the pattern.
    const MachineModule module(ModulePath(args));
    const Song song =
        SelectTracks(ReadSongFile(patternPath, module.Description()), module.Description(), args);
    try {
        // Caught from before the temporary file exists until it is renamed or
        // removed, so no signal can leave it behind.
        const StopSignals signals;
        const RenderReport report = RenderToFile(module, song, outputPath, options, &gStopRequested, true);
        if (report.stopped) {
            const int signal = gStopSignal;
            std::fprintf(stderr, "octobass: %s: render stopped by %s, no output written\n",
                         outputPath.c_str(), StopSignals::Name(signal));
            return kExitSignalBase + signal;
        }
        std::fputs(DescribeRender(report).c_str(), stdout);
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", patternPath.c_str(), error.what());
    } catch (const AudioFileError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    return kExitRenderFailure;
}
