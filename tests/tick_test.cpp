// How one tick's row sets a voice: filter values, pitch and level, segment
// lengths, ramps, slide and cutoff envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "voice_fixture.h"

namespace {

using testhost::kEmptyRow;
using testhost::NoteRow;

// The two voices hold the same bits in every field: bytes rather than values on
// purpose, so that -0.0 against 0.0 and a NaN that stayed a NaN count as the
// change and no change they are in a bit-exact machine.
bool SameBits(const TrackVoice& a, const TrackVoice& b) {
    // Compares the whole object representation of the two voices as raw bytes.
    return std::memcmp(&a, &b, sizeof a) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
}

// Bytes are set by their offset within TrackValues; these tests use 0 for cutoff, 1 for resonance,
// 2 for envmod, 3 for decay, 4 for waveform and 6 for volume. Every other byte keeps its empty
// value.
TrackValues Row(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    TrackValues row = kEmptyRow;
    auto* raw = reinterpret_cast<uint8_t*>(&row);
    for (auto [index, value] : bytes) raw[index] = value;
    return row;
}

// A note row first makes the voice sound, so the empty row is tested on a live voice. It must
// change no bit and request no table.
TEST(Tick, EmptyRowChangesNothingAndCallsNoHost) {
    VoiceFixture f;
    f.voice.ApplyValues(NoteRow(0x41, 0x60, 3, 0x45));
    const TrackVoice before = f.voice;
    const int calls = f.host.waveformCalls;
    f.voice.ApplyValues(kEmptyRow);
    EXPECT_TRUE(SameBits(before, f.voice));
    EXPECT_EQ(f.host.waveformCalls, calls);
}

TEST(Tick, FilterBytes) {
    struct Case {
        const char* name;
        TrackValues row;
        int32_t maxResonance;
        double cutoff, damping, envMod;
        double tolerance;
    };
    // The expected values fit cutoff = byte/128 + 0.0001, held to 1, and damping = 1 − byte/127 ×
    // maxResonance/1000. For example, 127/128 + 0.0001 = 0.9922875, and 1 − 128/127 × 0.96 ≈
    // 0.03244.
    const Case cases[] = {
        {"cutoff 0", Row({{0, 0}}), 960, 0.0001, 1.0, 0.0, 0},
        {"cutoff 127", Row({{0, 127}}), 960, 0.9922875, 1.0, 0.0, 1e-15},
        {"cutoff 128 is held to 1", Row({{0, 128}}), 960, 1.0, 1.0, 0.0, 0},
        {"cutoff 254 is held to 1", Row({{0, 254}}), 960, 1.0, 1.0, 0.0, 0},
        {"resonance 0", Row({{1, 0}}), 960, 1.0, 1.0, 0.0, 0},
        {"resonance 127", Row({{1, 127}}), 960, 1.0, 0.040000000000000036, 0.0, 0},
        {"resonance 128", Row({{1, 128}}), 960, 1.0, 0.03244094488188976, 0.0, 1e-12},
        {"resonance 128 at 1000 goes below 0", Row({{1, 128}}), 1000, 1.0, -0.007874015748031496, 0.0, 1e-12},
        {"envmod 64", Row({{2, 64}}), 960, 1.0, 1.0, 0.5, 0},
    };
    for (const Case& c : cases) {
        VoiceFixture f;
        // Each case uses a fresh fixture, so the attribute and row start from defaults.
        f.machine.attributes[kAttrMaxResonance] = c.maxResonance;
        f.voice.ApplyValues(c.row);
        EXPECT_NEAR(f.voice.cutoff, c.cutoff, c.tolerance) << c.name;
        EXPECT_NEAR(f.voice.damping, c.damping, c.tolerance) << c.name;
        EXPECT_NEAR(f.voice.envMod, c.envMod, c.tolerance) << c.name;
    }
}

TEST(Tick, DecayAndSegmentLengthsFollowTheTick) {
    VoiceFixture f(44100, 5512);
    struct Case {
        uint8_t decay;
        int32_t length;
    };
    // With 5512-sample ticks, decay 15 lasts exactly one tick, and decay 0 lasts 344 samples.
    for (const Case c : {Case{0, 344}, Case{15, 5512}, Case{64, 22392}}) {
        f.voice.ApplyValues(Row({{3, c.decay}}));
        EXPECT_EQ(f.voice.decayLength, c.length) << int(c.decay);
    }
    struct NoteCase {
        uint8_t length;
        int32_t sustain;
    };
    // Sustain is the note's ticks minus attack (551) and release (1102): 5512 − 1653 = 3859, and 4
    // × 5512 − 1653 = 20395. A length of 0 plays like 1.
    for (const NoteCase c : {NoteCase{0, 3859}, NoteCase{1, 3859}, NoteCase{4, 20395}}) {
        f.voice.ApplyValues(NoteRow(0x41, 255, c.length));
        // Each new note restarts the attack at segment start, even on the same reused voice.
        EXPECT_EQ(f.voice.segmentLeft, 551);
        EXPECT_EQ(f.voice.releaseLength, 1102);
        EXPECT_EQ(f.voice.sustainLength, c.sustain) << int(c.length);
        EXPECT_EQ(f.voice.segment, kAttack);
        EXPECT_EQ(f.voice.elapsed, 0);
    }
}

TEST(Tick, ResetGivesASixteenthOfATickOfDecay) {
    VoiceFixture f(44100, 5000);
    // 5000 / 16 = 312.5, kept as 312.
    EXPECT_EQ(f.voice.decayLength, 312);
    EXPECT_EQ(f.voice.segment, kOff);
    EXPECT_EQ(f.voice.waveTable, f.Table(1));
    EXPECT_EQ(f.voice.phase, 0.0);
    EXPECT_EQ(f.voice.levelOffset, 0);
}

TEST(Tick, PitchAndTableLevel) {
    struct Case {
        const char* name;
        int32_t sampleRate;
        uint8_t note;
        int waveform;
        int32_t sineKliks;
        int32_t offset, mask;
        double step;
        double tolerance;
    };
    // The sine case without Sine Kliks reads level 0's 2048-sample table, so it steps 16 times as
    // far as level 4: 0.638549 × 16 ≈ 10.21678.
    const Case cases[] = {
        {"lowest C", 44100, 0x01, 1, 0, 0, 2047, 0.379683, 1e-6},
        {"C-4", 44100, 0x41, 1, 0, 3584, 255, 0.759366, 1e-6},
        {"A-4", 44100, 0x4A, 1, 0, 3840, 127, 0.638549, 1e-6},
        {"highest B", 44100, 0x9C, 1, 0, 4088, 3, 0.716747, 1e-6},
        {"highest B at 22050", 22050, 0x9C, 1, 0, 4092, 1, 0.716747, 1e-6},
        {"A-4 on sine plays level 0", 44100, 0x4A, 0, 0, 0, 2047, 10.21678, 1e-5},
        {"A-4 on sine with Sine Kliks", 44100, 0x4A, 0, 1, 3840, 127, 0.638549, 1e-6},
        {"step exactly 8 picks level 3", 56320, 0x4A, 1, 0, 3584, 255, 1.0, 0},
        {"step exactly 0.5 stays at level 0", 56320, 0x0A, 1, 0, 0, 2047, 0.5, 0},
        // Above the sample rate no level fits: the single first sample of level 10.
        {"B-9 at 2000 plays level 11", 2000, 0x9C, 1, 0, 4092, 0, 3.9510672, 1e-6},
    };
    // The waveform is set in its own row before the note, so the note's table level is chosen for
    // that waveform.
    for (const Case& c : cases) {
        VoiceFixture f(c.sampleRate);
        f.machine.attributes[kAttrSineKliks] = c.sineKliks;
        f.voice.ApplyValues(Row({{4, static_cast<uint8_t>(c.waveform)}}));
        f.voice.ApplyValues(NoteRow(c.note));
        EXPECT_EQ(f.voice.levelOffset, c.offset) << c.name;
        EXPECT_EQ(f.voice.levelMask, c.mask) << c.name;
        EXPECT_NEAR(f.voice.phaseStep, c.step, c.tolerance) << c.name;
    }
}

// The same note twice still asks for the sine table twice, each time for waveform 0.
TEST(Tick, EveryNoteAsksForTheSineTable) {
    VoiceFixture f;
    const int before = f.host.waveformCalls;
    f.voice.ApplyValues(NoteRow(0x41));
    f.voice.ApplyValues(NoteRow(0x41));
    EXPECT_EQ(f.host.waveformCalls, before + 2);
    EXPECT_EQ(f.host.lastWaveform, 0);
}

TEST(Tick, AmplitudeAtTheStartOfANote) {
    VoiceFixture f;
    f.voice.ApplyValues(NoteRow(0x41));
    EXPECT_EQ(f.voice.amplitude, 0.0001);
    // 1.016856^551 ≈ 10000, so the 551-sample attack takes the amplitude from 0.0001 to 1.0.
    EXPECT_NEAR(f.voice.ampFactor, 1.016856169952252, 1e-15);
    EXPECT_EQ(f.voice.volume, 1.0);

    // A note that finds the voice in sustain joins at its volume, keeping the factor.
    f.voice.segment = kSustain;
    f.voice.ampFactor = 1.0;
    f.voice.ApplyValues(NoteRow(0x45, 64));
    EXPECT_EQ(f.voice.amplitude, 0.5);
    EXPECT_EQ(f.voice.ampFactor, 1.0);
    EXPECT_EQ(f.voice.segment, kAttack);
    EXPECT_EQ(f.voice.segmentLeft, 551);

    // The next note without a Volume byte plays at 1.0 again.
    f.voice.ApplyValues(NoteRow(0x45));
    EXPECT_EQ(f.voice.volume, 1.0);
    f.voice.ApplyValues(NoteRow(0x45, 254));
    // The volume reads as byte/128: 64 gives 0.5 and 254 gives 1.984375. 255 means no volume byte
    // and gives 1.0.
    EXPECT_EQ(f.voice.volume, 1.984375);
}

TEST(Tick, VolumeWithoutNoteReachesOnlyASoundingVoice) {
    VoiceFixture f;
    TrackVoice before = f.voice;
    f.voice.ApplyValues(Row({{6, 64}}));
    EXPECT_TRUE(SameBits(before, f.voice)) << "an off voice keeps every field";

    // segmentLeft is set to 100 so the check below can show that a volume row doesn't restart the
    // attack.
    f.voice.ApplyValues(NoteRow(0x41));
    f.voice.segmentLeft = 100;
    const double factor = f.voice.ampFactor;
    f.voice.ApplyValues(Row({{6, 64}}));
    EXPECT_EQ(f.voice.volume, 0.5);
    EXPECT_EQ(f.voice.amplitude, 0.5);
    EXPECT_EQ(f.voice.ampFactor, factor);
    EXPECT_EQ(f.voice.segment, kAttack);
    EXPECT_EQ(f.voice.segmentLeft, 100);
}

// Each byte makes a fresh voice stay off. A second row adding cutoff 32 must still set the filter
// without starting a note.
TEST(Tick, IgnoredNoteBytesDropTheirGroup) {
    // 255 and bytes that are no note drop Note, Volume, Note lenght and Slide
    // note alike; other bytes of the row still act.
    for (uint8_t note :
         {uint8_t{255}, uint8_t{0x40}, uint8_t{0x4D}, uint8_t{0x4F}, uint8_t{0xA1}, uint8_t{0xF5}}) {
        VoiceFixture f;
        TrackValues row = NoteRow(note, 0x40, 4, 0x45);
        f.voice.ApplyValues(row);
        EXPECT_EQ(f.voice.segment, kOff) << int(note);

        row.cutoff = 32;
        f.voice.ApplyValues(row);
        EXPECT_DOUBLE_EQ(f.voice.cutoff, 0.2501) << int(note);
        EXPECT_EQ(f.voice.filterEnv, f.voice.cutoff) << "envelope recomputed, envmod 0";
        EXPECT_EQ(f.voice.segment, kOff) << int(note);
    }
}

TEST(Tick, Slide) {
    VoiceFixture f(44100, 5512);
    // Slide from 0x41 to 0x51 over 4 ticks. The step grows by 2^(1/20395) each sample, so it
    // doubles across the 20395-sample sustain.
    f.voice.ApplyValues(NoteRow(0x41, 255, 4, 0x51));
    EXPECT_EQ(f.voice.levelOffset, 3584);
    EXPECT_NEAR(f.voice.phaseStep, 0.759366, 1e-6);
    EXPECT_EQ(f.voice.sustainLength, 20395);
    EXPECT_NEAR(f.voice.slideFactor, std::pow(2.0, 1.0 / 20395), 1e-15);
    EXPECT_NEAR(f.voice.slideFactor, 1.0000339867, 1e-10);
    EXPECT_EQ(f.voice.stepFactor, 1.0);

    struct NoSlide {
        const char* name;
        TrackValues row;
    };
    const NoSlide cases[] = {
        {"no length", NoteRow(0x41, 255, 0, 0x51)},
        {"slide to the same note", NoteRow(0x41, 255, 4, 0x41)},
        {"slide byte 255", NoteRow(0x41, 255, 4, 255)},
        {"slide byte not a note", NoteRow(0x41, 255, 4, 0x4E)},
        {"slide octave above 9", NoteRow(0x41, 255, 4, 0xB1)},
    };
    // The same voice is reused, so each case must reset slideFactor to 1.0 from the previous
    // slide.
    for (const NoSlide& c : cases) {
        f.voice.ApplyValues(c.row);
        EXPECT_EQ(f.voice.slideFactor, 1.0) << c.name;
    }
}

TEST(Tick, CutoffEnvelope) {
    VoiceFixture f(44100, 5512);
    const TrackValues filterRow = Row({{0, 32}, {2, 64}, {3, 64}});
    TrackValues row = filterRow;
    row.note = 0x41;
    f.voice.ApplyValues(row);
    EXPECT_DOUBLE_EQ(f.voice.cutoff, 0.2501);
    EXPECT_EQ(f.voice.decayLength, 22392);
    // decay 64 gives 22392 samples; filterEnv starts at cutoff plus envmod, 0.2501 + 0.5 = 0.7501.
    EXPECT_NEAR(f.voice.envDecayFactor, 0.99995095, 1e-8);
    EXPECT_DOUBLE_EQ(f.voice.filterEnv, 0.7501);

    // The same values again, 1000 samples into the note.
    f.voice.elapsed = 1000;
    // Reapplied 1000 samples into the note, the envelope is recomputed from elapsed rather than
    // starting again at 0.7501.
    f.voice.ApplyValues(filterRow);
    EXPECT_NEAR(f.voice.filterEnv, 0.714195, 1e-6);

    struct Rest {
        const char* name;
        TrackValues row;
    };
    // Envmod 0, or a cutoff already held to 1, leaves the envelope flat: factor 1 and filterEnv
    // equal to cutoff.
    for (const Rest& c :
         {Rest{"envmod 0", Row({{0, 32}, {2, 0}})}, Rest{"cutoff 128", Row({{0, 128}, {2, 128}})}}) {
        f.voice.ApplyValues(c.row);
        EXPECT_EQ(f.voice.envDecayFactor, 1.0) << c.name;
        EXPECT_EQ(f.voice.filterEnv, f.voice.cutoff) << c.name;
    }
}

TEST(Tick, WaveformAndResonanceChangeOnlyTheirField) {
    VoiceFixture f;
    f.voice.ApplyValues(NoteRow(0x41));
    TrackVoice expected = f.voice;
    f.voice.ApplyValues(Row({{4, 3}}));
    // Only the table pointer may differ; every other byte must match the voice before the row.
    expected.waveTable = f.Table(3);
    EXPECT_TRUE(SameBits(expected, f.voice));

    f.voice.ApplyValues(Row({{1, 64}}));
    EXPECT_NE(f.voice.damping, 1.0);
    expected.damping = f.voice.damping;
    EXPECT_TRUE(SameBits(expected, f.voice));

    // A waveform the host has no table for keeps the present one.
    f.voice.ApplyValues(Row({{4, 9}}));
    EXPECT_EQ(f.voice.waveTable, f.Table(3));
}

// Host values the machine cannot use are handled without dividing by zero or
// overflowing, and every factor stays finite.
TEST(Tick, DegenerateTimingKeepsFactorsFinite) {
    struct Case {
        const char* name;
        int32_t sampleRate, tickSamples;
        TrackValues row;
    };
    // The full row uses a long note length, a slide, and large decay and envmod; the silent row
    // uses volume 0.
    TrackValues full = NoteRow(0x41, 0x80, 255, 0x51);
    full.decay = 128;
    full.envmod = 128;
    full.cutoff = 0;
    TrackValues silent = NoteRow(0x41, 0x00, 2, 0x45);
    const Case cases[] = {
        {"tick of 5 samples: no attack", 44100, 5, full},
        {"tick of 1 sample: no decay", 44100, 1, full},
        {"volume 0", 44100, 5512, silent},
        {"longest tick times 255 ticks", 44100, 2147483647, full},
    };
    for (const Case& c : cases) {
        VoiceFixture f(c.sampleRate, c.tickSamples);
        f.voice.ApplyValues(c.row);
        for (double x : {f.voice.ampFactor, f.voice.slideFactor, f.voice.envDecayFactor, f.voice.filterEnv,
                         f.voice.phaseStep, f.voice.amplitude})
            EXPECT_TRUE(std::isfinite(x)) << c.name;
        EXPECT_GE(f.voice.sustainLength, 0) << c.name;
        EXPECT_GE(f.voice.decayLength, 0) << c.name;
    }
    // A 5-sample tick gives a 0-sample attack, so the factor stays 1.0.
    VoiceFixture f(44100, 5);
    f.voice.ApplyValues(full);
    EXPECT_EQ(f.voice.segmentLeft, 0);
    EXPECT_EQ(f.voice.ampFactor, 1.0) << "an attack of no samples is never applied";

    // 2147483647 × 255 ticks would overflow int32_t; sustain stops at the largest value.
    VoiceFixture g(44100, 2147483647);
    g.voice.ApplyValues(full);
    EXPECT_EQ(g.voice.sustainLength, 2147483647) << "held to the longest segment";
}

TEST(Tick, MisconfiguredClockDropsNotesUntilCorrected) {
    for (auto [rate, tick] : {std::pair{0, 5512}, std::pair{-44100, 5512}, std::pair{55, 5512},
                              std::pair{44100, 0}, std::pair{44100, -5}}) {
        // Each case uses a fresh voice with a working clock, then breaks the timing it reads
        // through f.timing.
        VoiceFixture f(44100, 5512);
        f.timing.sampleRate = rate;
        f.timing.tickSamples = tick;
        f.voice.ApplyValues(NoteRow(0x41));
        EXPECT_EQ(f.voice.segment, kOff) << rate << " " << tick;
        // Once the timing is restored, the same voice accepts a note again, so the bad clock
        // leaves nothing behind.
        f.timing.sampleRate = 44100;
        f.timing.tickSamples = 5512;
        f.voice.ApplyValues(NoteRow(0x41));
        EXPECT_EQ(f.voice.segment, kAttack) << rate << " " << tick;
    }
}

}  // namespace
