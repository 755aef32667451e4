// The bass-line generator: lines in key, scale and range that the reader
// takes unchanged and that render under the peak limit, the same bytes from
// the same seed, and its random numbers pinned to the published sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "audio/sample_converter.h"
#include "engine/player.h"
#include "octobass_song.h"
#include "player_support.h"
#include "song/generator.h"
#include "song/pattern_reader.h"

namespace {

// The render's peak, 1.0 at full scale, as the command measures it.
double RenderedPeak(const Song& song) {
    LevelMeter meter;
    RenderSong(OctobassModule(), song, 0.5,
               [&](const float* samples, int32_t count) { meter.Add(samples, count); });
    return static_cast<double>(meter.Peak());
}

TEST(SplitMix64, GivesThePublishedSequenceAndUnbiasedRanges) {
    // The reference generator's first outputs from seed 0.
    SplitMix64 random(0);
    EXPECT_EQ(random.Next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(random.Next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(random.Next(), 0x06C45D188009454FULL);
    // Every value of a small range comes up, none outside it.
    SplitMix64 ranges(42);
    for (const uint32_t count : {1u, 3u, 12u, 100u}) {
        std::set<uint32_t> seen;
        for (int i = 0; i < 4000; ++i) seen.insert(ranges.Below(count));
        EXPECT_EQ(seen.size(), count);
        EXPECT_LT(*seen.rbegin(), count);
    }
}

struct Line {
    std::vector<uint8_t> notes;   // Note column, in play order, empties left out
    std::vector<uint8_t> slides;  // Slide note column, one per note (0 for none)
    std::vector<int32_t> rows;    // song row of each note
};

// Track 1's notes of a song, in play order.
Line NotesOf(const Song& song) {
    Line line;
    int32_t songRow = 0;
    for (int32_t index : song.order) {
        const Pattern& pattern = song.patterns[static_cast<size_t>(index)];
        for (int32_t t = 0; t < pattern.ticks; ++t, ++songRow) {
            const TrackValues row = RowAt(pattern, static_cast<size_t>(t) * song.settings.tracks);
            if (row.note == 0) continue;
            line.notes.push_back(row.note);
            line.slides.push_back(row.slideNote);
            line.rows.push_back(songRow);
        }
    }
    return line;
}

int32_t Semitone(uint8_t note) { return (note >> 4) * 12 + (note & 15) - 1; }

TEST(Generator, LinesKeepKeyScaleAndRangeReadBackAndStayUnderThePeak) {
    struct Case {
        std::string style;
        std::string scale;
        std::string key;
        uint64_t seed;
        int32_t tracks = 1;
        int32_t ticksPerBeat = 4;
        int32_t swing = 50;
        int32_t tempo = 125;
    };
    std::vector<Case> cases;
    const char* keys[] = {"C", "F#", "A", "B"};
    uint64_t seed = 11;
    for (const GeneratorChoice& style : GeneratorStyles()) {
        for (const GeneratorChoice& scale : GeneratorScales()) {
            cases.push_back({style.name, scale.name, keys[seed % 4], seed});
            ++seed;
        }
    }
    cases.push_back({"acid", "minor", "E", 5, 3, 4, 50, 125});
    cases.push_back({"walking", "dorian", "G", 6, 1, 6, 66, 40});
    cases.push_back({"arpeggio", "phrygian", "D#", 7, 2, 2, 75, 180});
    cases.push_back({"sub", "major", "C#", 8, 1, 1, 50, 90});

    for (const Case& c : cases) {
        GeneratorOptions options;
        options.style = c.style;
        options.scale = c.scale;
        options.key = c.key;
        options.seed = c.seed;
        options.bars = 4;
        options.tracks = c.tracks;
        options.ticksPerBeat = c.ticksPerBeat;
        options.swingPercent = c.swing;
        options.beatsPerMinute = c.tempo;
        const std::string name = DescribeGeneratorOptions(options);
        SCOPED_TRACE(name);
        const std::string text = GeneratePattern(options, Octobass(), RenderedPeak);
        EXPECT_EQ(GeneratePattern(options, Octobass(), RenderedPeak), text)
            << "the same seed, the same bytes";
        const Song song = ReadSong(text, "generated.txt", Octobass());
        EXPECT_EQ(song.settings.swingPercent, c.swing);
        EXPECT_EQ(SongTicks(song), int64_t{4} * 4 * c.ticksPerBeat);

        const std::vector<int32_t> steps = ScaleSteps(c.scale);
        const NoteRange range = StyleNoteRange(c.style, c.key);
        const int32_t key = Semitone(range.lowest) % 12;
        const Line line = NotesOf(song);
        ASSERT_FALSE(line.notes.empty());
        EXPECT_EQ(line.notes.front(), range.lowest) << "the line opens on the key's root";
        for (size_t i = 0; i < line.notes.size(); ++i) {
            for (const uint8_t note : {line.notes[i], line.slides[i]}) {
                if (note == 0) continue;
                EXPECT_GE(note, range.lowest) << "note " << i;
                EXPECT_LE(note, range.highest) << "note " << i;
                const int32_t degree = (Semitone(note) - key + 120) % 12;
                EXPECT_NE(std::find(steps.begin(), steps.end(), degree), steps.end())
                    << "note " << i << " is not in " << c.key << " " << c.scale;
            }
            // A slide glides into the note right after it.
            if (line.slides[i] != 0) {
                ASSERT_LT(i + 1, line.notes.size());
                EXPECT_EQ(line.slides[i], line.notes[i + 1]) << "note " << i;
            }
        }
        const double peak = RenderedPeak(song);
        EXPECT_GT(peak, 0.01) << "the song sounds";
        EXPECT_LE(peak, kGeneratedPeak) << "peak " << 20 * std::log10(peak) << " dBFS";
    }
}

TEST(Generator, StylesDifferInRhythmAndSound) {
    // What a listener hears first: acid rests and slides, walking plays every
    // beat, sub holds long notes on a sine.
    struct Case {
        const char* style;
        uint8_t waveform;
        int32_t rowsBetweenNotes;  // the shortest gap between two notes' rows
    };
    const Case cases[] = {{"acid", 1, 1}, {"sub", 0, 2}, {"walking", 3, 4}, {"arpeggio", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        GeneratorOptions options;
        options.style = c.style;
        options.bars = 8;
        const Song song = GenerateSong(options, Octobass());
        EXPECT_EQ(RowAt(song.patterns[0], 0).waveform, c.waveform);
        const Line line = NotesOf(song);
        int32_t shortest = 1 << 30;
        for (size_t i = 1; i < line.rows.size(); ++i)
            shortest = std::min(shortest, line.rows[i] - line.rows[i - 1]);
        EXPECT_EQ(shortest, c.rowsBetweenNotes);
    }
}

TEST(Generator, ProgressionsPutEachBarsChordRootOnItsFirstBeat) {
    // Measured over 200 seeds of each style that follows a progression in
    // every scale: each of bars 2 to 8 starts a note on its first beat (no
    // rest there, no note held over the bar line), and that note is the key's
    // I, IV, V or VI (bVII for minor-pentatonic, which has no sixth), each
    // of them turning up.
    struct Case {
        const char* scale;
        std::set<int32_t> roots;  // semitones above the key
    };
    const Case cases[] = {{"major", {0, 5, 7, 9}},
                          {"minor", {0, 5, 7, 8}},
                          {"dorian", {0, 5, 7, 9}},
                          {"phrygian", {0, 5, 7, 8}},
                          {"minor-pentatonic", {0, 5, 7, 10}},
                          {"chromatic", {0, 5, 7, 9}}};
    constexpr int32_t kBars = 8;
    constexpr int32_t kRowsPerBar = 16;
    for (const char* style : {"sub", "walking", "arpeggio"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(style) + " in " + c.scale);
            int32_t barsStarted = 0;
            std::set<int32_t> roots;
            for (uint64_t seed = 1; seed <= 200; ++seed) {
                GeneratorOptions options;
                options.seed = seed;
                options.style = style;
                options.key = "C";
                options.scale = c.scale;
                options.bars = kBars;
                const Line line = NotesOf(GenerateSong(options, Octobass()));
                for (size_t i = 0; i < line.rows.size(); ++i) {
                    if (line.rows[i] % kRowsPerBar != 0 || line.rows[i] == 0) continue;
                    ++barsStarted;
                    roots.insert(Semitone(line.notes[i]) % 12);
                }
            }
            EXPECT_EQ(barsStarted, 200 * (kBars - 1));
            EXPECT_EQ(roots, c.roots);
        }
    }
}

TEST(Generator, AnyResolvesFromTheSeedToTheSameSongAsTheChoiceItMade) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        GeneratorOptions any;
        any.seed = seed;
        any.style = any.key = any.scale = kAnyChoice;
        const GeneratorOptions resolved = ResolveGeneratorOptions(any);
        EXPECT_NE(resolved.style, kAnyChoice);
        EXPECT_EQ(GeneratePattern(any, Octobass()), GeneratePattern(resolved, Octobass())) << seed;
    }
}

// A flat names the sharp of the same pitch: the song is the sharp's song.
TEST(Generator, FlatKeysAreTheirSharps) {
    for (const auto& [flat, sharp] :
         {std::pair{"Bb", "A#"}, {"Db", "C#"}, {"Eb", "D#"}, {"Gb", "F#"}, {"Ab", "G#"}}) {
        GeneratorOptions written;
        written.key = flat;
        GeneratorOptions same;
        same.key = sharp;
        EXPECT_EQ(ResolveGeneratorOptions(written).key, sharp);
        EXPECT_EQ(GeneratePattern(written, Octobass()), GeneratePattern(same, Octobass())) << flat;
    }
}

TEST(Generator, UnknownNamesAndCountsAreClearErrors) {
    struct Case {
        const char* name;
        GeneratorOptions options;
        const char* message;
    };
    const auto with = [](auto change) {
        GeneratorOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {"style", with([](GeneratorOptions& o) { o.style = "techno"; }),
         "unknown style \"techno\"; the styles are acid, sub, walking, arpeggio (or any)"},
        {"scale", with([](GeneratorOptions& o) { o.scale = "lydian"; }),
         "unknown scale \"lydian\"; the scales are major, minor, dorian, phrygian, minor-pentatonic, "
         "chromatic (or "
         "any)"},
        {"unknown key", with([](GeneratorOptions& o) { o.key = "H"; }),
         "unknown key \"H\"; keys are C, C#, D, D#, E, F, F#, G, G#, A, A#, B (or any)"},
        {"bars", with([](GeneratorOptions& o) { o.bars = 0; }), "bars must be 1 to 256, got 0"},
        {"swing", with([](GeneratorOptions& o) { o.swingPercent = 80; }), "swing must be 50 to 75, got 80"},
        {"tracks", with([](GeneratorOptions& o) { o.tracks = 9; }), "tracks must be 1 to 8, got 9"},
        // The reader has the last word on row lengths.
        {"swung row", with([](GeneratorOptions& o) {
             o.beatsPerMinute = 1000;
             o.ticksPerBeat = 256;
             o.swingPercent = 75;
         }),
         "swing 75 leaves every second row 5 of a 10-sample tick; a row must be at least 10 samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            GeneratePattern(c.options, Octobass());
            ADD_FAILURE() << "generated without error";
        } catch (const GeneratorError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// The bytes the documentation promises stay the same from version to
// version: a change to the styles or the order of draws shows here first.
TEST(Generator, KnownSeedGivesTheRecordedSong) {
    GeneratorOptions options;
    options.seed = 7;
    options.style = "acid";
    options.key = "E";
    options.scale = "phrygian";
    options.swingPercent = 58;
    const std::string expected =
        ReadWholeFile(std::string(OCTOBASS_SOURCE_DIR) + "/tests/data/generated-acid-seed-7.txt");
    EXPECT_EQ(GeneratePattern(options, Octobass(), RenderedPeak), expected);
}

}  // namespace
