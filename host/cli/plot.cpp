// octobass plot: draws a spectrogram of a pattern's render or of an audio file.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/render.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "picture/drawing.h"
#include "picture/png_file.h"
#include "picture/sonogram.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

// Implements the plot command. RunPlot parses the options into SpectrogramSettings, then tries
// INPUT as audio through libsndfile; if that fails it reads INPUT as a pattern and renders it
// through the machine module. Either way, mono float samples go into a SpectrogramBuilder that is
// sized up front with the total sample count, and the builder's Finish result is drawn and written
// as a PNG. A pattern whose tail ends at silence is rendered twice: the first pass discards its
// samples and only measures the length. Usage errors are thrown to the caller, while play, picture
// and output errors are printed here and return kExitRenderFailure.
constexpr const char* kPlotHelp = R"(Usage: octobass plot INPUT -o PNG [options]

Draws a spectrogram as a PNG picture: time in seconds across, frequency in
Hz up a logarithmic scale, the level of each in colour from the floor (dark)
to 0 dBFS (white), with the colour scale on the right. INPUT is an audio
file libsndfile reads (WAV, FLAC, ...; channels are averaged) or else a
pattern file, which is rendered in memory as render would, tail included.

Options:
  -o, --output PNG     picture to write, named .png; - writes standard output
  --width PIXELS       columns of the plot, one transform each (default 1000)
  --height PIXELS      frequency bands of the plot (default 400)
  --lowest HZ          lowest frequency shown (default 20); the highest is
                       half the sample rate
  --floor DB           level drawn darkest, below 0 (default -96)
  --tail auto|SECONDS  for a pattern: what is rendered after the last tick,
                       as for render (default auto: until every voice is off)
  --module PATH        for a pattern: machine module to load
  -h, --help           show this help

Exit codes: 0 success, 1 reading audio or writing the picture failed,
2 usage error, 3 pattern file error, 4 module error, 129/130/143 stopped by
a signal (no picture written).

Examples:
  octobass plot examples/acid.txt -o acid.png
  octobass plot groove.wav -o groove.png --lowest 30 --floor -80
)";

// Returns fallback when the option is absent. Otherwise the whole text must parse as a double
// within [lowest, highest]. "12px" leaves used short of the text's size, and NaN fails the range
// test because every comparison with NaN is false. A failure throws UsageError naming the range,
// e.g. "--width takes 16 to 16384, not '12px'".
double ParseNumber(const ParsedArguments& args, const std::string& name, double fallback, double lowest,
                   double highest, const std::string& command) {
    if (!args.Has(name)) return fallback;
    const std::string& text = args.values.at(name);
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Exponent forms pass, so "--width 1e3" gives 1000.
    if (used == 0 || used != text.size() || !(value >= lowest && value <= highest)) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", lowest, highest);
        throw UsageError("--" + name + " takes " + range + ", not '" + text + "'", command);
    }
    return value;
}

// Deleter for the unique_ptr below, so the libsndfile handle is closed on every way out, including
// an AudioFileError thrown from PlotAudioFile.
struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// Null unless libsndfile recognises path as audio.
std::unique_ptr<SNDFILE, SndfileCloser> OpenAudio(const std::string& path, SF_INFO& info) {
    // "-" is not tried as audio, so standard input falls through to the pattern branch in RunPlot.
    if (path == "-") return nullptr;
    // sf_open returns null when it cannot read the file as audio, so the pointer tests false and
    // the caller reads the input as a pattern; on success, info holds the frame count, rate and
    // channels.
    return std::unique_ptr<SNDFILE, SndfileCloser>(sf_open(path.c_str(), SFM_READ, &info));
}

Spectrogram PlotAudioFile(SNDFILE* file, const SF_INFO& info, const std::string& path,
                          const SpectrogramSettings& settings) {
    // The builder gets the file's frame count from the header up front, as the pattern branch does
    // with its computed total.
    SpectrogramBuilder builder(info.frames, info.samplerate, settings);
    constexpr sf_count_t kFrames = 8192;
    // Interleaved buffer: kFrames frames of every channel, so a stereo file reads 16384 floats per
    // call.
    std::vector<float> frames(static_cast<size_t>(kFrames * info.channels));
    std::vector<float> mono(static_cast<size_t>(kFrames));
    for (;;) {
        // sf_readf_float counts frames, not samples; it returns fewer than kFrames near the end
        // and 0 at end of file.
        const sf_count_t n = sf_readf_float(file, frames.data(), kFrames);
        if (n <= 0) break;
        for (sf_count_t i = 0; i < n; ++i) {
            double sum = 0;
            // Frame i's channels sit at i*channels + c. Averaging a stereo frame (0.5, -0.5) gives
            // 0, so out-of-phase channels cancel.
            for (int c = 0; c < info.channels; ++c) sum += frames[static_cast<size_t>(i * info.channels + c)];
            mono[static_cast<size_t>(i)] = static_cast<float>(sum / info.channels);
        }
        // Only the first n mono samples are fresh; the rest of the buffer may hold an earlier
        // block.
        builder.Add(mono.data(), n);
    }
    // A read error also ends the loop with n <= 0, so sf_error is what tells it apart from end of
    // file.
    if (sf_error(file) != SF_ERR_NO_ERROR) throw AudioFileError(QuotedName(path) + ": " + sf_strerror(file));
    return builder.Finish();
}

}  // namespace

// Returns kExitSuccess, a signal exit code, or kExitRenderFailure for errors caught here; other
// exceptions propagate to the caller.
int RunPlot(const std::vector<std::string>& argList) {
    const std::string command = "octobass plot";
    const ParsedArguments args = ParseArguments(argList,
                                                {{"output", 'o', true},
                                                 {"width", 0, true},
                                                 {"height", 0, true},
                                                 {"lowest", 0, true},
                                                 {"floor", 0, true},
                                                 {"tail", 0, true},
                                                 {"module", 0, true},
                                                 {"help", 'h', false}},
                                                command);
    // Checked before the input and output so that "plot -h" alone prints help.
    if (args.Has("help")) {
        std::fputs(kPlotHelp, stdout);
        return kExitSuccess;
    }
    if (args.positional.size() != 1) {
        throw UsageError(args.positional.empty() ? "no input file given" : "more than one input file given",
                         command);
    }
    // An empty -o value is refused as if -o were missing.
    if (!args.Has("output") || args.values.at("output").empty())
        throw UsageError("no picture file given (-o PNG)", command);
    SpectrogramSettings settings;
    // Each default comes from SpectrogramSettings itself as the fallback. The cast truncates, so
    // --width 100.7 gives 100 columns.
    settings.columns = static_cast<int32_t>(ParseNumber(args, "width", settings.columns, 16, 16384, command));
    settings.rows = static_cast<int32_t>(ParseNumber(args, "height", settings.rows, 16, 8192, command));
    settings.lowestHz = ParseNumber(args, "lowest", settings.lowestHz, 1, 20000, command);
    settings.floorDb = ParseNumber(args, "floor", settings.floorDb, -200, -6, command);
    // An absent --tail is an empty optional, the same as "auto", which ParseTail also maps to
    // nullopt.
    const std::optional<double> tailSeconds =
        args.Has("tail") ? ParseTail(args.values.at("tail"), command) : std::optional<double>();
    const std::string input = args.positional.front();
    const std::string output = args.values.at("output");
    // Both checks run before any file is opened or rendered, so a bad picture name costs no work.
    RequireOutputExtension(output, {".png"}, "PNG picture", command);
    RefuseInputAsOutput({input, ModulePath(args)}, output);

    try {
        Spectrogram spectrogram;
        // Value-initialised because libsndfile expects format to be zero when a file is opened for
        // reading.
        SF_INFO info{};
        // The handle lives only in this branch and is closed when it ends.
        if (const auto audio = OpenAudio(input, info)) {
            spectrogram = PlotAudioFile(audio.get(), info, input, settings);
        } else {
            // The module loads before the song is read, because its description tells
            // ReadSongInput how to read the pattern.
            const MachineModule module(ModulePath(args));
            const Song song = ReadSongInput(input, module.Description());
            // Signals are caught only from here on, while rendering; a stop sets gStopRequested,
            // which both renders below watch.
            const StopSignals signals;
            const Tail tail = RenderTail(module.Description(), song, tailSeconds);
            // The picture spans the render: a tail that ends at silence is
            // measured first (renders are deterministic).
            int64_t total = SongSamples(song, 0.0) + tail.samples;
            if (tail.untilSilent) {
                // The callback drops every sample; only measured.samples is used, so the builder's
                // length matches the second pass exactly.
                const RenderResult measured = RenderSong(
                    module, song, tail, [](const float*, int32_t) {}, &gStopRequested);
                total = measured.samples;
            }
            // Built only once the length is known, since the builder takes the total up front.
            SpectrogramBuilder builder(total, song.settings.sampleRate, settings);
            std::vector<float> scaled;
            const RenderResult result = RenderSong(
                module, song, tail,
                [&](const float* samples, int32_t count) {
                    // The samples are const, so they are copied into a buffer reused across
                    // callbacks, then divided by kTableFullScale before the builder sees them.
                    scaled.assign(samples, samples + count);
                    for (float& sample : scaled) sample /= kTableFullScale;
                    builder.Add(scaled.data(), count);
                },
                &gStopRequested);
            // A stopped render writes no picture. The exit code adds the signal number to
            // kExitSignalBase, giving 130 for SIGINT as the help lists.
            if (result.stopped) {
                const int signal = gStopSignal;
                std::fprintf(stderr, "octobass: %s: stopped by %s, no picture written\n",
                             QuotedName(output).c_str(), StopSignals::Name(signal));
                return kExitSignalBase + signal;
            }
            spectrogram = builder.Finish();
        }
        // floorDb is passed again so the drawing maps that level to the darkest colour.
        WritePng(DrawSpectrogram(spectrogram, settings.floorDb), output);
        // The picture may have gone to standard output: report on stderr then.
        std::FILE* report = IsStandardOutputName(output) ? stderr : stdout;
        std::fprintf(report, "Wrote %s: spectrogram of %.3f s, %.0f Hz to %.0f Hz\n",
                     QuotedName(output).c_str(), spectrogram.Seconds(), spectrogram.lowestHz,
                     spectrogram.highestHz);
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", QuotedName(input).c_str(), error.what());
    } catch (const PictureError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    } catch (const OutputError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    // Exit code 1, as the help gives for reading audio or writing the picture.
    return kExitRenderFailure;
}
