// The sine test machine loaded as a host loads it: the description a generic
// host reads, and voices that sound a sine of the row's pitch, level and
// length in ticks, detuned by the attribute. Then the same machine through the
// octobass command with --module: its patterns render, info shows it, and a
// wrong column is named by the machine's label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "contract/host_services.h"
#include "contract/machine_description.h"
#include "contract/note_byte.h"
#include "player_support.h"
#include "song/note_names.h"
#include "test_host.h"

namespace {

// This is the row stride Row uses: one byte each for the three track parameters, with no padding,
// as TrackValues's static_assert requires.
constexpr int32_t kRowBytes = 3;  // Level, Pitch, Length
constexpr TimingInfo kTiming{125, 4, 44100, 5512};
// This must equal the machine's own kPeak, because the expected amplitudes below are derived from
// it.
constexpr double kPeak = 16384.0;

TEST(SineMachine, DescribesTwoByteParametersANoteAndAnAttribute) {
    testhost::Module module(OCTOBASS_TEST_MODULE_PATH);
    const MachineDescription& d = *module.getInfo();
    EXPECT_EQ(d.lowestTrackCount, 1);
    EXPECT_EQ(d.highestTrackCount, 4);
    EXPECT_EQ(d.globalParameterCount, 0);
    ASSERT_EQ(d.trackParameterCount, kRowBytes);
    struct Expected {
        ValueKind kind;
        std::string label;
        int32_t lowest, highest, empty;
    };
    // The Pitch bounds are the note bytes for the lowest and highest notes; the empty values match
    // the constants the machine checks in OnTick.
    const Expected expected[] = {
        {kByteValue, "Level", 0x00, 0xFE, 0xFF},
        {kNoteValue, "Pitch", 0x01, 0x9C, 0x00},
        {kByteValue, "Length", 0x01, 0xFF, 0x00},
    };
    for (int32_t i = 0; i < kRowBytes; ++i) {
        const ParameterDescriptor& p = *d.parameterList[i];
        EXPECT_EQ(p.valueKind, expected[i].kind) << i;
        EXPECT_EQ(p.label, expected[i].label);
        EXPECT_EQ(p.lowest, expected[i].lowest) << p.label;
        EXPECT_EQ(p.highest, expected[i].highest) << p.label;
        EXPECT_EQ(p.emptyValue, expected[i].empty) << p.label;
    }
    ASSERT_EQ(d.attributeCount, 1);
    EXPECT_EQ(std::string(d.attributeList[0]->label), "Detune cents");
    EXPECT_EQ(d.attributeList[0]->lowest, 0);
    EXPECT_EQ(d.attributeList[0]->highest, 100);
    EXPECT_EQ(d.attributeList[0]->initialValue, 0);
}

// The machine from the module, with its rows seen as the bytes a host writes.
class SineVoice : public ::testing::Test {
protected:
    // Timing and host are set before Initialize, because Start reads timing->sampleRate when a
    // note begins.
    void SetUp() override {
        machine_ = module_.createMachine();
        ASSERT_NE(machine_, nullptr);
        machine_->timing = &timing_;
        machine_->host = &host_;
        machine_->Initialize(0);
    }
    void TearDown() override { delete machine_; }

    // The row is reached as raw bytes: track t begins t * 3 bytes past trackValues, just as a
    // generic host writes it.
    uint8_t* Row(int32_t track) {
        return reinterpret_cast<uint8_t*>(machine_->trackValues) + ptrdiff_t{track} * kRowBytes;
    }
    void Write(int32_t track, uint8_t level, uint8_t pitch, uint8_t length) {
        uint8_t* row = Row(track);
        row[0] = level;
        row[1] = pitch;
        row[2] = length;
    }
    void WriteEmptyRows(int32_t tracks) {
        for (int32_t t = 0; t < tracks; ++t) Write(t, 0xFF, kNoNote, 0);
    }
    // Renders one tick in blocks of 256; false when no block sounded.
    bool RenderTick(std::vector<float>& out) {
        out.assign(timing_.tickSamples, 0.0f);
        bool sounded = false;
        for (int32_t done = 0; done < timing_.tickSamples; done += 256) {
            const int32_t count = std::min(256, timing_.tickSamples - done);
            sounded = machine_->Render(out.data() + done, count, 0) || sounded;
        }
        return sounded;
    }

    testhost::Module module_{OCTOBASS_TEST_MODULE_PATH};
    TimingInfo timing_ = kTiming;
    testhost::CountingHost host_;
    MachineBase* machine_ = nullptr;
};

TEST_F(SineVoice, SoundsTheRowsPitchAtItsLevelForItsLengthInTicks) {
    struct Case {
        uint8_t note;
        uint8_t level;
        uint8_t length;
        int32_t detuneCents;
    };
    for (const Case c : {Case{MakeNoteByte(4, 10), 0xFE, 2, 0}, Case{MakeNoteByte(2, 1), 0x40, 3, 0},
                         Case{MakeNoteByte(6, 5), 0x80, 1, 100}, Case{MakeNoteByte(0, 1), 0x10, 1, 37}}) {
        SCOPED_TRACE(NoteName(c.note) + " level " + std::to_string(c.level) + " detune " +
                     std::to_string(c.detuneCents));
        // Silence clears any voice left over from the previous case, so only this case's note
        // sounds.
        machine_->Silence();
        machine_->SetTrackCount(1);
        machine_->attributeValues[0] = c.detuneCents;
        // A detune of c cents multiplies the frequency by 2^(c/1200): 100 cents gives about
        // 1.0595, one semitone, and 37 cents gives about 1.0216.
        const double hz = NoteFrequency(c.note) * std::exp2(c.detuneCents / 1200.0);
        // Level FE gives the full 16384, and 0x40 gives 16384 * 64 / 254, about 4128.
        const double amplitude = kPeak * c.level / 0xFE;
        std::vector<float> tick;
        // The note is written only on the first tick; later ticks get empty rows, because writing
        // the note again would restart the voice and reset its phase.
        for (int32_t t = 0; t < c.length; ++t) {
            if (t == 0) {
                Write(0, c.level, c.note, c.length);
            } else {
                WriteEmptyRows(1);
            }
            machine_->OnTick();
            ASSERT_TRUE(RenderTick(tick)) << "tick " << t;
            double worst = 0;
            for (int32_t i = 0; i < timing_.tickSamples; ++i) {
                // n counts samples from the start of the note across all ticks, so the check also
                // proves the phase carries over between Render calls and between ticks.
                const double n = static_cast<double>(t) * timing_.tickSamples + i;
                const double expected = amplitude * std::sin(2 * M_PI * hz * n / timing_.sampleRate);
                worst = std::max(worst, std::abs(tick[i] - expected));
            }
            // The tolerance is about 16.4 on a peak of 16384.
            EXPECT_LT(worst, 1e-3 * kPeak) << "tick " << t;
        }
        // After length ticks the next OnTick brings ticksLeft to 0; for example, a length of 2
        // ends silent on tick 2.
        WriteEmptyRows(1);
        machine_->OnTick();
        EXPECT_FALSE(RenderTick(tick)) << "the sine outlasts its length";
    }
}

// Tracks sound side by side and sum; a row without a note leaves a sounding
// track as it is, and a level alone changes its loudness.
TEST_F(SineVoice, TracksSumAndALevelAloneChangesLoudness) {
    machine_->SetTrackCount(4);
    WriteEmptyRows(4);
    // Tracks 0 and 3 sound A-4 and the A an octave above, while tracks 1 and 2 stay empty; this
    // shows the voices are indexed by track, not packed together.
    Write(0, 0xFE, MakeNoteByte(4, 10), 4);
    Write(3, 0xFE, MakeNoteByte(5, 10), 4);
    machine_->OnTick();
    std::vector<float> tick;
    ASSERT_TRUE(RenderTick(tick));
    const auto peak = [&] {
        float p = 0;
        for (float s : tick) p = std::max(p, std::abs(s));
        return p;
    };
    // A single full-level sine peaks at kPeak, so anything above 1.5 kPeak must come from summing
    // both tracks.
    EXPECT_GT(peak(), 1.5 * kPeak) << "two full-level sines sum above one";

    WriteEmptyRows(4);
    // Level 0 with no note changes the loudness of the sounding voices only: ticksLeft drops from
    // 4 to 3, so Render still reports sound, but every sample is zero.
    Write(0, 0x00, kNoNote, 0);
    Write(3, 0x00, kNoNote, 0);
    machine_->OnTick();
    ASSERT_TRUE(RenderTick(tick)) << "a level of zero still sounds until the length ends";
    EXPECT_EQ(peak(), 0.0f);
}

// The command with --module naming the sine machine, in a scratch folder.
class SineThroughTheCommand : public ::testing::Test {
protected:
    // --module is appended after the other arguments, so every run loads the sine machine.
    CliResult Run(std::vector<std::string> args) {
        args.insert(args.end(), {"--module", OCTOBASS_TEST_MODULE_PATH});
        return RunCli(args);
    }
    std::filesystem::path Write(const std::string& name, const std::string& text) {
        std::filesystem::path path = scratch_.Path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    ScratchDirectory scratch_;
};

// Pitch of a stretch of samples: rising zero crossings, placed between
// samples by linear interpolation, per second.
double MeasuredHz(const std::vector<float>& samples, size_t begin, size_t end, int sampleRate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // With fewer than two crossings there is no whole cycle to measure, so 0 is returned.
    return crossings < 2 ? 0.0 : (crossings - 1) * sampleRate / (last - first);
}

float Peak(const std::vector<float>& samples, size_t begin, size_t end) {
    float peak = 0;
    for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

// tests/data/sine.txt: A-4 at level FE on track 1 for ticks 0 to 3, E-5 at
// level 80 on track 2 for ticks 4 and 5, silence for ticks 6 and 7; with the
// detune attribute set in the file, both pitches move by as many cents.
TEST_F(SineThroughTheCommand, RendersEachTracksPitchLevelAndLength) {
    const std::string song = ReadWholeFile(std::string(OCTOBASS_SOURCE_DIR) + "/tests/data/sine.txt");
    const std::string defaultDetune = "\"Detune cents\" 0";
    // The data file must hold the default detune text exactly, or the replace below would have
    // nothing to change.
    ASSERT_NE(song.find(defaultDetune), std::string::npos);
    constexpr size_t kTick = 5292;
    for (const int cents : {0, 100, 37}) {
        SCOPED_TRACE("detune " + std::to_string(cents));
        std::string text = song;
        text.replace(text.find(defaultDetune), defaultDetune.size(),
                     "\"Detune cents\" " + std::to_string(cents));
        const auto pattern = Write("sine.txt", text);
        const auto out = scratch_.Path() / "sine.wav";
        const CliResult result =
            Run({"render", pattern.string(), "-o", out.string(), "--format", "float", "--tail", "0"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const AudioReadBack audio = ReadAudio(out);
        // With --tail 0 the file is expected to hold exactly the eight ticks and nothing after
        // them.
        ASSERT_EQ(audio.samples.size(), 8 * kTick);
        const double shift = std::exp2(cents / 1200.0);
        const double a4 = NoteFrequency(MakeNoteByte(4, 10)) * shift,
                     e5 = NoteFrequency(MakeNoteByte(5, 5)) * shift;
        EXPECT_NEAR(MeasuredHz(audio.samples, 0, 4 * kTick, 44100), a4, a4 * 1e-4);
        EXPECT_NEAR(MeasuredHz(audio.samples, 4 * kTick, 6 * kTick, 44100), e5, e5 * 1e-4);
        // In float output a full level peaks at 0.5, because kPeak is half the table scale; level
        // 0x80 gives 0.5 * 128 / 254, about 0.252.
        EXPECT_NEAR(Peak(audio.samples, 0, 4 * kTick), 0.5, 1e-3);
        EXPECT_NEAR(Peak(audio.samples, 4 * kTick, 6 * kTick), 0.5 * 0x80 / 0xFE, 1e-3);
        EXPECT_EQ(Peak(audio.samples, 6 * kTick, 8 * kTick), 0.0f) << "a sine outlasts its length";
    }
}

TEST_F(SineThroughTheCommand, InfoShowsWhatTheDescriptionHolds) {
    const CliResult result = Run({"info"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const std::string expected : {
             "Name: Sine test machine (short: Sine)",
             "Tracks: 1 to 4",
             "Track parameters (3):",
             "0  Level (column Le): \"Level (0-FE)\"",
             "byte, 0 (0x00) to 254 (0xFE), empty 255 (0xFF), initial 128 (0x80)",
             "1  Pitch (column Pit): \"Pitch of the next sine\"",
             "in a pattern file: C-0 to B-9, empty ...",
             "note, 1 (0x01) to 156 (0x9C), empty 0 (0x00)",
             "2  Length (column Le): \"Length in ticks\"",
             "in a pattern file: 01 to FF, empty ..",
             "texts: 1 \"1 tick\", 128 \"128 ticks\"",
             "Attributes (1):",
             "0  Detune cents: 0 to 100, initial 0",
         }) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << "missing: " << expected << "\n"
                                                                << result.out;
    }
    // No sine parameter is labelled Cutoff, so finding that word would mean the listing did not
    // come from the sine description alone.
    EXPECT_EQ(result.out.find("Cutoff"), std::string::npos) << result.out;
}

// Column rules come from the sine machine's description: each error names
// its parameter by label, at the offending word.
TEST_F(SineThroughTheCommand, AWrongColumnIsNamedByItsLabel) {
    // A pattern error is expected to exit with code 3, distinct from success (0).
    constexpr int kExitPattern = 3;
    struct Case {
        std::string header;
        std::string row;
        std::string message;
    };
    const Case cases[] = {
        {"", "FF A-4 04", "bad.txt:4:1: Level (track 1) must be 00 to FE, got FF"},
        {"", "80 40 04",
         "bad.txt:4:4: expected a note such as C-4 or \"...\" for Pitch (track 1), got \"40\""},
        {"", "80 A-4 00", "bad.txt:4:8: Length (track 1) must be 01 to FF, got 00"},
        {"", "80 A-4 ...",
         "bad.txt:4:8: expected two hex digits or \"..\" for Length (track 1), got \"...\""},
        {"", "80 A-4", "for Length (track 1), got end of line"},
        {"\"Max Resonance\" 960", "80 A-4 04",
         "unknown attribute \"Max Resonance\"; the attribute is \"Detune cents\""},
        {"\"Detune cents\" 101", "80 A-4 04", "\"Detune cents\" must be 0 to 100, got 101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const auto pattern = Write("bad.txt", "tracks 1\n" + (c.header.empty() ? "#\n" : c.header + "\n") +
                                                  "pattern a\n" + c.row + "\norder a\n");
        const auto out = scratch_.Path() / "bad.wav";
        const CliResult result = Run({"render", pattern.string(), "-o", out.string()});
        EXPECT_EQ(result.exitCode, kExitPattern);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // A pattern error must leave no output file behind.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
