// octobass generate: seeded bass lines as pattern files, and labelled sets
// of them rendered to audio, split into disjoint shards for many machines.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio/sample_converter.h"
#include "cli/commands.h"
#include "cli/generate_set.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/render.h"
#include "cli/render_many.h"
#include "cli/sha256.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "song/counted.h"
#include "song/generator.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"

namespace {

// Printed by -h or --help before any other option is checked. Its ranges, defaults and file names
// are the ones the parsers and RunSet below enforce, so the two must change together.
constexpr const char* kGenerateHelp = R"(Usage: octobass generate [-o FILE] [song options]
       octobass generate --outdir DIR [--count N] [--render] [--shard K/N] [--resume] [song and render options]
       octobass generate --merge DIR
       octobass generate --list

Writes a bass line made from a seed as a pattern file: notes of a key and
scale in a bass range, rests, held notes, slides, accents, octave jumps and a
moving filter, shaped by a style. The same options and seed give the same
bytes on every machine. Without -o or --outdir the pattern goes to standard
output; FILE is named .txt or has no extension.

With --outdir, writes a set of N songs into DIR: NAME.txt and a JSON sidecar
NAME.json for each (seed, options, and every row with the sample it starts
at), with --render also NAME.wav (or --ext), and a manifest of SHA-256 sums
of every file, manifest.sha256, that sha256sum -c checks. Song i of the set
(from 0) is made from seed S+i. --shard K/N writes only the songs i with
i mod N = K-1, and its manifest as manifest-K-of-N.sha256: N machines
running shards 1/N to N/N together write exactly the files of one run.
Every shard writes the set's description, set.json (size, seed, options,
shard count), and refuses a directory that holds another set's. --merge DIR
checks that every shard finished and wrote every file, and writes the union
of their manifests as manifest.sha256; it names the shards missing or
incomplete and writes nothing otherwise.

Song options:
  --seed S             a whole number, 0 to 18446744073709551615 (default 1)
  --style NAME         acid (default), sub, walking, arpeggio, or any
  --key NOTE           C, C#, D, D#, E, F, F#, G, G#, A (default), A#, B, or any;
                       a flat names its sharp (Bb is A#)
  --scale NAME         major, minor (default), dorian, phrygian,
                       minor-pentatonic, chromatic, or any
  --bars B             bars of four beats, one pattern each, 1 to 256 (default 2)
  --tracks T           tracks, each a line of its own, 1 to 8 (default 1)
  --tempo BPM          beats per minute, 1 to 1000 (default 125)
  --ticks-per-beat T   rows per beat, 1 to 256 (default 4)
  --swing PERCENT      50 (straight, default) to 75: the first row of each
                       pair takes this share of two ticks
  "any" picks a style, key or scale from each song's seed.

Set options:
  --outdir DIR         write the set into DIR (made if missing)
  --count N            songs in the set, 1 to 1000000 (default 1)
  --shard K/N          write the K-th of N disjoint parts of the set
  --resume             keep the songs an earlier, stopped run of this shard
                       finished, where their files still hold the bytes it
                       recorded (checked by SHA-256), and make the rest
  --merge DIR          merge the manifests of a sharded set (see above)
  --render             also render each song to audio
  -j, --jobs N         songs made at once (default: the number of cores)
  --ext EXT            audio file type: wav (default), flac, ...
  --format, --dither, --gain, --normalize, --tail
                       as for octobass render (see its help)
  --module PATH        machine module to load
  --list               list the styles, scales and keys, then exit
  -h, --help           show this help

Every song peaks at or below -1 dBFS when rendered as it is (no --gain).

Exit codes: 0 success, 1 render or file error, 2 usage error, 4 module
error, 129/130/143 stopped by a signal.

Examples:
  octobass generate --seed 7 --style walking --key E --scale dorian -o walk.txt
  octobass generate --outdir set --count 1000 --render --style any --key any
  octobass generate --outdir set --count 1000 --render --shard 2/4 --resume
  octobass generate --merge set
)";

// One bound serves both --count and both halves of --shard, so a shard count can never exceed the
// largest set.
constexpr int64_t kMaxCount = 1'000'000;

// Accepts plain decimal digits only: no sign, no spaces, and leading zeros allowed. "007" with a
// highest of 10 gives 7. An empty string, more than 20 characters, a value past uint64_t, or a
// value above highest gives nullopt.
std::optional<int64_t> ParseWhole(const std::string& text, int64_t highest) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        // The overflow test comes before the multiply. The accumulator can then hold any 20-digit
        // text up to the uint64_t maximum without wrapping.
        if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > static_cast<uint64_t>(highest)) return std::nullopt;
    return static_cast<int64_t>(value);
}

// Uses the same digit rules as ParseWhole but allows the whole uint64_t range. Bad text throws a
// usage error instead of returning nothing.
uint64_t ParseSeed(const std::string& text, const std::string& command) {
    const bool digits =
        !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
    uint64_t value = 0;
    bool fits = digits;
    for (size_t i = 0; fits && i < text.size(); ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // The test runs before the multiply. For "18446744073709551616" the last step has value
        // 1844674407370955161 against (max-6)/10 = 1844674407370955160, so fits becomes false. The
        // wrapped value computed after that is never returned.
        fits = value <= (std::numeric_limits<uint64_t>::max() - digit) / 10;
        value = value * 10 + digit;
    }
    if (!fits)
        throw UsageError("--seed takes a whole number 0 to 18446744073709551615, not '" + text + "'",
                         command);
    return value;
}

// An absent option returns the fallback unchanged. Text that is not a whole number, is above
// highest, or is below lowest gives, for --bars 300, "--bars takes 1 to 256, not '300'".
int32_t ParseCount(const ParsedArguments& args, const std::string& name, int64_t lowest, int64_t highest,
                   int32_t fallback, const std::string& command) {
    if (!args.Has(name)) return fallback;
    const std::string& text = args.values.at(name);
    const std::optional<int64_t> value = ParseWhole(text, highest);
    if (!value || *value < lowest) {
        throw UsageError("--" + name + " takes " + std::to_string(lowest) + " to " + std::to_string(highest) +
                             ", not '" + text + "'",
                         command);
    }
    // Every highest passed in this file is at most kMaxCount, so the narrowing to int32_t keeps
    // the value.
    return static_cast<int32_t>(*value);
}

// With no --shard given, the default of index 0 of 1 makes the whole set a single shard.
struct Shard {
    int64_t index = 0;  // from 0
    int64_t count = 1;
};

// "2/4" gives index 1 of 4. Text with no slash, a part that is not a number, a K of 0, or a K
// above N throws. With no --shard the whole set is one shard.
Shard ParseShard(const ParsedArguments& args, const std::string& command) {
    if (!args.Has("shard")) return {};
    const std::string& text = args.values.at("shard");
    const size_t slash = text.find('/');
    const std::optional<int64_t> k =
        slash == std::string::npos ? std::nullopt : ParseWhole(text.substr(0, slash), kMaxCount);
    const std::optional<int64_t> n =
        slash == std::string::npos ? std::nullopt : ParseWhole(text.substr(slash + 1), kMaxCount);
    if (!k || !n || *k < 1 || *k > *n) {
        throw UsageError(
            "--shard takes K/N with 1 <= K <= N <= " + std::to_string(kMaxCount) + ", not '" + text + "'",
            command);
    }
    return {*k - 1, *n};
}

// The sidecar: what made the song, and its rows as the machine reads them,
// each with the sample it starts at. Empty values are null, notes their
// names, other values their bytes.
std::string Sidecar(const GeneratorOptions& o, int64_t item, const std::string& pattern,
                    const std::string& audio, const RenderOptions* render, const RenderReport* report,
                    const Song& song, const MachineDescription& machine) {
    // Built by appends in a fixed key order. Every string goes through JsonString, and numbers are
    // written bare.
    std::string json = "{\n";
    json += "  \"item\": " + std::to_string(item) + ",\n";
    json += "  \"seed\": " + std::to_string(o.seed) + ",\n";
    json += "  \"pattern\": " + JsonString(pattern) + ",\n";
    // The audio key appears only for a rendered song. Without --render audioName stays empty.
    if (!audio.empty()) json += "  \"audio\": " + JsonString(audio) + ",\n";
    json += "  \"options\": {\"style\": " + JsonString(o.style) + ", \"key\": " + JsonString(o.key) +
            ", \"scale\": " + JsonString(o.scale) + ", \"bars\": " + std::to_string(o.bars) +
            ", \"tracks\": " + std::to_string(o.tracks) + ", \"tempo\": " + std::to_string(o.beatsPerMinute) +
            ", \"ticks_per_beat\": " + std::to_string(o.ticksPerBeat) +
            ", \"swing\": " + std::to_string(o.swingPercent) + "},\n";
    if (render != nullptr && report != nullptr) {
        // The tail as asked: seconds, or "auto" for until every voice is off.
        char tailText[32] = "\"auto\"";
        // With a tail in seconds the field is a bare number. Otherwise it keeps the quoted string
        // "auto", so the JSON value is a number or a string.
        if (render->tailSeconds) std::snprintf(tailText, sizeof tailText, "%.4f", *render->tailSeconds);
        const std::string tail = tailText;
        char text[256];
        // The gain is stored in decibels as 20·log10(gain): a gain of 1 writes 0.0000 and a gain
        // of 0.5 writes -6.0206.
        std::snprintf(
            text, sizeof text,
            "  \"render\": {\"sample_rate\": %d, \"format\": %s, \"gain_db\": %.4f, \"tail_seconds\": "
            "%s, \"samples\": %lld, \"peak_dbfs\": ",
            report->sampleRate, JsonString(SampleFormatName(report->format)).c_str(),
            20 * std::log10(report->gain), tail.c_str(), static_cast<long long>(report->frames));
        json += text;
        // JSON has no literal for infinity or NaN, so a peak that is not finite is written as
        // null.
        if (std::isfinite(report->peakDbfs)) {
            std::snprintf(text, sizeof text, "%.4f},\n", report->peakDbfs);
            json += text;
        } else {
            json += "null},\n";
        }
    }
    json += "  \"columns\": [";
    // The labels follow parameter order, the same order as the values in each track's array below.
    for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
        json += (i > 0 ? ", " : "") + JsonString(machine.parameterList[i]->label);
    }
    json += "],\n  \"rows\": [\n";
    const SongSettings& s = song.settings;
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    // start is the running sample offset across the whole song. tick is the length of one tick at
    // the tempo in force, beginning with the song's opening tempo.
    int64_t start = 0;
    int64_t tick = TickSamples(s);
    bool first = true;
    // The order list is walked, not the pattern list. A pattern played twice therefore appears
    // twice, with different starts.
    for (const int32_t index : song.order) {
        const Pattern& pattern = song.patterns.at(static_cast<size_t>(index));
        size_t change = 0;
        for (int32_t t = 0; t < pattern.ticks; ++t) {
            // Changes are consumed in list order, one for each matching tick, so they must be
            // sorted by tick. Each change sets its tempo on the song's own settings. The new tick
            // length stays in force into later patterns until the next change.
            if (change < pattern.tempoChanges.size() && pattern.tempoChanges[change].tick == t) {
                SongSettings changed = s;
                changed.beatsPerMinute = pattern.tempoChanges[change++].beatsPerMinute;
                tick = TickSamples(changed);
            }
            json += first ? "    " : ",\n    ";
            first = false;
            json += "{\"start\": " + std::to_string(start) + ", \"pattern\": " + JsonString(pattern.name) +
                    ", \"tracks\": [";
            for (int32_t k = 0; k < s.tracks; ++k) {
                // Records are laid out tick by tick with every track's record inside each tick.
                // The offset is (t·tracks + k)·rowBytes.
                const uint8_t* row = pattern.rows.data() + (static_cast<size_t>(t) * s.tracks + k) * rowBytes;
                json += k > 0 ? ", [" : "[";
                for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
                    const ParameterDescriptor& p = *machine.parameterList[i];
                    if (i > 0) json += ", ";
                    // A byte equal to the column's empty value is written as null, a note as its
                    // name, and anything else as its number.
                    if (row[i] == static_cast<uint8_t>(p.emptyValue)) {
                        json += "null";
                    } else if (p.valueKind == kNoteValue) {
                        json += JsonString(NoteName(row[i]));
                    } else {
                        json += std::to_string(row[i]);
                    }
                }
                json += "]";
            }
            json += "]}";
            // Each start is the sum of the lengths of all earlier rows. RowSamples gives row t's
            // length from the current tick and the swing.
            start += RowSamples(tick, s.swingPercent, t);
        }
    }
    return json + "\n  ]\n}\n";
}

// The peak of a song as rendered with the render command's default tail,
// 1.0 at full scale: what the generator fits its volumes to.
PeakMeasure RenderedPeak(const MachineModule& module, std::optional<double> tailSeconds,
                         bool showProgress = false) {
    // The closure holds the module by reference, so the module must outlive every call. Each call
    // renders the whole song with the tail that RenderTail chooses and returns only its peak.
    return [&module, tailSeconds, showProgress](const Song& song) {
        LevelMeter meter;
        // A slow song renders for minutes: a terminal sees how far it got.
        Progress shown(showProgress ? SongSamples(song, 0) : 0, song.settings.sampleRate);
        shown.SetLabel("measuring the peak");
        int64_t done = 0;
        RenderSong(module, song, RenderTail(module.Description(), song, tailSeconds),
                   [&](const float* samples, int32_t count) {
                       meter.Add(samples, count);
                       // The running total of frames is what the progress display counts against
                       // the song's length in samples. When the display is off, that length is 0.
                       shown.Update(done += count);
                   });
        return static_cast<double>(meter.Peak());
    };
}

// The pattern reader's length limit, checked before a song is made: every
// bar is one pattern of the same ticks at the same tempo, so a song of one
// bar tells the length of the whole. A slow --tempo makes a short song long
// in samples; the message names the most bars that fit and the slowest tempo
// that fits the bars asked for.
void CheckGeneratedLength(const GeneratorOptions& options, const MachineDescription& machine,
                          const std::string& command) {
    // Resolving fixes "any" choices and defaults as the real song gets them. A single bar then
    // stands for every bar of that song.
    GeneratorOptions probe = ResolveGeneratorOptions(options);
    probe.bars = 1;
    const Song bar = GenerateSong(probe, machine);
    const int64_t barTicks = bar.patterns.at(0).ticks;
    // Gives the samples in one bar at a given tempo, with the swing applied from row 0 across the
    // bar's ticks.
    const auto barSamples = [&](int32_t beatsPerMinute) {
        SongSettings settings = bar.settings;
        settings.beatsPerMinute = beatsPerMinute;
        return RowsSamples(TickSamples(settings), settings.swingPercent, 0, barTicks);
    };
    // Only the samples can run over: bars of four beats at up to 256 ticks a
    // beat keep the ticks in.
    static_assert(int64_t{kMaxGeneratedBars} * 4 * 256 <= kMaxSongTicks);
    const int64_t bars = options.bars;
    // bars·barSamples(tempo) is the song's full length, since every bar is the same. Within the
    // limit, nothing more is checked.
    if (bars * barSamples(probe.beatsPerMinute) <= kMaxSongSamples) return;
    // Bars shorten as the tempo rises: the slowest that fits, searched.
    int32_t slow = probe.beatsPerMinute, fast = kHighestTempo;
    while (slow + 1 < fast) {
        const int32_t middle = slow + (fast - slow) / 2;
        (bars * barSamples(middle) <= kMaxSongSamples ? fast : slow) = middle;
    }
    const int32_t rate = bar.settings.sampleRate;
    // The bars suggested are the limit divided by one bar's samples at the tempo asked for,
    // rounded down.
    throw UsageError("the song would be longer than " + std::to_string(kMaxSongSamples) + " samples (" +
                         SongLimitDuration(rate) + " at " + std::to_string(rate) +
                         " Hz), the most a pattern file plays: use --bars " +
                         std::to_string(kMaxSongSamples / barSamples(probe.beatsPerMinute)) +
                         " or fewer, or --tempo " + std::to_string(fast) + " or faster",
                     command);
}

// The pattern reader's size limit, checked before a song is made: every bar
// of a song of these options is as long in text (the rows are of fixed
// width), so songs of one and two bars tell the length of the whole.
void CheckGeneratedSize(const GeneratorOptions& options, const MachineDescription& machine,
                        const std::string& command) {
    // The length is checked first, so a song that is both too long and too large is reported as
    // too long.
    CheckGeneratedLength(options, machine, command);
    GeneratorOptions probe = ResolveGeneratorOptions(options);
    probe.bars = 1;
    const auto one = static_cast<int64_t>(GeneratePattern(probe, machine).size());
    probe.bars = 2;
    // The second bar's extra text is measured as the size of a two-bar song minus that of a
    // one-bar song. This leaves out the heading and other text that does not repeat.
    const int64_t bar = static_cast<int64_t>(GeneratePattern(probe, machine).size()) - one;
    // Bar names and the heading grow by a digit now and then.
    constexpr int64_t kSlackPerBar = 2;
    // For a one-bar size of 1000 and 600 bytes a bar, ten bars estimate 1000 + 9·602 = 6418 bytes.
    const auto bytes = [&](int64_t bars) { return one + (bars - 1) * (bar + kSlackPerBar); };
    if (bytes(options.bars) <= static_cast<int64_t>(kMaxPatternFileBytes)) return;
    // This inverts the estimate, giving the most bars whose size stays within the limit. For a
    // limit of 7000, 1000 and 602 give 6000/602 + 1 = 10 bars.
    const int64_t fitting = (static_cast<int64_t>(kMaxPatternFileBytes) - one) / (bar + kSlackPerBar) + 1;
    throw UsageError("the song would be some " + std::to_string(bytes(options.bars)) +
                         " bytes of pattern text, over the " + std::to_string(kMaxPatternFileBytes >> 20) +
                         " MiB (" + std::to_string(kMaxPatternFileBytes) +
                         " bytes) a pattern file holds: use --bars " + std::to_string(fitting) +
                         " or fewer, or fewer --tracks or --ticks-per-beat",
                     command);
}

// A render whose peak, before any gain, is within this of the limit is
// generated again with the peak measured, which settles it exactly.
constexpr double kRefitAboveDbfs = -1.5;

// The index counts from 0 across the whole set, not within the shard. The manifest lines, one per
// file, come from MakeItem or from the shard's journal.
struct SetItem {
    int64_t index = 0;
    std::string name;                   // file name without extension
    std::vector<std::string> manifest;  // "SUM  FILE" lines
};

// One song of a set: its pattern, rendering and sidecar; each file whole or
// not at all.
JobOutcome MakeItem(const MachineModule& module, const GeneratorOptions& base, const RenderOptions* render,
                    const std::string& ext, const std::filesystem::path& dir, SetItem& item) {
    JobOutcome outcome;
    try {
        GeneratorOptions options = base;
        // Unsigned addition wraps, so seed 18446744073709551615 with item 1 gives seed 0.
        options.seed = base.seed + static_cast<uint64_t>(item.index);  // wraps past 2^64, as documented
        const GeneratorOptions resolved = ResolveGeneratorOptions(options);
        const MachineDescription& machine = module.Description();
        std::string text = GeneratePattern(resolved, machine);
        const std::string patternName = item.name + ".txt";
        const std::string jsonName = item.name + ".json";
        // The generated text is read back as a pattern file would be. The song that is rendered is
        // therefore exactly what the .txt holds.
        Song song = ReadSong(text, patternName, machine);
        std::optional<RenderReport> report;
        std::string audioName;
        if (render != nullptr) {
            audioName = item.name + "." + ext;
            const std::string audioPath = (dir / audioName).string();
            // This renders at most twice. The second pass sets refit, which ends the loop after
            // that render whatever its peak.
            for (bool refit = false;; refit = true) {
                report = RenderToFile(module, song, audioPath, *render, &gStopRequested, false);
                // A stopped render returns before the pattern or sidecar is written. The item is
                // then absent from the manifest and the journal.
                if (report->stopped) {
                    outcome.err = "octobass: " + QuotedName(audioPath) + ": render stopped, not written\n";
                    outcome.exitCode = kExitSignalBase + gStopSignal.load();
                    return outcome;
                }
                // Subtracting the gain in decibels gives the peak before gain. Gain 0.5 (-6.02 dB)
                // and a file peak of -7 dBFS give -0.98, which is above -1.5, so the song is
                // generated again.
                if (refit || report->peakDbfs - 20 * std::log10(report->gain) <= kRefitAboveDbfs) break;
                // The generator's first measure is of the song just written:
                // at unit gain the file's peak is that measure, the same
                // float, so it is taken rather than rendered again.
                const float written = report->gain == 1.0 ? report->peak : -1.0F;
                PeakMeasure measure = [&, rendered = RenderedPeak(module, render->tailSeconds),
                                       first = true](const Song& measured) mutable {
                    // Only the generator's first measure can take the written peak. Later measures
                    // are of changed songs and are rendered.
                    const bool known = first && written >= 0;
                    first = false;
                    return known ? static_cast<double>(written) : rendered(measured);
                };
                std::string refitted = GeneratePattern(resolved, machine, measure);
                // A peak within the generator's bound leaves the song as it
                // was, and the file already holds its render.
                if (refitted == text) break;
                // A changed song replaces both the text and the parsed song. The next pass renders
                // it over the same audio file.
                text = std::move(refitted);
                song = ReadSong(text, patternName, machine);
            }
            // The audio is hashed only after the last render, so its manifest line matches the
            // file left on disk.
            item.manifest.push_back(Sha256OfFile(audioPath) + "  " + audioName);
        } else {
            // Without --render the generator still fits volumes to a measured peak. The pattern is
            // then the same whether or not a set is rendered.
            text = GeneratePattern(resolved, machine, RenderedPeak(module, std::nullopt));
            song = ReadSong(text, patternName, machine);
        }
        // The pattern is hashed from the text in memory, the same bytes just written, so the file
        // is not read back.
        WriteWholeFile((dir / patternName).string(), text, OutputSync::kWithSet);
        item.manifest.push_back(Sha256Hex(text) + "  " + patternName);
        const std::string json = Sidecar(resolved, item.index, patternName, audioName, render,
                                         report ? &*report : nullptr, song, machine);
        WriteWholeFile((dir / jsonName).string(), json, OutputSync::kWithSet);
        item.manifest.push_back(Sha256Hex(json) + "  " + jsonName);
        // snprintf cuts the summary at 511 characters instead of overrunning the buffer.
        char line[512];
        std::snprintf(line, sizeof line, "%s: seed %" PRIu64 ", %s in %s %s", item.name.c_str(),
                      resolved.seed, resolved.style.c_str(), resolved.key.c_str(), resolved.scale.c_str());
        outcome.out = line;
        if (report) {
            std::snprintf(line, sizeof line, ", %.3f s, peak %.2f dBFS",
                          static_cast<double>(report->frames) / report->sampleRate, report->peakDbfs);
            outcome.out += line;
        }
        outcome.out += "\n";
        outcome.exitCode = kExitSuccess;
    } catch (const PlayError& error) {
        outcome.err = "octobass: cannot play " + item.name + ": " + error.what() + "\n";
        outcome.exitCode = kExitRenderFailure;
    } catch (const std::exception& error) {  // files, audio, out of memory
        outcome.err = "octobass: " + item.name + ": " + error.what() + "\n";
        outcome.exitCode = kExitRenderFailure;
    }
    return outcome;
}

// A song a stopped run of the shard already made (--resume) is kept when
// its files hold the bytes recorded for them; any other is made, and
// recorded once its files are in place.
JobOutcome MakeOrResumeItem(const MachineModule& module, const GeneratorOptions& base,
                            const RenderOptions* render, const std::string& ext,
                            const std::filesystem::path& dir, ShardJournal& journal, SetItem& item) {
    // The seed wraps the same way as in MakeItem, so the journal's record and this check agree for
    // every index.
    const uint64_t seed = base.seed + static_cast<uint64_t>(item.index);
    // The journal gives back the recorded manifest lines only when the item's files still hold the
    // bytes it recorded. Any other case makes the item again.
    if (std::optional<std::vector<std::string>> lines =
            journal.Finished(SetItemFiles(item.name, render != nullptr ? ext : ""), item.index, seed)) {
        item.manifest = std::move(*lines);
        return {
            kExitSuccess, item.name + ": seed " + std::to_string(seed) + ", kept from an earlier run\n", {}};
    }
    JobOutcome outcome = MakeItem(module, base, render, ext, dir, item);
    // A failed item is not recorded, so a later --resume makes it again.
    if (outcome.exitCode != kExitSuccess) return outcome;
    try {
        // An item is recorded only after all its files are written. A failure to record is
        // reported as a render failure, even though the files exist.
        journal.Record(item.manifest);
    } catch (const std::exception& error) {
        return {kExitRenderFailure, {}, "octobass: " + item.name + ": " + error.what() + "\n"};
    }
    return outcome;
}

// Every usage check, and a probe song, come before the output directory is made. A bad option
// therefore leaves nothing on disk.
int RunSet(const ParsedArguments& args, const GeneratorOptions& base, const std::string& command) {
    namespace fs = std::filesystem;
    const fs::path dir = args.values.at("outdir");
    if (dir.empty()) throw UsageError("--outdir needs a directory", command);
    if (args.Has("output"))
        throw UsageError("-o writes one song; with --outdir each song gets its own files", command);
    const int64_t count = ParseCount(args, "count", 1, kMaxCount, 1, command);
    const Shard shard = ParseShard(args, command);
    const bool render = args.Has("render");
    RenderOptions renderOptions = ParseRenderOptions(args, command);
    // The shard's manifest commits its songs: they reach the disk together
    // just before it (see OutputSync).
    renderOptions.sync = OutputSync::kWithSet;
    const std::string ext = args.Has("ext") ? args.values.at("ext") : "wav";
    // The extension is joined to each file name in the directory, so a slash, which would name
    // another directory, is refused.
    if (ext.empty() || ext.find('/') != std::string::npos)
        throw UsageError("--ext takes a file extension such as flac", command);
    // Without --render, the audio options would have nothing to act on, so each one is refused by
    // name.
    if (!render) {
        for (const char* option : {"format", "dither", "gain", "normalize", "tail", "ext"}) {
            if (args.Has(option)) throw UsageError(std::string("--") + option + " needs --render", command);
        }
    } else {
        // Checks a sample audio name in the output directory, so a bad format or extension fails
        // before any song is made.
        CheckOutput((dir / ("song." + ext)).string(), renderOptions, command);
    }
    // The shard's songs: every N-th from its own, so shards are equal to within one.
    std::vector<SetItem> items;
    // With --count 10 and --shard 2/4 this shard gets items 1, 5 and 9. The four shards get 3, 3,
    // 2 and 2 songs, and each item falls in exactly one shard.
    for (int64_t i = shard.index; i < count; i += shard.count)
        items.push_back({i, SetItemName(i, count), {}});
    // The item count is passed so the number of jobs can be limited to the work there is.
    const int32_t threads = ParseJobs(args, items.size(), command);
    const MachineModule module(ModulePath(args));
    // A first song made here turns a machine or option the generator cannot
    // use into one error, before any file or folder is made.
    try {
        // The whole song is made once and thrown away. This turns a generator error into a usage
        // error before the size check and any file are made.
        GenerateSong(ResolveGeneratorOptions(base), module.Description());
        CheckGeneratedSize(base, module.Description(), command);
    } catch (const GeneratorError& error) {
        throw UsageError(error.what(), command);
    }
    MakeOutputDirectory(dir.string(), "--outdir", command);
    // The set's description is written or compared here. A directory that holds another set's is
    // refused before the journal is opened.
    ClaimSetDirectory(dir, DescribeSet(base, count, shard.count, args), command);
    const std::string manifestName = ShardManifestName(shard.index, shard.count);
    ShardJournal journal(dir, manifestName, args.Has("resume"));
    // Held for the whole run, so a signal sets the stop flag each render checks instead of killing
    // the process mid-file.
    const StopSignals signals;
    const std::vector<JobOutcome> outcomes = RunInOrder(items.size(), threads, [&](size_t i) {
        return MakeOrResumeItem(module, base, render ? &renderOptions : nullptr, ext, dir, journal, items[i]);
    });
    // On any failure the shard's manifest is not written and its journal stays. A --resume of the
    // same shard can then keep the songs that finished.
    const int exitCode = FinishJobs(outcomes, "songs");
    if (exitCode != kExitSuccess) return exitCode;
    std::vector<std::string> lines;
    for (const SetItem& item : items) lines.insert(lines.end(), item.manifest.begin(), item.manifest.end());
    // Sorting makes the manifest independent of the order in which jobs finish.
    SortManifestLines(lines);
    std::string manifest;
    for (const std::string& line : lines) manifest += line + "\n";
    // The songs' files reach the disk before the manifest is written. A manifest on disk therefore
    // implies that every song it lists is there.
    SyncFileSystem(dir.string());
    WriteWholeFile((dir / manifestName).string(), manifest);
    // The journal is removed only after the manifest is written. A stop between the two leaves the
    // journal, which a --resume can still use.
    journal.Remove();
    std::printf("Wrote %s and %s in %s\n", Counted(static_cast<int64_t>(items.size()), "song").c_str(),
                manifestName.c_str(), QuotedName(dir.string()).c_str());
    return kExitSuccess;
}

// Names are padded to 17 columns so the summaries line up. Keys are printed on a single line.
void PrintChoices() {
    std::printf("Styles:\n");
    for (const GeneratorChoice& style : GeneratorStyles())
        std::printf("  %-17s %s\n", style.name.c_str(), style.summary.c_str());
    std::printf("Scales:\n");
    for (const GeneratorChoice& scale : GeneratorScales())
        std::printf("  %-17s %s\n", scale.name.c_str(), scale.summary.c_str());
    std::printf("Keys:\n ");
    for (const std::string& key : GeneratorKeys()) std::printf(" %s", key.c_str());
    std::printf("\n");
}

}  // namespace

// Help and --list come before any other check. --merge and --outdir then branch off, and otherwise
// one pattern is written to a file or to standard output.
int RunGenerate(const std::vector<std::string>& argList) {
    const std::string command = "octobass generate";
    std::vector<OptionSpec> optionTable = {
        {"output", 'o', true}, {"outdir", 0, true}, {"count", 0, true},          {"seed", 0, true},
        {"style", 0, true},    {"key", 0, true},    {"scale", 0, true},          {"bars", 0, true},
        {"tracks", 0, true},   {"tempo", 0, true},  {"ticks-per-beat", 0, true}, {"swing", 0, true},
        {"render", 0, false},  {"shard", 0, true},  {"merge", 0, true},          {"resume", 0, false},
        {"list", 0, false},    {"help", 'h', false}};
    // The render options are added so they parse in every mode. Whether they may be used is
    // checked later, against --outdir and --render.
    optionTable.insert(optionTable.end(), RenderFileOptionSpecs().begin(), RenderFileOptionSpecs().end());
    const ParsedArguments args = ParseArguments(argList, optionTable, command);
    if (args.Has("help")) {
        std::fputs(kGenerateHelp, stdout);
        return kExitSuccess;
    }
    if (args.Has("list")) {
        PrintChoices();
        return kExitSuccess;
    }
    if (!args.positional.empty())
        throw UsageError("unexpected argument '" + args.positional.front() + "'", command);
    if (args.Has("merge")) {
        // args.values counts --merge itself, so any other option given alongside it is refused.
        if (args.values.size() > 1)
            throw UsageError("--merge DIR takes no other option: the set's description holds them", command);
        return RunMergeSet(args.values.at("merge"));
    }
    GeneratorOptions options;
    if (args.Has("seed")) options.seed = ParseSeed(args.values.at("seed"), command);
    if (args.Has("style")) options.style = args.values.at("style");
    if (args.Has("key")) options.key = args.values.at("key");
    if (args.Has("scale")) options.scale = args.values.at("scale");
    // Each song option keeps its GeneratorOptions default when it is not given, and its range is
    // checked here.
    options.bars = ParseCount(args, "bars", 1, kMaxGeneratedBars, options.bars, command);
    // Octobass plays 1 to 8 tracks; a module with fewer says so when the song is made.
    options.tracks = ParseCount(args, "tracks", 1, 8, options.tracks, command);
    options.beatsPerMinute = ParseCount(args, "tempo", 1, 1000, options.beatsPerMinute, command);
    options.ticksPerBeat = ParseCount(args, "ticks-per-beat", 1, 256, options.ticksPerBeat, command);
    options.swingPercent =
        ParseCount(args, "swing", kStraightSwing, kHighestSwing, options.swingPercent, command);
    try {
        // Resolving now turns an unknown style, key or scale into a usage error before a module is
        // loaded or a set is started.
        ResolveGeneratorOptions(options);
    } catch (const GeneratorError& error) {
        throw UsageError(error.what(), command);
    }
    if (args.Has("outdir")) return RunSet(args, options, command);
    // Without --outdir these options have nothing to act on, so each one is refused by name.
    for (const char* option : {"count", "shard", "resume", "render", "jobs", "format", "dither", "gain",
                               "normalize", "tail", "ext"}) {
        if (args.Has(option))
            throw UsageError(std::string("--") + option + " is for a set written with --outdir", command);
    }
    // Pattern text: to standard output, or to a file named as one.
    const std::string output = args.Has("output") ? args.values.at("output") : "-";
    if (output.empty()) throw UsageError("no output file given (-o OUT)", command);
    RequireOutputExtension(output, {".txt", ""}, "pattern", command);
    // The module path is refused as the output, so the text cannot be written over the module
    // being loaded.
    RefuseInputAsOutput({ModulePath(args)}, output);
    const MachineModule module(ModulePath(args));
    std::string text;
    try {
        // The size check comes before generating, so an oversized request fails before any peak is
        // measured. The progress display is on here because a single song may render for a long
        // time.
        CheckGeneratedSize(options, module.Description(), command);
        text = GeneratePattern(options, module.Description(), RenderedPeak(module, std::nullopt, true));
    } catch (const GeneratorError& error) {
        throw UsageError(error.what(), command);
    }
    // The text is written only after generation has fully succeeded, so a failure leaves no
    // partial output.
    WriteWholeFile(output, text);
    return kExitSuccess;
}
