// Seeded bass lines. A style is a row of the table below: how often a step
// rests, holds on, slides, is accented or jumps an octave, how the next note
// is chosen, and where the filter starts and how far it wanders. Everything
// random comes from one SplitMix64 stream in a fixed order of draws.
#include "song/generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "song/pattern_reader.h"
#include "song/pattern_writer.h"

namespace {

struct ByteRange {
    int32_t lowest;
    int32_t highest;
};

// Chances in percent, per step or per note.
struct Chances {
    int32_t rest;        // a step starts no note
    int32_t hold;        // a note holds on into the next step (drawn again each step)
    int32_t slide;       // a note glides into the note right after it
    int32_t accent;      // Volume and Envmod raised together
    int32_t octaveJump;  // a note an octave above its degree
};

// Weights of the next note's choice.
struct Weights {
    int32_t root, fifth, third;  // of the bar's chord
    int32_t step;                // a scale step up or down from the last note
    int32_t any;                 // any note of the scale
};

// The sound: where Cutoff, Resonance, Envmod and Decay start, and how the
// filter wanders within its ranges.
struct Sound {
    uint8_t waveform;  // 00 sine, 01 sawtooth, 02 pulse, 03 triangle
    ByteRange cutoff, resonance, envmod, decay;
    int32_t wander;      // how far Cutoff, Resonance and Decay move at a change
    int32_t filterMove;  // chance in percent that a beat changes the filter
    uint8_t volume, accentVolume;
    int32_t accentEnvmod;  // added to Envmod on an accent
};

struct Style {
    const char* name;
    const char* summary;
    int32_t stepsPerBeat;  // 4 sixteenths, 2 eighths, 1 quarters
    int32_t rootOctave;    // of the key's note, in the machine's octave numbering
    int32_t octaves;       // notes lie within this many octaves from the root
    bool arpeggio;         // plays the bar's chord up and down instead of choosing
    bool progression;      // bars move between chords of the key
    Chances chances;
    Weights weights;
    Sound sound;
};

// Volumes keep every song of a style below -1 dBFS, resonance and accents
// included (the generator's tests render a table of them); a song of several
// tracks shares that level between them (see TrackVolume).
// clang-format off
constexpr std::array<Style, 4> kStyles = {{
    {"acid", "sixteenths on a sawtooth: slides, accents, octave jumps, a wandering resonant filter",
     4, 3, 2, false, false,
     // rest hold slide accent jump      root fifth third step any
     {25, 15, 20, 25, 20},              {35, 15, 10, 25, 15},
     // wave cutoff        resonance     envmod        decay        wander move volume accent +envmod
     {0x01, {0x08, 0x40}, {0x40, 0x78}, {0x20, 0x50}, {0x08, 0x30}, 6, 30, 0x10, 0x16, 0x28}},
    {"sub", "long low sine notes on the root and fifth",
     2, 2, 1, false, true,
     {20, 60, 10, 10, 0},               {60, 30, 10, 0, 0},
     {0x00, {0x30, 0x60}, {0x00, 0x20}, {0x00, 0x10}, {0x20, 0x50}, 4, 10, 0x50, 0x58, 0x08}},
    {"walking", "a triangle on every beat, stepping through the scale toward the chord",
     1, 2, 2, false, true,
     {0, 5, 5, 15, 10},                 {20, 15, 15, 45, 5},
     {0x03, {0x28, 0x50}, {0x08, 0x30}, {0x08, 0x20}, {0x18, 0x40}, 4, 15, 0x3A, 0x40, 0x10}},
    {"arpeggio", "the bar's chord up and down in pulse sixteenths",
     4, 3, 2, true, true,
     {10, 0, 10, 20, 0},                {0, 0, 0, 0, 0},
     {0x02, {0x10, 0x48}, {0x30, 0x60}, {0x18, 0x40}, {0x08, 0x28}, 5, 20, 0x14, 0x1A, 0x20}},
}};
// clang-format on

struct Scale {
    const char* name;
    const char* summary;
    std::vector<int32_t> steps;
};

const std::vector<Scale>& Scales() {
    static const std::vector<Scale> scales = {
        {"major", "Ionian: bright", {0, 2, 4, 5, 7, 9, 11}},
        {"minor", "natural minor, Aeolian", {0, 2, 3, 5, 7, 8, 10}},
        {"dorian", "minor with a raised sixth", {0, 2, 3, 5, 7, 9, 10}},
        {"phrygian", "minor with a lowered second", {0, 1, 3, 5, 7, 8, 10}},
        {"minor-pentatonic", "five notes: 1, b3, 4, 5, b7", {0, 3, 5, 7, 10}},
        {"chromatic", "all twelve semitones", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    return scales;
}

constexpr std::array<const char*, 12> kKeys = {"C",  "C#", "D",  "D#", "E",  "F",
                                               "F#", "G",  "G#", "A",  "A#", "B"};

// Bars move between the chords on the scale's I, IV, V and VI when a style
// follows a progression (I twice as often); the first bar is always on the
// key. Seven-note scales have these degrees; the others take the notes a
// fourth, a fifth and a major sixth above the key, or the next ones above
// (minor-pentatonic has no sixth: its bVII stands in).
constexpr std::array<int32_t, 5> kSevenNoteBarRoots = {0, 0, 3, 4, 5};
constexpr std::array<int32_t, 5> kBarRootSemitones = {0, 0, 5, 7, 9};
constexpr size_t kSevenNotes = 7;

const Style& FindStyle(const std::string& name) {
    for (const Style& style : kStyles) {
        if (name == style.name) return style;
    }
    std::string names;
    for (const Style& style : kStyles) names += std::string(names.empty() ? "" : ", ") + style.name;
    throw GeneratorError("unknown style \"" + name + "\"; the styles are " + names + " (or any)");
}

const Scale& FindScale(const std::string& name) {
    for (const Scale& scale : Scales()) {
        if (name == scale.name) return scale;
    }
    std::string names;
    for (const Scale& scale : Scales()) names += std::string(names.empty() ? "" : ", ") + scale.name;
    throw GeneratorError("unknown scale \"" + name + "\"; the scales are " + names + " (or any)");
}

// A key written with a flat names the sharp a semitone below the next
// letter: Bb is A#, Db is C#. Anything else is returned as given.
std::string SharpKey(const std::string& key) {
    static constexpr std::string_view kLetters = "CDEFGAB";
    if (key.size() != 2 || key[1] != 'b') return key;
    const size_t letter = kLetters.find(key[0]);
    if (letter == std::string_view::npos || key[0] == 'C' || key[0] == 'F') return key;
    return std::string(1, kLetters[letter - 1]) + "#";
}

int32_t KeyIndex(const std::string& written) {
    const std::string key = SharpKey(written);
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (key == kKeys[i]) return static_cast<int32_t>(i);
    }
    throw GeneratorError("unknown key \"" + written +
                         "\"; keys are C, C#, D, D#, E, F, F#, G, G#, A, A#, B (or any)");
}

void CheckCount(int32_t value, int32_t lowest, int32_t highest, const char* what) {
    if (value < lowest || value > highest) {
        throw GeneratorError(std::string(what) + " must be " + std::to_string(lowest) + " to " +
                             std::to_string(highest) + ", got " + std::to_string(value));
    }
}

// The machine's columns, by label.
struct Columns {
    int32_t cutoff = -1, resonance = -1, envmod = -1, decay = -1, waveform = -1;
    int32_t note = -1, volume = -1, length = -1, slide = -1;
};

Columns FindColumns(const MachineDescription& machine) {
    Columns c;
    const std::pair<const char*, int32_t Columns::*> wanted[] = {
        {"Cutoff", &Columns::cutoff}, {"Resonance", &Columns::resonance}, {"Envmod", &Columns::envmod},
        {"Decay", &Columns::decay},   {"Waveform", &Columns::waveform},   {"Note", &Columns::note},
        {"Volume", &Columns::volume}, {"Note lenght", &Columns::length},  {"Slide note", &Columns::slide}};
    for (const auto& [label, field] : wanted) {
        for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
            if (std::strcmp(machine.parameterList[i]->label, label) == 0) c.*field = i;
        }
        if (c.*field < 0) {
            throw GeneratorError(std::string("the machine ") + machine.fullName + " has no \"" + label +
                                 "\" track parameter to generate for");
        }
    }
    return c;
}

// One note of a line, in steps.
struct Note {
    int32_t step;
    int32_t steps;     // how long it lasts
    int32_t semitone;  // above the root of the key
    bool accent;
    bool slide = false;
};

// Semitones above the key of a scale degree, degrees past the scale climbing
// octaves, folded down into the style's octaves.
int32_t DegreeSemitone(const std::vector<int32_t>& scale, int32_t degree, int32_t octaves) {
    const int32_t n = static_cast<int32_t>(scale.size());
    int32_t semitone = scale[static_cast<size_t>(degree % n)] + 12 * (degree / n);
    while (semitone >= 12 * octaves) semitone -= 12;
    return semitone;
}

// The degree whose semitone lies nearest above `semitone` (the third and
// fifth of scales that lack them exactly).
int32_t DegreeNear(const std::vector<int32_t>& scale, int32_t semitone) {
    for (size_t d = 0; d < scale.size(); ++d) {
        if (scale[d] >= semitone) return static_cast<int32_t>(d);
    }
    return static_cast<int32_t>(scale.size()) - 1;
}

// A weighted choice: the index of the weight the draw falls in.
int32_t Pick(SplitMix64& random, const std::vector<int32_t>& weights) {
    int32_t total = 0;
    for (int32_t w : weights) total += w;
    int32_t draw = static_cast<int32_t>(random.Below(static_cast<uint32_t>(std::max(total, 1))));
    for (size_t i = 0; i < weights.size(); ++i) {
        if (draw < weights[i]) return static_cast<int32_t>(i);
        draw -= weights[i];
    }
    return 0;
}

std::vector<Note> MakeLine(SplitMix64& random, const Style& style, const std::vector<int32_t>& scale,
                           int32_t bars, int32_t stepsPerBar) {
    const int32_t n = static_cast<int32_t>(scale.size());
    const int32_t third = DegreeNear(scale, 3);
    const int32_t fifth = DegreeNear(scale, 7);
    std::vector<Note> line;
    int32_t last = 0;  // degree of the last note
    const int32_t steps = bars * stepsPerBar;
    std::array<int32_t, 5> barRoots = kSevenNoteBarRoots;
    if (scale.size() != kSevenNotes) {
        for (size_t i = 0; i < barRoots.size(); ++i) barRoots[i] = DegreeNear(scale, kBarRootSemitones[i]);
    }
    int32_t barRoot = 0;
    for (int32_t step = 0; step < steps;) {
        if (step % stepsPerBar == 0 && step > 0 && style.progression) {
            barRoot = barRoots[random.Below(barRoots.size())];
        }
        const int32_t inBar = step % stepsPerBar;
        // A progression is heard on each bar's first beat: it never rests.
        const bool barStart = style.progression && inBar == 0;
        if (step > 0 && !barStart && random.Chance(style.chances.rest)) {
            ++step;
            continue;
        }
        int32_t degree = barRoot;
        if (style.arpeggio) {
            // Root, third, fifth, octave and back down, a chord tone a step.
            constexpr std::array<int32_t, 6> kShape = {0, 1, 2, 3, 2, 1};
            const int32_t tones[4] = {barRoot, barRoot + third, barRoot + fifth, barRoot + n};
            degree = tones[kShape[static_cast<size_t>(inBar) % kShape.size()]];
        } else if (step > 0 && (inBar != 0 || !style.progression)) {
            switch (Pick(random, {style.weights.root, style.weights.fifth, style.weights.third,
                                  style.weights.step, style.weights.any})) {
                case 0:
                    degree = barRoot;
                    break;
                case 1:
                    degree = barRoot + fifth;
                    break;
                case 2:
                    degree = barRoot + third;
                    break;
                case 3:
                    degree = std::max(0, last + (random.Chance(50) ? 1 : -1));
                    break;
                default:
                    degree = static_cast<int32_t>(random.Below(static_cast<uint32_t>(n)));
                    break;
            }
        }
        last = degree;
        int32_t length = 1;
        // Nor is a note held over into the next bar, which starts its own root.
        while (step + length < steps && !(style.progression && (step + length) % stepsPerBar == 0) &&
               random.Chance(style.chances.hold))
            ++length;
        int32_t semitone = DegreeSemitone(scale, degree, style.octaves);
        if (step > 0 && style.octaves > 1 && semitone < 12 && random.Chance(style.chances.octaveJump)) {
            semitone += 12;
        }
        const bool accent = random.Chance(style.chances.accent);
        line.push_back({step, length, semitone, accent});
        step += length;
    }
    // A slide joins a note to the one right after it: the note lasts one row
    // into the next, the way a slide is written for the machine.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i + 1].step == line[i].step + line[i].steps && random.Chance(style.chances.slide))
            line[i].slide = true;
    }
    return line;
}

uint8_t ClampByte(int32_t value, ByteRange range) {
    return static_cast<uint8_t>(std::clamp(value, range.lowest, range.highest));
}

// A value drawn within a range, and one moved by up to `wander` either way.
int32_t Within(SplitMix64& random, ByteRange range) {
    return range.lowest +
           static_cast<int32_t>(random.Below(static_cast<uint32_t>(range.highest - range.lowest + 1)));
}
int32_t Wander(SplitMix64& random, int32_t value, int32_t wander, ByteRange range) {
    return ClampByte(
        value + static_cast<int32_t>(random.Below(static_cast<uint32_t>(2 * wander + 1))) - wander, range);
}

// Several tracks share the level of one, so their sum stays as loud.
uint8_t TrackVolume(uint8_t volume, int32_t tracks) {
    return static_cast<uint8_t>(std::max(1, volume / tracks));
}

uint8_t NoteByte(int32_t absolute) {
    return static_cast<uint8_t>((absolute / 12) << 4 | (absolute % 12 + 1));
}

// Lowers every Volume by the factor that brings the measured peak to
// kLoweredPeak, until the peak is within kGeneratedPeak. The peak of a render
// is the same on every machine, and a division and a floor are exact in
// IEEE arithmetic, so the bytes are too.
void FitVolumes(Song& song, const MachineDescription& machine, const PeakMeasure& measure) {
    constexpr int kMaxAttempts = 8;
    const int32_t volume = FindColumns(machine).volume;
    const uint8_t empty = static_cast<uint8_t>(machine.parameterList[volume]->emptyValue);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const double peak = measure(song);
        if (!(peak > kGeneratedPeak)) return;
        const double factor = kLoweredPeak / peak;
        for (Pattern& pattern : song.patterns) {
            for (size_t at = static_cast<size_t>(volume); at < pattern.rows.size();
                 at += static_cast<size_t>(song.rowBytes)) {
                uint8_t& byte = pattern.rows[at];
                if (byte != empty) byte = static_cast<uint8_t>(std::max(1.0, std::floor(byte * factor)));
            }
        }
    }
}

}  // namespace

uint64_t SplitMix64::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint32_t SplitMix64::Below(uint32_t count) {
    // The largest multiple of count that 64 bits hold: draws at or above it
    // would favour the low results, so they are drawn again.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % count;
    uint64_t draw = Next();
    while (draw >= limit) draw = Next();
    return static_cast<uint32_t>(draw % count);
}

std::vector<GeneratorChoice> GeneratorStyles() {
    std::vector<GeneratorChoice> choices;
    for (const Style& style : kStyles) choices.push_back({style.name, style.summary});
    return choices;
}

std::vector<GeneratorChoice> GeneratorScales() {
    std::vector<GeneratorChoice> choices;
    for (const Scale& scale : Scales()) choices.push_back({scale.name, scale.summary});
    return choices;
}

std::vector<std::string> GeneratorKeys() { return {kKeys.begin(), kKeys.end()}; }

GeneratorOptions ResolveGeneratorOptions(const GeneratorOptions& options) {
    GeneratorOptions resolved = options;
    // A stream of its own, so that a song made with "any" is the same song
    // as one made with the choices it resolved to, and the same seed.
    SplitMix64 choices(options.seed ^ 0x5EEDC40C5EEDC40CULL);
    if (resolved.style == kAnyChoice) resolved.style = kStyles[choices.Below(kStyles.size())].name;
    if (resolved.key == kAnyChoice) resolved.key = kKeys[choices.Below(kKeys.size())];
    resolved.key = SharpKey(resolved.key);
    if (resolved.scale == kAnyChoice) {
        resolved.scale = Scales()[choices.Below(static_cast<uint32_t>(Scales().size()))].name;
    }
    FindStyle(resolved.style);
    FindScale(resolved.scale);
    KeyIndex(resolved.key);
    CheckCount(resolved.bars, 1, kMaxGeneratedBars, "bars");
    CheckCount(resolved.beatsPerMinute, 1, 1000, "tempo");
    CheckCount(resolved.ticksPerBeat, 1, 256, "ticks-per-beat");
    CheckCount(resolved.swingPercent, kStraightSwing, kHighestSwing, "swing");
    return resolved;
}

NoteRange StyleNoteRange(const std::string& style, const std::string& key) {
    const Style& s = FindStyle(style);
    const int32_t root = s.rootOctave * 12 + KeyIndex(key);
    return {NoteByte(root), NoteByte(root + 12 * s.octaves - 1)};
}

std::vector<int32_t> ScaleSteps(const std::string& scale) { return FindScale(scale).steps; }

std::string DescribeGeneratorOptions(const GeneratorOptions& resolved) {
    const GeneratorOptions& o = resolved;
    return "octobass generate --seed " + std::to_string(o.seed) + " --style " + o.style + " --key " + o.key +
           " --scale " + o.scale + " --bars " + std::to_string(o.bars) + " --tracks " +
           std::to_string(o.tracks) + " --tempo " + std::to_string(o.beatsPerMinute) + " --ticks-per-beat " +
           std::to_string(o.ticksPerBeat) + " --swing " + std::to_string(o.swingPercent);
}

Song GenerateSong(const GeneratorOptions& options, const MachineDescription& machine) {
    const GeneratorOptions o = ResolveGeneratorOptions(options);
    CheckCount(o.tracks, machine.lowestTrackCount, machine.highestTrackCount, "tracks");
    const Columns c = FindColumns(machine);
    const Style& style = FindStyle(o.style);
    const std::vector<int32_t>& scale = FindScale(o.scale).steps;
    const int32_t root = style.rootOctave * 12 + KeyIndex(o.key);

    Song song = EmptySong(machine);
    SongSettings& s = song.settings;
    s.beatsPerMinute = o.beatsPerMinute;
    s.ticksPerBeat = o.ticksPerBeat;
    s.tracks = o.tracks;
    s.swingPercent = o.swingPercent;
    // A step is as many rows as the style's note value takes, at least one.
    const int32_t stepRows = std::max(1, o.ticksPerBeat / style.stepsPerBeat);
    const int32_t barRows = 4 * o.ticksPerBeat;
    const int32_t stepsPerBar = barRows / stepRows;
    const std::vector<uint8_t> empty = EmptyRow(machine);
    const size_t rowBytes = empty.size();
    const size_t tracks = static_cast<size_t>(o.tracks);
    for (int32_t bar = 0; bar < o.bars; ++bar) {
        Pattern pattern{"bar" + std::to_string(bar + 1), barRows, {}, {}};
        for (int32_t r = 0; r < barRows * o.tracks; ++r)
            pattern.rows.insert(pattern.rows.end(), empty.begin(), empty.end());
        song.patterns.push_back(std::move(pattern));
        song.order.push_back(bar);
    }
    // The byte of a column at a song row (counted across bars) of a track.
    const auto at = [&](int32_t songRow, size_t track, int32_t column) -> uint8_t& {
        Pattern& p = song.patterns[static_cast<size_t>(songRow / barRows)];
        return p.rows[(static_cast<size_t>(songRow % barRows) * tracks + track) * rowBytes +
                      static_cast<size_t>(column)];
    };

    SplitMix64 random(o.seed);
    for (size_t track = 0; track < tracks; ++track) {
        const std::vector<Note> line = MakeLine(random, style, scale, o.bars, stepsPerBar);
        // The sound at the start, then the filter moving on beats.
        int32_t cutoff = Within(random, style.sound.cutoff);
        int32_t resonance = Within(random, style.sound.resonance);
        int32_t decay = Within(random, style.sound.decay);
        const int32_t envmod = Within(random, style.sound.envmod);
        at(0, track, c.waveform) = style.sound.waveform;
        at(0, track, c.cutoff) = static_cast<uint8_t>(cutoff);
        at(0, track, c.resonance) = static_cast<uint8_t>(resonance);
        at(0, track, c.decay) = static_cast<uint8_t>(decay);
        at(0, track, c.envmod) = static_cast<uint8_t>(envmod);
        for (int32_t beat = 1; beat < o.bars * 4; ++beat) {
            if (!random.Chance(style.sound.filterMove)) continue;
            const int32_t row = beat * o.ticksPerBeat;
            cutoff = Wander(random, cutoff, style.sound.wander, style.sound.cutoff);
            resonance = Wander(random, resonance, style.sound.wander, style.sound.resonance);
            decay = Wander(random, decay, style.sound.wander, style.sound.decay);
            at(row, track, c.cutoff) = static_cast<uint8_t>(cutoff);
            at(row, track, c.resonance) = static_cast<uint8_t>(resonance);
            at(row, track, c.decay) = static_cast<uint8_t>(decay);
        }
        bool accented = false;
        for (size_t i = 0; i < line.size(); ++i) {
            const Note& note = line[i];
            const int32_t row = note.step * stepRows;
            at(row, track, c.note) = NoteByte(root + note.semitone);
            at(row, track, c.volume) =
                TrackVolume(note.accent ? style.sound.accentVolume : style.sound.volume, o.tracks);
            int32_t rows = note.steps * stepRows;
            if (note.slide && rows + 1 <= 0xFF) {
                rows += 1;
                at(row, track, c.slide) = NoteByte(root + line[i + 1].semitone);
            }
            at(row, track, c.length) = static_cast<uint8_t>(std::min(rows, 0xFF));
            if (note.accent) {
                at(row, track, c.envmod) =
                    static_cast<uint8_t>(std::min(envmod + style.sound.accentEnvmod, 0x80));
            } else if (accented) {
                at(row, track, c.envmod) = static_cast<uint8_t>(envmod);
            }
            accented = note.accent;
        }
    }
    return song;
}

std::string GeneratePattern(const GeneratorOptions& options, const MachineDescription& machine,
                            const PeakMeasure& measure) {
    const GeneratorOptions resolved = ResolveGeneratorOptions(options);
    Song song = GenerateSong(resolved, machine);
    if (measure) FitVolumes(song, machine, measure);
    std::string text = WriteSongText(song, machine, "Made by " + DescribeGeneratorOptions(resolved));
    // The reader has the last word on tick lengths and limits.
    try {
        ReadSong(text, "generated", machine);
    } catch (const PatternError& error) {
        throw GeneratorError(error.message());
    }
    return text;
}
