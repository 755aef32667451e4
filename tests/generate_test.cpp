// The raw tone: segments walked within and across blocks, and the
// interpolating oscillator with its rounding toward minus infinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <vector>

#include "voice_fixture.h"

namespace {

using testhost::NoteRow;

// A voice reading level 0 of table 1, holding `samples` from its start.
struct OscillatorCase : VoiceFixture {
    OscillatorCase(std::vector<int16_t> samples, int32_t mask, double phase, double step) {
        std::copy(samples.begin(), samples.end(), host.tables[1].begin());
        voice.waveTable = Table(1);
        voice.levelOffset = 0;
        voice.levelMask = mask;
        voice.phase = phase;
        voice.phaseStep = step;
        voice.amplitude = 1.0;
        voice.ampFactor = 1.0;
        voice.stepFactor = 1.0;
    }
};

TEST(Oscillate, InterpolatesAndNegates) {
    OscillatorCase o({0, 1000}, 2047, 0.25, 0.5);
    float out[2];
    o.voice.Oscillate(out, 2);
    EXPECT_EQ(out[0], -250.0f);
    EXPECT_EQ(out[1], -750.0f);
    EXPECT_EQ(o.voice.phase, 1.25);
}

TEST(Oscillate, WrapsAtTheEndOfTheLevelWithoutReducingThePhase) {
    OscillatorCase o({100, 200, 300, 400}, 3, 3.5, 1.0);
    float out[2];
    o.voice.Oscillate(out, 2);
    EXPECT_EQ(out[0], -250.0f);  // between 400 and the level's first sample, 100
    EXPECT_EQ(out[1], -150.0f);
    EXPECT_EQ(o.voice.phase, 5.5);
}

TEST(Oscillate, PhasePastTwoToThe31ReadsTheRightSamples) {
    std::vector<int16_t> ramp(2048);
    for (int i = 0; i < 2048; ++i) ramp[i] = static_cast<int16_t>(i * 8 - 8192);
    OscillatorCase o(ramp, 2047, 3000000000.25, 1.0);
    float out[1];
    o.voice.Oscillate(out, 1);
    // 3000000000 mod 2048 = 1536; between T[1536] and T[1537] at 0.25.
    const double expected = -(ramp[1536] + (ramp[1537] - ramp[1536]) * 0.25);
    EXPECT_EQ(out[0], static_cast<float>(expected));
}

TEST(Oscillate, FactorsApplyAfterEachSample) {
    OscillatorCase o({1000, 1000}, 1, 0.0, 0.5);
    o.voice.ampFactor = 0.5;
    o.voice.stepFactor = 2.0;
    float out[3];
    o.voice.Oscillate(out, 3);
    EXPECT_EQ(out[0], -1000.0f);
    EXPECT_EQ(out[1], -500.0f);
    EXPECT_EQ(out[2], -250.0f);
    EXPECT_EQ(o.voice.amplitude, 0.125);
    EXPECT_EQ(o.voice.phaseStep, 4.0);
    EXPECT_EQ(o.voice.phase, 0.5 + 1.0 + 2.0);
    EXPECT_EQ(o.voice.ampFactor, 0.5);
}

TEST(Oscillate, RoundsTowardMinusInfinityAndRestoresTheMode) {
    // -0.7 lies between two floats, nearer the upper: rounding down must pick
    // the lower one.
    OscillatorCase o({1, 1}, 1, 0.0, 0.0);
    o.voice.amplitude = 0.7;
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    float out[1];
    o.voice.Oscillate(out, 1);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    std::fesetround(FE_TONEAREST);
    const double exact = -0.7;
    float below = static_cast<float>(exact);  // to nearest
    if (below > exact) below = std::nextafter(below, -1.0f);
    ASSERT_NE(below, static_cast<float>(exact)) << "the case must tell the two roundings apart";
    EXPECT_EQ(out[0], below);
    // The fraction never leaves [0, 1): -1e-300 reads as 1 - tiny past the last sample.
    OscillatorCase z({0, 0, 0, 1000}, 3, -1e-300, 0.0);
    z.voice.Oscillate(out, 1);
    EXPECT_LE(out[0], 0.0f);
    EXPECT_TRUE(std::isfinite(out[0]));
}

TEST(Oscillate, NoSamplesChangeNothing) {
    OscillatorCase o({0, 1000}, 1, 0.25, 0.5);
    float out[1] = {7.0f};
    o.voice.Oscillate(out, 0);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(o.voice.phase, 0.25);
}

struct GenerateCase : VoiceFixture {
    explicit GenerateCase(int32_t sampleRate = 44100) : VoiceFixture(sampleRate) {
        voice.ApplyValues(NoteRow(0x41));
    }
    std::vector<float> Run(int32_t count) {
        std::vector<float> out(count, 7.0f);
        voice.Generate(out.data(), count);
        return out;
    }
};

bool Silent(const std::vector<float>& v, size_t from, size_t to) {
    return std::all_of(v.begin() + from, v.begin() + to,
                       [](float x) { return x == 0.0f && !std::signbit(x); });
}

TEST(Generate, TailFillsTheWholeBlock) {
    GenerateCase g;
    g.voice.segment = kTail;
    g.voice.segmentLeft = 100;
    g.voice.elapsed = 5;
    const auto out = g.Run(256);
    EXPECT_TRUE(Silent(out, 0, 256));
    EXPECT_EQ(g.voice.segment, kOff);
    EXPECT_EQ(g.voice.elapsed, 261);
}

TEST(Generate, ReleaseEndingInsideABlock) {
    GenerateCase g;
    g.voice.segment = kRelease;
    g.voice.segmentLeft = 56;
    g.voice.amplitude = 0.5;
    g.voice.envDecayFactor = 0.9;
    const auto out = g.Run(256);
    EXPECT_TRUE(std::none_of(out.begin(), out.begin() + 56, [](float x) { return x == 0.0f || x == 7.0f; }));
    EXPECT_TRUE(Silent(out, 56, 256));
    EXPECT_EQ(g.voice.segment, kTail);
    EXPECT_EQ(g.voice.segmentLeft, 441 - 200);
    EXPECT_EQ(g.voice.envDecayFactor, 1.0);
}

TEST(Generate, AttackEndingInsideABlockInstallsTheSustain) {
    GenerateCase g;
    g.voice.ApplyValues(NoteRow(0x41, 255, 4, 0x51));
    g.voice.segmentLeft = 16;
    g.Run(64);
    EXPECT_EQ(g.voice.segment, kSustain);
    EXPECT_EQ(g.voice.segmentLeft, g.voice.sustainLength - 48);
    EXPECT_EQ(g.voice.ampFactor, 1.0);
    EXPECT_EQ(g.voice.stepFactor, g.voice.slideFactor);
}

TEST(Generate, ReleaseFactorFallsFromVolumeToTheFloor) {
    GenerateCase g;
    g.voice.segment = kSustain;
    g.voice.segmentLeft = 0;
    g.voice.releaseLength = 1058;
    g.voice.volume = 1.0;
    g.voice.stepFactor = 1.5;
    const double amplitude = g.voice.amplitude;
    g.Run(1);  // the sustain's end comes first: the release begins with this sample
    EXPECT_EQ(g.voice.segment, kRelease);
    EXPECT_NEAR(g.voice.ampFactor, 0.991332356818683, 1e-15);
    EXPECT_EQ(g.voice.stepFactor, 1.0);
    EXPECT_EQ(g.voice.segmentLeft, 1057);
    EXPECT_EQ(g.voice.amplitude, amplitude * g.voice.ampFactor);
}

TEST(Generate, TailLengthFollowsTheSampleRate) {
    struct Case {
        int32_t rate;
        int32_t tail;
    };
    for (const Case c : {Case{44100, 441}, Case{48000, 480}, Case{22050, 220}, Case{99, 0}}) {
        GenerateCase g(c.rate);
        g.voice.segment = kRelease;
        g.voice.segmentLeft = 10;
        const auto out = g.Run(20);
        if (c.tail == 0) {
            EXPECT_EQ(g.voice.segment, kOff) << c.rate;
            EXPECT_TRUE(Silent(out, 10, 20)) << c.rate;
        } else {
            EXPECT_EQ(g.voice.segment, kTail) << c.rate;
            EXPECT_EQ(g.voice.segmentLeft, c.tail - 10) << c.rate;
        }
    }
}

TEST(Generate, NoteLengthsAddUpToTheTicksAndTheTail) {
    // A whole note of 2 ticks in odd-sized blocks: tone for exactly 2 ticks,
    // then 441 samples of silence, then the voice is off.
    GenerateCase g;
    g.voice.ApplyValues(NoteRow(0x41, 255, 2));
    std::vector<float> all;
    int32_t block = 1;
    while (g.voice.segment != kOff) {
        const auto out = g.Run(block);
        all.insert(all.end(), out.begin(), out.end());
        block = block % 300 + 37;
    }
    ASSERT_GE(all.size(), 2 * 5512u + 441u);
    EXPECT_NE(all[2 * 5512 - 1], 0.0f);
    EXPECT_TRUE(Silent(all, size_t{2} * 5512, all.size()));
    EXPECT_EQ(g.voice.elapsed, static_cast<int32_t>(all.size()));
}

TEST(Generate, EnvelopeShapeOfANote) {
    // On a constant table the tone is the amplitude itself: it rises to the
    // volume over the attack, holds, and falls to the floor over the release.
    GenerateCase g;
    std::fill(g.host.tables[1].begin(), g.host.tables[1].end(), int16_t{1000});
    g.voice.ApplyValues(NoteRow(0x41, 64, 1));
    const auto out = g.Run(5512);
    EXPECT_NEAR(out[0], -0.1, 1e-6);                 // 0.0001 at the start
    EXPECT_NEAR(out[551], -500.0, 1e-3);             // the volume, 0.5, once the attack ends
    EXPECT_NEAR(out[551 + 3859 - 1], -500.0, 1e-3);  // held through the sustain
    EXPECT_NEAR(out[5511], -0.1 / 0.5 * 0.5, 2e-3);  // down to 0.0001 at the release end
    for (int i = 1; i < 551; ++i) ASSERT_LT(out[i], out[i - 1]) << "attack rises (negated) at " << i;
    for (int i = 4411; i < 5512; ++i) ASSERT_GT(out[i], out[i - 1]) << "release falls at " << i;
}

TEST(Generate, SlideReachesItsTargetStep) {
    GenerateCase g;
    g.voice.ApplyValues(NoteRow(0x41, 255, 4, 0x51));
    const double start = g.voice.phaseStep;
    g.Run(551 + 20395);
    EXPECT_EQ(g.voice.segment, kRelease);
    EXPECT_NEAR(g.voice.phaseStep, 2 * start, 1e-9);
    EXPECT_NEAR(g.voice.phaseStep, 1.518732, 1e-6);
}

TEST(Generate, ANoteAfterTheVoiceWentOffReadsOnFromItsPhase) {
    GenerateCase g;
    g.Run(5512 + 441);
    ASSERT_EQ(g.voice.segment, kOff);
    const double phase = g.voice.phase;
    EXPECT_GT(phase, 0.0);
    g.voice.ApplyValues(NoteRow(0x45));
    EXPECT_EQ(g.voice.phase, phase);
    g.voice.Halt();
    EXPECT_EQ(g.voice.phase, phase);
    EXPECT_EQ(g.voice.segment, kOff);
    EXPECT_EQ(g.voice.ampFactor, 1.0);
}

TEST(Generate, SilentNoteStaysFinite) {
    // Volume 0 would make the release factor infinite; the note plays through
    // its segments at no amplitude instead.
    GenerateCase g;
    g.voice.ApplyValues(NoteRow(0x41, 0, 1));
    const auto out = g.Run(5512 + 441);
    EXPECT_EQ(g.voice.segment, kOff);
    EXPECT_TRUE(
        std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x) && std::fabs(x) < 4; }));
    EXPECT_TRUE(std::isfinite(g.voice.amplitude));
}

TEST(Generate, TinyTicksPassEmptySegmentsAtOnce) {
    // A tick of 3 samples: no attack, no release, a 3-sample sustain, then the tail.
    VoiceFixture f(44100, 3);
    f.voice.ApplyValues(NoteRow(0x41));
    std::vector<float> out(500, 7.0f);
    f.voice.Generate(out.data(), 500);
    EXPECT_EQ(f.voice.segment, kOff);
    EXPECT_NE(out[2], 0.0f);
    EXPECT_TRUE(Silent(out, 3, 500));
}

}  // namespace
