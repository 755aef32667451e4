// One render of a song into one audio file, shared by the single render, the
// stems and the batch: the file appears whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "cli/options.h"
#include "engine/module_loader.h"
#include "engine/note_ends.h"
#include "engine/player.h"
#include "song/midi_song.h"
#include "song/song.h"

struct RenderOptions {
    SampleFormat format = SampleFormat::kFloat;
    bool formatGiven = false;  // else each file's container picks its default
    // Time rendered after the last tick; none renders until every voice is off.
    std::optional<double> tailSeconds;
    bool dither = false;  // pcm8 and pcm16 only
    double gainDb = 0;    // 0 leaves the samples as the machine made them
    std::optional<double> normalizeDbfs;
    MidiImportOptions midi;                   // how a MIDI file maps onto the machine
    OutputSync sync = OutputSync::kEachFile;  // kWithSet for the members of a generated set
};

// --tail's value: seconds, or nothing for "auto"; throws UsageError.
std::optional<double> ParseTail(const std::string& text, const std::string& command);

struct RenderReport {
    std::string path;
    std::string container;  // "WAV", "FLAC", ...
    SampleFormat format = SampleFormat::kFloat;
    double gain = 1.0;              // linear, as applied
    bool streamed = false;          // written in place into a stream
    bool toStandardOutput = false;  // the audio went to our standard output
    int32_t sampleRate = 0;
    int64_t frames = 0;
    double peakDbfs = 0;
    float peak = 0;  // the largest magnitude written, after the gain, full scale 1.0
    int64_t clipped = 0;
    bool stopped = false;  // stop was raised: nothing written, or a stream cut short
};

// Checks that outputPath's extension names a container libsndfile writes and
// that it holds the encoding and dither asked for; throws UsageError for
// command otherwise.
void CheckOutput(const std::string& outputPath, const RenderOptions& options, const std::string& command);
// Refuses (UsageError for command) an output whose container cannot hold
// the song's sample rate in the encoding asked for (Opus at 44100 Hz).
void CheckOutputRate(const std::string& outputPath, const RenderOptions& options, int32_t sampleRate,
                     const std::string& command);
// The options of every render into files: --format, --dither, --gain,
// --normalize, --tail, --module, and --jobs and --ext for many files.
const std::vector<OptionSpec>& RenderFileOptionSpecs();
// Reads the encoding, level and tail of those options (not the MIDI
// mapping); throws UsageError for command.
RenderOptions ParseRenderOptions(const ParsedArguments& args, const std::string& command);
// Reads --dither, --gain and --normalize into options; throws UsageError.
void ParseLevelOptions(const ParsedArguments& args, RenderOptions& options, const std::string& command);
// Renders song into outputPath. With --normalize or an integer encoding a
// first pass finds the peak (renders are deterministic), so the gain is set
// and a coming clip is warned about on stderr before anything is written.
// Throws AudioFileError (also for a song longer
// than the file can count, before writing) and PlayError. With progress, a
// terminal shows how far it got.
RenderReport RenderToFile(const MachineModule& module, const Song& song, const std::string& outputPath,
                          const RenderOptions& options, const std::atomic<bool>* stop, bool progress);
// What the command prints after a render: "Wrote ...", length, peak, clipping.
std::string DescribeRender(const RenderReport& report);
