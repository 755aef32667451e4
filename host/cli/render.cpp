// octobass render: plays a pattern file through the module into an audio file.
#include "cli/render.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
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
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

constexpr double kDefaultTailSeconds = 0.5;

constexpr const char* kRenderHelp = R"(Usage: octobass render PATTERN -o OUT [options]
       octobass render PATTERN --stems DIR [-o OUT] [options]
       octobass render PATTERN... --outdir DIR [--jobs N] [options]

Plays the pattern file PATTERN ("-" for standard input), or a MIDI file
(.mid, .midi, or any file that starts as one), through the machine module and
writes mono audio to OUT, in the container its extension names:
.wav, .flac, .aiff, .ogg, .opus, .mp3 and whatever else the installed
libsndfile writes (WAV when OUT has no extension). A file OUT appears only
once the render is complete; an existing OUT is replaced only by a render
that succeeds, and a symbolic link OUT keeps pointing at the new file. OUT
"-" (standard output), a FIFO or a device is streamed into as the render
goes. Prints the length, the peak level in dBFS and the number of clipped
samples (beyond full scale).

Options:
  -o, --output OUT     audio file to write, or - for standard output (required)
  --format FORMAT      sample encoding, where the container has a choice:
                       float, double, pcm8, pcm16, pcm24, pcm32 (WAV default
                       float, FLAC default pcm24); vorbis or opus for .ogg
  --dither             triangular dither for pcm8 and pcm16, reproducible
  --gain DB            change the level by DB decibels, -100 to 100
  --normalize [DBFS]   scale the peak to DBFS, -100 to 0 (default -1)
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
  --ext EXT            file type for --outdir and --stems: wav (default),
                       flac or any other extension OUT may have
  --ticks-per-beat N, --channel-map MAP, --accent VELOCITY, --pattern-rows N
                       how a MIDI file maps onto the machine, as for
                       octobass import (see its help)
  -h, --help           show this help

With several patterns (or --outdir) one process renders them all, the
module loaded once, each file exactly as a render of it alone. A failing
file is reported and the others still render; the exit code is that of the
first file that failed.

Integer encodings round to nearest and clip at full scale; a render that
will clip is warned about before it is written. --normalize and integer
encodings render twice (the first pass finds the peak).

Progress is shown on stderr when it is a terminal and the render takes more
than two seconds. Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the render
cleanly: no output is written and the exit code is 130, 143 or 129.

Exit codes: 0 success, 1 render or file error, 2 usage error, 3 pattern file
error, 4 module error, 129/130/143 stopped by a signal.

Examples:
  octobass render examples/acid.txt -o acid.wav
  octobass render examples/groove.txt -o groove.wav --format pcm16 --dither
  octobass render examples/resonance.txt -o resonance.flac --normalize
  octobass render examples/acid.txt -o - | aplay
)";

constexpr double kDefaultNormalizeDbfs = -1.0;
constexpr double kMaxGainDb = 100.0;

// A decimal number within [low, high], or nothing.
std::optional<double> ParseNumber(const std::string& text, double low, double high) {
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used == 0 || used != text.size() || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

double ParseTail(const std::string& text, const std::string& command) {
    const std::optional<double> seconds = ParseNumber(text, 0, kMaxTailSeconds);
    if (!seconds) {
        throw UsageError("--tail takes seconds from 0 to " +
                             std::to_string(static_cast<int>(kMaxTailSeconds)) + ", not '" + text + "'",
                         command);
    }
    return *seconds;
}

std::string FormatDecibels(double dbfs) {
    if (dbfs == -std::numeric_limits<double>::infinity()) return "-inf dBFS (silence)";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", dbfs);
    return text;
}

}  // namespace

void CheckOutput(const std::string& outputPath, const RenderOptions& options, const std::string& command) {
    const Container* container = ContainerForPath(outputPath);
    if (container == nullptr) {
        throw UsageError("cannot write '" + std::filesystem::path(outputPath).extension().string() +
                             "' files; the installed libsndfile writes " + WritableExtensions(),
                         command);
    }
    const SampleFormat format = options.formatGiven ? options.format : container->defaultFormat;
    if (!ContainerHolds(*container, format)) {
        throw UsageError(container->name + " holds " + HeldFormatNames(*container) + " samples, not " +
                             SampleFormatName(format),
                         command);
    }
    const int bits = IntegerBits(format);
    if (options.dither && (bits == 0 || bits > 16)) {
        throw UsageError(
            std::string("--dither is for pcm8 and pcm16 output, not ") + SampleFormatName(format), command);
    }
}

void ParseLevelOptions(const ParsedArguments& args, RenderOptions& options, const std::string& command) {
    options.dither = args.Has("dither");
    if (args.Has("gain")) {
        const std::string& text = args.values.at("gain");
        const std::optional<double> gain = ParseNumber(text, -kMaxGainDb, kMaxGainDb);
        if (!gain) throw UsageError("--gain takes decibels from -100 to 100, not '" + text + "'", command);
        options.gainDb = *gain;
    }
    if (args.Has("normalize")) {
        const std::string& text = args.values.at("normalize");
        const std::optional<double> level =
            text.empty() ? kDefaultNormalizeDbfs : ParseNumber(text, -kMaxGainDb, 0);
        if (!level)
            throw UsageError("--normalize takes a peak from -100 to 0 dBFS, not '" + text + "'", command);
        if (args.Has("gain"))
            throw UsageError("--gain and --normalize set the level twice; give one", command);
        options.normalizeDbfs = *level;
    }
}

RenderReport RenderToFile(const MachineModule& module, const Song& song, const std::string& outputPath,
                          const RenderOptions& options, const std::atomic<bool>* stop, bool progress) {
    RenderReport report;
    report.path = outputPath;
    const Container* container = ContainerForPath(outputPath);
    if (container == nullptr) {
        throw AudioFileError(outputPath + ": libsndfile cannot write this file type; it writes " +
                             WritableExtensions());
    }
    report.container = container->name;
    report.format = options.formatGiven ? options.format : container->defaultFormat;
    report.sampleRate = song.settings.sampleRate;
    const int64_t totalSamples = SongSamples(song, options.tailSeconds);
    const int64_t maxFrames = MaxFrames(*container, report.format);
    if (totalSamples > maxFrames) {
        throw AudioFileError(outputPath + ": " + std::to_string(totalSamples) + " samples are more than a " +
                             container->name + " file of " + SampleFormatName(report.format) +
                             " samples holds (" + std::to_string(maxFrames) +
                             "); write FLAC, a smaller format or a shorter song");
    }
    AudioFileOptions fileOptions;
    fileOptions.frames = totalSamples;
    fileOptions.dither = options.dither;
    AudioFileWriter writer(outputPath, song.settings.sampleRate, report.format, fileOptions);
    report.streamed = writer.Streaming();
    report.toStandardOutput = writer.IsStandardOutput();

    // Exactly 1 unless asked: float output stays as the machine made it.
    report.gain = options.gainDb != 0 ? DecibelsToGain(options.gainDb) : 1.0;
    if (options.normalizeDbfs || IntegerBits(report.format) != 0) {
        LevelMeter meter(options.normalizeDbfs ? 1.0 : report.gain);
        Progress shown(progress ? totalSamples : 0, song.settings.sampleRate);
        int64_t measured = 0;
        const RenderResult result = RenderSong(
            module, song, options.tailSeconds,
            [&](const float* samples, int32_t count) {
                meter.Add(samples, count);
                if (progress) shown.Update(measured += count);
            },
            stop);
        shown.Clear();
        if (result.stopped) {
            writer.Discard();
            report.stopped = true;
            return report;
        }
        if (options.normalizeDbfs && meter.Peak() > 0) {
            report.gain = DecibelsToGain(*options.normalizeDbfs) / static_cast<double>(meter.Peak());
        } else if (options.normalizeDbfs) {
            std::fprintf(stderr, "octobass: %s: the render is silent; --normalize leaves it as it is\n",
                         outputPath.c_str());
        } else if (meter.Clipped() > 0) {
            std::fprintf(stderr,
                         "octobass: warning: %s: %lld samples beyond full scale (peak %+.2f dBFS) will be "
                         "clipped in %s; --gain %.2f or --normalize avoids it\n",
                         outputPath.c_str(), static_cast<long long>(meter.Clipped()), meter.PeakDbfs(),
                         SampleFormatName(report.format), -std::ceil(meter.PeakDbfs() * 100) / 100);
        }
    }
    writer.SetGain(report.gain);

    Progress shown(progress ? totalSamples : 0, song.settings.sampleRate);
    const RenderResult result = RenderSong(
        module, song, options.tailSeconds,
        [&](const float* samples, int32_t count) {
            writer.Write(samples, count);
            if (progress) shown.Update(writer.Frames());
        },
        stop);
    shown.Clear();
    report.frames = writer.Frames();
    if (result.stopped) {
        writer.Discard();
        report.stopped = true;
        return report;
    }
    writer.Commit();
    report.peakDbfs = writer.PeakDbfs();
    report.clipped = writer.ClippedSamples();
    return report;
}

std::string DescribeRender(const RenderReport& report) {
    char text[512];
    std::snprintf(text, sizeof text, "Wrote %s: %s, %s, %d Hz, mono\nLength: %.3f s (%lld samples)\n",
                  report.path.c_str(), report.container.c_str(), SampleFormatName(report.format),
                  report.sampleRate, static_cast<double>(report.frames) / report.sampleRate,
                  static_cast<long long>(report.frames));
    std::string described = text;
    if (report.gain != 1.0) {
        std::snprintf(text, sizeof text, "Gain: %+.2f dB\n", 20 * std::log10(report.gain));
        described += text;
    }
    return described + ("Peak: " + FormatDecibels(report.peakDbfs) +
                        "\nClipped: " + std::to_string(report.clipped) + " samples\n");
}

const std::vector<OptionSpec>& RenderFileOptionSpecs() {
    static const std::vector<OptionSpec> specs = {
        {"format", 0, true}, {"dither", 0, false}, {"gain", 0, true},   {"normalize", 0, false, true},
        {"tail", 0, true},   {"module", 0, true},  {"jobs", 'j', true}, {"ext", 0, true}};
    return specs;
}

RenderOptions ParseRenderOptions(const ParsedArguments& args, const std::string& command) {
    RenderOptions options;
    if (args.Has("format")) {
        const std::optional<SampleFormat> parsed = ParseSampleFormat(args.values.at("format"));
        if (!parsed) {
            throw UsageError(
                "--format takes " + SampleFormatNames() + ", not '" + args.values.at("format") + "'",
                command);
        }
        options.format = *parsed;
        options.formatGiven = true;
    }
    ParseLevelOptions(args, options, command);
    options.tailSeconds = args.Has("tail") ? ParseTail(args.values.at("tail"), command) : kDefaultTailSeconds;
    return options;
}

int RunRender(const std::vector<std::string>& argList) {
    const std::string command = "octobass render";
    std::vector<OptionSpec> optionTable = {{"output", 'o', true}, {"outdir", 0, true}, {"stems", 0, true},
                                           {"mute", 0, true},     {"solo", 0, true},   {"help", 'h', false}};
    optionTable.insert(optionTable.end(), RenderFileOptionSpecs().begin(), RenderFileOptionSpecs().end());
    optionTable.insert(optionTable.end(), MidiOptionSpecs().begin(), MidiOptionSpecs().end());
    const ParsedArguments args = ParseArguments(argList, optionTable, command);
    if (args.Has("help")) {
        std::fputs(kRenderHelp, stdout);
        return kExitSuccess;
    }
    RenderOptions options = ParseRenderOptions(args, command);
    options.midi = ParseMidiOptions(args, command);
    if (args.Has("outdir") || args.positional.size() > 1) return RunBatch(args, options);
    if (args.positional.empty()) throw UsageError("no pattern file given", command);
    if (args.Has("stems")) return RunStems(args, options);
    if (!args.Has("output") || args.values.at("output").empty())
        throw UsageError("no output file given (-o OUT)", command);
    const std::string patternPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
    CheckOutput(outputPath, options, command);

    // The module comes first: its description says how to read the pattern.
    const MachineModule module(ModulePath(args));
    const Song song = SelectTracks(ReadSongInput(patternPath, module.Description(), options.midi),
                                   module.Description(), args);
    try {
        // Caught from before the temporary file exists until it is in place
        // or removed, so no signal can leave it behind.
        const StopSignals signals;
        const RenderReport report = RenderToFile(module, song, outputPath, options, &gStopRequested, true);
        if (report.stopped) {
            const int signal = gStopSignal;
            std::fprintf(
                stderr, "octobass: %s: render stopped by %s, %s\n", outputPath.c_str(),
                StopSignals::Name(signal),
                report.streamed && report.frames > 0 ? "the stream ends early" : "no output written");
            return kExitSignalBase + signal;
        }
        // With the audio on standard output, the report goes beside it.
        std::fputs(DescribeRender(report).c_str(), report.toStandardOutput ? stderr : stdout);
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", patternPath.c_str(), error.what());
    } catch (const AudioFileError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    return kExitRenderFailure;
}
