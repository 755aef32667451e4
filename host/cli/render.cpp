// octobass render: plays a pattern file through the module into an audio file.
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
#include "cli/signals.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

constexpr double kDefaultTailSeconds = 0.5;
constexpr double kDefaultNormalizeDbfs = -1.0;
constexpr double kMaxGainDb = 100.0;

constexpr const char* kRenderHelp = R"(Usage: octobass render PATTERN -o OUT [options]

Plays the pattern file PATTERN through the machine module and writes mono
audio to OUT, in the container its extension names: .wav, .flac, .aiff,
.ogg, .opus, .mp3 and whatever else the installed libsndfile writes (WAV
when OUT has no extension). A file OUT appears only once the render is
complete; an existing OUT is replaced only by a render that succeeds, and a
symbolic link OUT keeps pointing at the new file. OUT "-" (standard output),
a FIFO or a device is streamed into as the render goes (WAV by default).
Prints the length, the peak level in dBFS and the number of clipped samples
(beyond full scale).

Options:
  -o, --output OUT     audio file to write, or - for standard output (required)
  --format FORMAT      sample encoding, where the container has a choice:
                       float, double, pcm8, pcm16, pcm24, pcm32 (WAV default
                       float, FLAC default pcm24), vorbis or opus for .ogg
  --dither             triangular dither for pcm8 and pcm16, reproducible
  --gain DB            change the level by DB decibels, -100 to 100
  --normalize [DBFS]   scale the peak to DBFS, -100 to 0 (default -1)
  --tail SECONDS       time rendered after the last tick so notes can ring
                       out, 0 to 3600 (default 0.5)
  --module PATH        machine module to load (default: ../lib/octobass.so
                       beside the executable, else the module of the build)
  -h, --help           show this help

Integer encodings round to nearest and clip at full scale; a render that
will clip is warned about before it is written. --normalize and integer
encodings render twice (the first pass finds the peak).

Progress is shown on stderr when it is a terminal and the render takes more
than two seconds. Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the render
cleanly: no output file is written and the exit code is 130, 143 or 129.

Exit codes: 0 success, 1 render or file error, 2 usage error, 3 pattern file
error, 4 module error, 129/130/143 stopped by a signal.

Examples:
  octobass render examples/acid.txt -o acid.wav
  octobass render examples/groove.txt -o groove.wav --format pcm16 --dither
  octobass render examples/resonance.txt -o resonance.flac --normalize
  octobass render examples/acid.txt -o - | aplay
)";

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

// What the command line asks of the output: container, encoding and levels.
struct OutputChoice {
    const Container* container = nullptr;
    SampleFormat format = SampleFormat::kFloat;
    bool dither = false;
    double gainDb = 0;  // --gain; 0 leaves the samples untouched
    std::optional<double> normalizeDbfs;
};

OutputChoice ChooseOutput(const ParsedArguments& args, const std::string& outputPath,
                          const std::string& command) {
    OutputChoice choice;
    choice.container = ContainerForPath(outputPath);
    if (choice.container == nullptr) {
        throw UsageError("cannot write '" + std::filesystem::path(outputPath).extension().string() +
                             "' files; the installed libsndfile writes " + WritableExtensions(),
                         command);
    }
    choice.format = choice.container->defaultFormat;
    if (args.Has("format")) {
        const std::string& name = args.values.at("format");
        const std::optional<SampleFormat> parsed = ParseSampleFormat(name);
        if (!parsed)
            throw UsageError("--format takes " + SampleFormatNames() + ", not '" + name + "'", command);
        choice.format = *parsed;
    }
    if (!ContainerHolds(*choice.container, choice.format)) {
        throw UsageError(choice.container->name + " holds " + HeldFormatNames(*choice.container) +
                             " samples, not " + SampleFormatName(choice.format),
                         command);
    }
    if (args.Has("dither")) {
        const int bits = IntegerBits(choice.format);
        if (bits == 0 || bits > 16) {
            throw UsageError(
                std::string("--dither is for pcm8 and pcm16 output, not ") + SampleFormatName(choice.format),
                command);
        }
        choice.dither = true;
    }
    if (args.Has("gain")) {
        const std::string& text = args.values.at("gain");
        const std::optional<double> gain = ParseNumber(text, -kMaxGainDb, kMaxGainDb);
        if (!gain) throw UsageError("--gain takes decibels from -100 to 100, not '" + text + "'", command);
        choice.gainDb = *gain;
    }
    if (args.Has("normalize")) {
        const std::string& text = args.values.at("normalize");
        const std::optional<double> level =
            text.empty() ? kDefaultNormalizeDbfs : ParseNumber(text, -kMaxGainDb, 0);
        if (!level)
            throw UsageError("--normalize takes a peak from -100 to 0 dBFS, not '" + text + "'", command);
        if (args.Has("gain"))
            throw UsageError("--gain and --normalize set the level twice; give one", command);
        choice.normalizeDbfs = *level;
    }
    return choice;
}

int Stopped(const AudioFileWriter& writer) {
    const int signal = gStopSignal;
    std::fprintf(stderr, "octobass: %s: render stopped by %s, %s\n", writer.Path().c_str(),
                 StopSignals::Name(signal),
                 writer.Streaming() && writer.Frames() > 0 ? "the stream ends early" : "no output written");
    return kExitSignalBase + signal;
}

}  // namespace

int RunRender(const std::vector<std::string>& argList) {
    const std::string command = "octobass render";
    const ParsedArguments args = ParseArguments(argList,
                                                {{"output", 'o', true},
                                                 {"format", 0, true},
                                                 {"dither", 0, false},
                                                 {"gain", 0, true},
                                                 {"normalize", 0, false, true},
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
    const OutputChoice choice = ChooseOutput(args, outputPath, command);
    const Container& container = *choice.container;
    const SampleFormat format = choice.format;
    const double tailSeconds =
        args.Has("tail") ? ParseTail(args.values.at("tail"), command) : kDefaultTailSeconds;

    const Song song = ReadSongFile(patternPath);
    const MachineModule module(ModulePath(args));

    const SongSettings& settings = song.settings;
    const int64_t totalSamples = SongSamples(song, tailSeconds);
    if (totalSamples > MaxFrames(container, format)) {
        std::fprintf(stderr,
                     "octobass: %s: %lld samples are more than a %s file of %s samples holds (%lld); "
                     "write FLAC, a smaller format or a shorter song\n",
                     outputPath.c_str(), static_cast<long long>(totalSamples), container.name.c_str(),
                     SampleFormatName(format), static_cast<long long>(MaxFrames(container, format)));
        return kExitRenderFailure;
    }
    try {
        // Caught from before the output exists until it is in place or
        // removed, so no signal can leave a temporary file behind.
        const StopSignals signals;
        AudioFileOptions options;
        options.frames = totalSamples;
        options.dither = choice.dither;
        AudioFileWriter writer(outputPath, settings.sampleRate, format, options);

        // Exactly 1 unless asked: float output stays as the machine made it.
        double gain = choice.gainDb != 0 ? DecibelsToGain(choice.gainDb) : 1.0;
        if (choice.normalizeDbfs || IntegerBits(format) != 0) {
            // Renders are deterministic: a first pass finds the peak the
            // written render will have.
            LevelMeter meter(choice.normalizeDbfs ? 1.0 : gain);
            Progress progress(totalSamples, settings.sampleRate);
            int64_t measured = 0;
            const RenderResult result = RenderSong(
                module, song, tailSeconds,
                [&](const float* samples, int32_t count) {
                    meter.Add(samples, count);
                    progress.Update(measured += count);
                },
                &gStopRequested);
            progress.Clear();
            if (result.stopped) return Stopped(writer);
            if (choice.normalizeDbfs && meter.Peak() > 0) {
                gain = DecibelsToGain(*choice.normalizeDbfs) / static_cast<double>(meter.Peak());
            } else if (choice.normalizeDbfs) {
                std::fprintf(stderr, "octobass: %s: the render is silent; --normalize leaves it as it is\n",
                             outputPath.c_str());
            } else if (meter.Clipped() > 0) {
                std::fprintf(
                    stderr,
                    "octobass: warning: %s: %lld samples beyond full scale (peak %+.2f dBFS) will be "
                    "clipped in %s; --gain %.2f or --normalize avoids it\n",
                    outputPath.c_str(), static_cast<long long>(meter.Clipped()), meter.PeakDbfs(),
                    SampleFormatName(format), -std::ceil(meter.PeakDbfs() * 100) / 100);
            }
        }
        writer.SetGain(gain);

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
            const int code = Stopped(writer);
            writer.Discard();
            return code;
        }
        writer.Commit();
        // With the audio on standard output, the report goes beside it.
        FILE* report = writer.IsStandardOutput() ? stderr : stdout;
        std::fprintf(report, "Wrote %s: %s, %s, %d Hz, mono\n", outputPath.c_str(), container.name.c_str(),
                     SampleFormatName(format), settings.sampleRate);
        std::fprintf(report, "Length: %.3f s (%lld samples)\n",
                     static_cast<double>(writer.Frames()) / settings.sampleRate,
                     static_cast<long long>(writer.Frames()));
        if (gain != 1.0) std::fprintf(report, "Gain: %+.2f dB\n", 20 * std::log10(gain));
        std::fprintf(report, "Peak: %s\n", FormatDecibels(writer.PeakDbfs()).c_str());
        std::fprintf(report, "Clipped: %lld samples\n", static_cast<long long>(writer.ClippedSamples()));
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", patternPath.c_str(), error.what());
    } catch (const AudioFileError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    return kExitRenderFailure;
}
