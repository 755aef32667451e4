// octobass render: plays a pattern file through the module into an audio file.
#include "cli/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_file.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/render_many.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "engine/note_ends.h"
#include "engine/player.h"
#include "song/counted.h"
#include "song/pattern_reader.h"
#include "song/song.h"

namespace {

// Implements the render command and the single-file render it shares with batch and stem
// rendering; ParseTail is also used by plot. RunRender validates the options and hands several
// patterns or --outdir to RunBatch and --stems to RunStems; otherwise it loads the module, reads
// the song and calls RenderToFile. RenderUnlessStopped picks the container and sample format and
// bounds the length. When normalizing, writing integers, or streaming an auto tail, it first
// renders once into a LevelMeter to learn the peak, clipping and length. It then renders again
// into an AudioFileWriter and commits the file. A stop flag ends either pass; the writer is then
// discarded and the report marks it stopped.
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
  --tail auto|SECONDS  what is rendered after the last tick: auto (default)
                       until every voice is off, bounded by the longest the
                       last notes can sound; or 0 to 3600 seconds, with a
                       warning for each note it cuts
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

A render beyond full scale is warned about with its peak in dBFS and the
--gain that avoids it, in every format: integer encodings round to nearest
and clip at full scale, and are warned about before they are written; a float
file keeps the samples beyond full scale, which most players clip.
--normalize and integer encodings render twice (the first pass finds the
peak), and so does --tail auto into a stream, whose header needs the length.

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

// Used when --normalize is given without a value. kMaxGainDb bounds --gain, --normalize and the
// gain that ClipAdvice suggests.
constexpr double kDefaultNormalizeDbfs = -1.0;
constexpr double kMaxGainDb = 100.0;

// A decimal number within [low, high], or nothing.
std::optional<double> ParseNumber(const std::string& text, double low, double high) {
    // The whole text must be consumed, so "3dB" is refused. A NaN fails the range test because
    // comparisons with NaN are false.
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        // std::stod throws for non-numbers and for values outside double range; both count as no
        // number.
        return std::nullopt;
    }
    if (used == 0 || used != text.size() || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

}  // namespace

// Returns nullopt for "auto", which RenderTail takes as rendering until every voice is off.
// Otherwise it returns seconds in [0, kMaxTailSeconds]. The error message shows the bound
// truncated to an integer.
std::optional<double> ParseTail(const std::string& text, const std::string& command) {
    if (text == "auto") return std::nullopt;
    const std::optional<double> seconds = ParseNumber(text, 0, kMaxTailSeconds);
    if (!seconds) {
        throw UsageError("--tail takes auto or seconds from 0 to " +
                             std::to_string(static_cast<int>(kMaxTailSeconds)) + ", not '" + text + "'",
                         command);
    }
    return *seconds;
}

namespace {

std::string FormatDecibels(double dbfs) {
    // A peak of zero gives negative infinity, which is printed as words rather than "-inf".
    if (dbfs == -std::numeric_limits<double>::infinity()) return "-inf dBFS (silence)";
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f dBFS", dbfs);
    // A peak that rounds to full scale has no sign to show, least of all "-".
    if (std::string_view(text + 1, 4) == "0.00") return "0.00 dBFS";
    return text;
}

}  // namespace

// Usage checks that need only the path and options, run before anything is loaded. The format is
// the one given or the container's default. Dither passes only for 1 to 16 integer bits;
// IntegerBits gives 0 for non-integer formats, so float and pcm24 are both refused.
void CheckOutput(const std::string& outputPath, const RenderOptions& options, const std::string& command) {
    const Container* container = ContainerForPath(outputPath);
    if (container == nullptr) {
        throw UsageError("cannot write " +
                             QuotedName(std::filesystem::path(outputPath).extension().string()) +
                             " files; the installed libsndfile writes " + WritableExtensions(),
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

// Kept apart from CheckOutput because the rate is known only once the song is read.
void CheckOutputRate(const std::string& outputPath, const RenderOptions& options, int32_t sampleRate,
                     const std::string& command) {
    const Container* container = ContainerForPath(outputPath);
    // An unknown container, or a format it does not hold, is CheckOutput's to report; this returns
    // quietly.
    if (container == nullptr) return;  // CheckOutput's to refuse
    const SampleFormat format = options.formatGiven ? options.format : container->defaultFormat;
    if (!ContainerHolds(*container, format) || HoldsRate(*container, format, sampleRate)) return;
    const std::vector<int32_t> rates = RatesHeld(*container, format);
    if (rates.empty()) return;  // the writer says why
    std::string held;
    for (size_t i = 0; i < rates.size(); ++i)
        held += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    throw UsageError(QuotedName(outputPath) + ": " + container->name + " " + SampleFormatName(format) +
                         " holds " + held + " Hz, not the song's " + std::to_string(sampleRate) +
                         " Hz; set the pattern's sample-rate to one of those, or write another format",
                     command);
}

void ParseLevelOptions(const ParsedArguments& args, RenderOptions& options, const std::string& command) {
    // --dither is a plain flag; CheckOutput decides later whether the format allows it.
    options.dither = args.Has("dither");
    if (args.Has("gain")) {
        const std::string& text = args.values.at("gain");
        const std::optional<double> gain = ParseNumber(text, -kMaxGainDb, kMaxGainDb);
        if (!gain) throw UsageError("--gain takes decibels from -100 to 100, not '" + text + "'", command);
        options.gainDb = *gain;
    }
    if (args.Has("normalize")) {
        const std::string& text = args.values.at("normalize");
        // Empty text means --normalize came without a value, which gives the -1 dBFS default.
        const std::optional<double> level =
            text.empty() ? kDefaultNormalizeDbfs : ParseNumber(text, -kMaxGainDb, 0);
        if (!level)
            throw UsageError("--normalize takes a peak from -100 to 0 dBFS, not '" + text + "'", command);
        // The conflict is checked after the value, so a malformed --normalize is reported first.
        if (args.Has("gain"))
            throw UsageError("--gain and --normalize set the level twice; give one", command);
        options.normalizeDbfs = *level;
    }
}

namespace {

// A fixed tail that ends before a note has sounded cuts it, most likely with
// a click: each such note is named.
void WarnCutNotes(const std::string& outputPath, const MachineDescription& machine, const Song& song,
                  const Tail& tail) {
    // An auto tail lets every note end, so there is nothing to cut.
    if (tail.untilSilent) return;
    // Sample index where the file ends: the song's length plus the fixed tail.
    const int64_t end = SongSamples(song, 0.0) + tail.samples;
    for (const SoundingNote& note : LastNotes(song, machine)) {
        // A note ending exactly at the last sample is not cut.
        if (note.end <= end) continue;
        // Track and row are stored from 0 and printed from 1.
        std::fprintf(stderr,
                     "octobass: warning: %s: the note of track %d at row %d of pattern '%s' sounds %.3f s "
                     "past the end of the file and is cut; --tail auto lets it end\n",
                     QuotedName(outputPath).c_str(), note.track + 1, note.row + 1,
                     song.patterns[static_cast<size_t>(note.pattern)].name.c_str(),
                     static_cast<double>(note.end - end) / song.settings.sampleRate);
    }
}

// The --gain that, in place of gainDb, brings a peak of peakDbfs to full
// scale, when --gain can reach it.
std::string ClipAdvice(double gainDb, double peakDbfs) {
    // Rounded down, so that the advised gain ends at or below full scale.
    const double advised = std::floor((gainDb - peakDbfs) * 100) / 100;
    // Example: gainDb 0 and peak +3.456 dBFS give floor(-345.6)/100 = -3.46, so "--gain -3.46" is
    // advised. Below -100, --gain cannot reach it, and only --normalize is suggested.
    if (advised < -kMaxGainDb) return "--normalize avoids it";
    char text[64];
    std::snprintf(text, sizeof text, "--gain %+.2f or --normalize avoids it", std::min(advised, kMaxGainDb));
    return text;
}

void WarnClipping(const std::string& outputPath, SampleFormat format, double gainDb, int64_t clipped,
                  double peakDbfs) {
    // Prints nothing when no sample went beyond full scale.
    if (clipped == 0) return;
    // Integer formats clip when written; float files keep the excess, so the wording differs.
    const bool integer = IntegerBits(format) != 0;
    std::fprintf(stderr, "octobass: warning: %s: %s beyond full scale (peak %+.2f dBFS) %s %s; %s\n",
                 QuotedName(outputPath).c_str(), Counted(clipped, "sample").c_str(), peakDbfs,
                 integer ? "will be clipped in" : "kept in",
                 integer ? SampleFormatName(format) : "the float file, where most players clip them",
                 ClipAdvice(gainDb, peakDbfs).c_str());
}

// Whether OUT is written into as the render goes (standard output, a FIFO, a
// device) rather than put in place once complete.
bool WrittenAsItGoes(const std::string& outputPath) {
    // Standard output is always streamed.
    if (outputPath == "-") return true;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(outputPath, error);
    // A path that does not exist yet, or cannot be checked, counts as a regular file written in
    // place.
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

}  // namespace

namespace {

// Does the whole render. It returns a report with stopped set when the stop flag ends either pass,
// and throws AudioFileError or writer errors otherwise.
RenderReport RenderUnlessStopped(const MachineModule& module, const Song& song, const std::string& outputPath,
                                 const RenderOptions& options, const std::atomic<bool>* stop, bool progress) {
    RenderReport report;
    report.path = outputPath;
    const Container* container = ContainerForPath(outputPath);
    // Raised as a file error here, not a usage error, since this is reached without the
    // CheckOutput pre-check on this path.
    if (container == nullptr) {
        throw AudioFileError(QuotedName(outputPath) + ": libsndfile cannot write this file type; it writes " +
                             WritableExtensions());
    }
    report.container = container->name;
    report.format = options.formatGiven ? options.format : container->defaultFormat;
    report.sampleRate = song.settings.sampleRate;
    const Tail tail = RenderTail(module.Description(), song, options.tailSeconds);
    // The most the render writes; a tail that ends at silence may write less.
    int64_t totalSamples = SongSamples(song, 0.0) + tail.samples;
    const int64_t maxFrames = MaxFrames(*container, report.format);
    // Checked against the upper bound before rendering, so a file too long for its format fails at
    // once rather than after the work.
    if (totalSamples > maxFrames) {
        throw AudioFileError(QuotedName(outputPath) + ": " + std::to_string(totalSamples) +
                             " samples are more than a " + container->name + " file of " +
                             SampleFormatName(report.format) + " samples holds (" +
                             std::to_string(maxFrames) + "); write FLAC, a smaller format or a shorter song");
    }
    // Warnings about cut notes come before the render starts.
    WarnCutNotes(outputPath, module.Description(), song, tail);

    // Exactly 1 unless asked: float output stays as the machine made it.
    report.gain = options.gainDb != 0 ? DecibelsToGain(options.gainDb) : 1.0;
    // A first pass finds the peak (renders are deterministic) so the gain is
    // set and a clip is warned about before anything is written; it also
    // finds the length a stream's header needs ahead of the audio.
    const bool integer = IntegerBits(report.format) != 0;
    // An auto tail's length is unknown until rendered, and a stream's header cannot be revised
    // afterwards, so the file must wait for the first pass.
    const bool lengthAhead = tail.untilSilent && WrittenAsItGoes(outputPath);
    // Example: pcm16 WAV into a regular file with a fixed tail measures because of integer, but
    // opens the file first with the known length.
    const bool measure = options.normalizeDbfs || integer || lengthAhead;
    // The file is started before the first pass, so that it cannot fail
    // only after it, unless its header needs the length the pass finds.
    std::optional<AudioFileWriter> writer;
    // frames of -1 means the length is unknown when the file is opened. The Ogg serial comes from
    // the song, which keeps it the same across renders of one song.
    const auto startFile = [&](int64_t frames) {
        AudioFileOptions fileOptions;
        fileOptions.frames = frames;
        fileOptions.dither = options.dither;
        fileOptions.sync = options.sync;
        fileOptions.oggSerial = SongFingerprint(song);
        writer.emplace(outputPath, song.settings.sampleRate, report.format, fileOptions);
        report.streamed = writer->Streaming();
        report.toStandardOutput = writer->IsStandardOutput();
    };
    // A file put in place at the end needs no length ahead.
    if (!lengthAhead) startFile(tail.untilSilent ? -1 : totalSamples);
    // A total of 0 switches the display off, since Progress::Update returns early for totals at or
    // below zero.
    Progress shown(progress ? totalSamples : 0, song.settings.sampleRate);
    if (measure) {
        // When normalizing, the raw peak is measured at gain 1, so the gain can be derived from
        // it. Otherwise the peak and clipping are measured at the gain that will be written.
        LevelMeter meter(options.normalizeDbfs ? 1.0 : report.gain);
        shown.SetLabel("rendering, pass 1 of 2 (measuring)");
        int64_t measured = 0;
        const RenderResult result = RenderSong(
            module, song, tail,
            [&](const float* samples, int32_t count) {
                meter.Add(samples, count);
                if (progress) shown.Update(measured += count);
            },
            stop);
        if (result.stopped) {
            // The writer exists here only when it was opened before the pass; discarding it leaves
            // no partial file.
            if (writer) writer->Discard();
            report.stopped = true;
            return report;
        }
        // The actual length replaces the bound; it sizes a delayed file and the second pass's
        // progress.
        totalSamples = result.samples;
        shown.SetLabel("rendering, pass 2 of 2 (writing)");
        shown.SetTotal(totalSamples);
        if (options.normalizeDbfs && meter.Peak() > 0) {
            // Gain is target over peak, so a peak twice as high as the target level gets a gain of
            // one half.
            report.gain = DecibelsToGain(*options.normalizeDbfs) / static_cast<double>(meter.Peak());
        } else if (options.normalizeDbfs) {
            std::fprintf(stderr, "octobass: %s: the render is silent; --normalize leaves it as it is\n",
                         QuotedName(outputPath).c_str());
        } else if (integer) {
            // Integer files are warned about here, before a sample is written.
            WarnClipping(outputPath, report.format, options.gainDb, meter.Clipped(), meter.PeakDbfs());
        }
    }
    // Only the streamed auto-tail case reaches here without a writer; it opens with the measured
    // length.
    if (!writer) startFile(totalSamples);
    // The writer applies the gain, so the render itself is the same in both passes.
    writer->SetGain(report.gain);

    const RenderResult result = RenderSong(
        module, song, tail,
        [&](const float* samples, int32_t count) {
            writer->Write(samples, count);
            // Progress counts frames the writer has taken, which on the measuring path matches the
            // measured total.
            if (progress) shown.Update(writer->Frames());
        },
        stop);
    // The progress line is cleared before any report or warning is printed.
    shown.Clear();
    report.frames = writer->Frames();
    // A streamed output may already have sent frames; RunRender tells that case apart by
    // report.streamed and frames.
    if (result.stopped) {
        writer->Discard();
        report.stopped = true;
        return report;
    }
    // Commit puts an in-place file where it belongs. The peak and clip counts are read after it,
    // from everything written.
    writer->Commit();
    report.peakDbfs = writer->PeakDbfs();
    report.peak = writer->Peak();
    report.clipped = writer->ClippedSamples();
    // Integer files were warned about before writing; a float file keeps
    // what lies beyond full scale, for most players to clip.
    if (!integer && !options.normalizeDbfs) {
        // Skipped when normalizing, since the gain then sets the peak to at most 0 dBFS.
        WarnClipping(outputPath, report.format, options.gainDb, report.clipped, report.peakDbfs);
    }
    return report;
}

}  // namespace

// Same results as RenderUnlessStopped, except that an exception thrown while a stop was requested
// becomes a stopped report holding only the path.
RenderReport RenderToFile(const MachineModule& module, const Song& song, const std::string& outputPath,
                          const RenderOptions& options, const std::atomic<bool>* stop, bool progress) {
    try {
        return RenderUnlessStopped(module, song, outputPath, options, stop, progress);
    } catch (const std::exception&) {
        // A stop ends a wait for a stream's reader, or a write to a slow
        // one, with an error; the render was stopped, and the output, left
        // behind as it unwound, is discarded.
        if (stop == nullptr || !stop->load()) throw;
        RenderReport report;
        report.path = outputPath;
        report.stopped = true;
        return report;
    }
}

// Builds the summary printed after a successful render: path, container, format, rate, length,
// then gain, peak and clip count.
std::string DescribeRender(const RenderReport& report) {
    char text[512];
    std::snprintf(text, sizeof text, "Wrote %s: %s, %s, %d Hz, mono\nLength: %.3f s (%s)\n",
                  QuotedName(report.path).c_str(), report.container.c_str(), SampleFormatName(report.format),
                  report.sampleRate, static_cast<double>(report.frames) / report.sampleRate,
                  Counted(report.frames, "sample").c_str());
    std::string described = text;
    // The gain line appears only when --gain or --normalize changed the level from exactly 1.
    if (report.gain != 1.0) {
        // Converted back from linear to decibels: a gain of 2 prints "+6.02 dB".
        std::snprintf(text, sizeof text, "Gain: %+.2f dB\n", 20 * std::log10(report.gain));
        described += text;
    }
    return described + ("Peak: " + FormatDecibels(report.peakDbfs) +
                        "\nClipped: " + Counted(report.clipped, "sample") + "\n");
}

const std::vector<OptionSpec>& RenderFileOptionSpecs() {
    // Built once on first use and shared with RunRender's option table below.
    static const std::vector<OptionSpec> options = {
        {"format", 0, true}, {"dither", 0, false}, {"gain", 0, true},   {"normalize", 0, false, true},
        {"tail", 0, true},   {"module", 0, true},  {"jobs", 'j', true}, {"ext", 0, true}};
    return options;
}

// formatGiven tells an explicit --format apart from the container default that CheckOutput and the
// render would otherwise use.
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
    if (args.Has("tail")) options.tailSeconds = ParseTail(args.values.at("tail"), command);
    return options;
}

// Parses every option before deciding between batch, stems and a single render, so a bad value
// fails the same way in each mode.
int RunRender(const std::vector<std::string>& argList) {
    const std::string command = "octobass render";
    std::vector<OptionSpec> optionTable = {{"output", 'o', true}, {"outdir", 0, true}, {"stems", 0, true},
                                           {"mute", 0, true},     {"solo", 0, true},   {"help", 'h', false}};
    // The table is the command's own options plus the shared render options and the MIDI mapping
    // options.
    optionTable.insert(optionTable.end(), RenderFileOptionSpecs().begin(), RenderFileOptionSpecs().end());
    optionTable.insert(optionTable.end(), MidiOptionSpecs().begin(), MidiOptionSpecs().end());
    const ParsedArguments args = ParseArguments(argList, optionTable, command);
    if (args.Has("help")) {
        std::fputs(kRenderHelp, stdout);
        return kExitSuccess;
    }
    RenderOptions options = ParseRenderOptions(args, command);
    options.midi = ParseMidiOptions(args, command);
    CheckMidiOptionsApply(args, args.positional, command);
    // "render song.txt out.wav": the second name is an output, not a pattern.
    if (args.positional.size() == 2 && !args.Has("outdir") && !args.Has("output") && !args.Has("stems")) {
        const std::string& second = args.positional[1];
        const std::string extension = std::filesystem::path(second).extension().string();
        if (!extension.empty() && ContainerForPath(second) != nullptr) {
            throw UsageError("'" + second +
                                 "' is no pattern file; an output is named with -o: octobass render " +
                                 args.positional[0] + " -o " + second,
                             command);
        }
    }
    // Several patterns go to the batch path even without --outdir; that path checks the rest
    // itself.
    if (args.Has("outdir") || args.positional.size() > 1) return RunBatch(args, options);
    if (args.positional.empty()) throw UsageError("no pattern file given", command);
    if (args.Has("stems")) return RunStems(args, options);
    if (!args.Has("output") || args.values.at("output").empty())
        throw UsageError("no output file given (-o OUT)", command);
    const std::string patternPath = args.positional.front();
    const std::string outputPath = args.values.at("output");
    // Usage checks run before the module loads, so usage errors come before module errors.
    CheckOutput(outputPath, options, command);
    RefuseInputAsOutput({patternPath, ModulePath(args)}, outputPath);

    // The module comes first: its description says how to read the pattern.
    const MachineModule module(ModulePath(args));
    // SelectTracks applies --mute and --solo to the song that was read.
    const Song song = SelectTracks(ReadSongInput(patternPath, module.Description(), options.midi),
                                   module.Description(), args);
    // Needs the song's sample rate, so it runs only after the song is read.
    CheckOutputRate(outputPath, options, song.settings.sampleRate, command);
    try {
        // Caught from before the temporary file exists until it is in place
        // or removed, so no signal can leave it behind.
        const StopSignals signals;
        // Progress is on for a single render; it shows only when stderr is a terminal.
        const RenderReport report = RenderToFile(module, song, outputPath, options, &gStopRequested, true);
        if (report.stopped) {
            const int signal = gStopSignal;
            std::fprintf(
                stderr, "octobass: %s: render stopped by %s, %s\n", QuotedName(outputPath).c_str(),
                StopSignals::Name(signal),
                report.streamed && report.frames > 0 ? "the stream ends early" : "no output written");
            return kExitSignalBase + signal;
        }
        // With the audio on standard output, the report goes beside it.
        std::fputs(DescribeRender(report).c_str(), report.toStandardOutput ? stderr : stdout);
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", QuotedName(patternPath).c_str(), error.what());
    } catch (const OutputError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    return kExitRenderFailure;
}
