// Seeded bass lines: a song in a key, scale and style, made from a small
// table of probabilities per style and a random generator of our own, so the
// same options and seed give the same song on every machine and compiler.
// The command and the web page both call GeneratePattern.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/machine_description.h"
#include "song/song.h"

// SplitMix64: a 64-bit counter passed through a fixed mixing function. Its
// output depends on nothing but the seed, and every mapping onto ranges is
// done here, in integers.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    // A whole number in [0, count), unbiased (draws past the last full run
    // of count are thrown away), for count >= 1.
    uint32_t Below(uint32_t count);
    // True with a chance of percent in 100.
    bool Chance(int32_t percent) { return static_cast<int32_t>(Below(100)) < percent; }

private:
    uint64_t state_;
};

// A name the options do not know, or a count out of range.
class GeneratorError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "any" for style, key or scale picks one from the seed.
inline constexpr const char* kAnyChoice = "any";

struct GeneratorOptions {
    uint64_t seed = 1;
    std::string style = "acid";
    std::string key = "A";  // C, C#, D, ... B
    std::string scale = "minor";
    int32_t bars = 2;  // of four beats; each bar is a pattern
    int32_t tracks = 1;
    int32_t beatsPerMinute = 125;
    int32_t ticksPerBeat = 4;
    int32_t swingPercent = kStraightSwing;
};

constexpr int32_t kMaxGeneratedBars = 256;

// What a UI lists: names and a line about each.
struct GeneratorChoice {
    std::string name;
    std::string summary;
};
std::vector<GeneratorChoice> GeneratorStyles();
std::vector<GeneratorChoice> GeneratorScales();
std::vector<std::string> GeneratorKeys();

// The options with "any" resolved from the seed, every value checked; throws
// GeneratorError naming what is wrong.
GeneratorOptions ResolveGeneratorOptions(const GeneratorOptions& options);

// The lowest and highest note bytes a style plays in a key (the root's
// octave and its jumps).
struct NoteRange {
    uint8_t lowest;
    uint8_t highest;
};
NoteRange StyleNoteRange(const std::string& style, const std::string& key);
// Semitones above the key that the scale holds, rising from 0.
std::vector<int32_t> ScaleSteps(const std::string& scale);

// Renders a song and returns its peak, 1.0 at full scale. The song room
// cannot render; the command and the page pass their player.
using PeakMeasure = std::function<double(const Song&)>;
// The highest peak a generated song may reach: -1 dBFS.
constexpr double kGeneratedPeak = 0.891250938133746;
// What a song over it is lowered to: about -2 dBFS.
constexpr double kLoweredPeak = 0.79;

// The song for resolved options, on a machine with Octobass's track
// parameters (found by label); throws GeneratorError for a machine without
// them or options it cannot play.
Song GenerateSong(const GeneratorOptions& options, const MachineDescription& machine);
// The song as pattern text, a comment heading it with the options. With a
// measure, a song that peaks over kGeneratedPeak has every Volume lowered by
// one factor (kLoweredPeak over its peak, in integers) until it does not;
// the styles' volumes leave that rare.
std::string GeneratePattern(const GeneratorOptions& options, const MachineDescription& machine,
                            const PeakMeasure& measure = {});
// The comment line(s) GeneratePattern heads the text with.
std::string DescribeGeneratorOptions(const GeneratorOptions& resolved);
