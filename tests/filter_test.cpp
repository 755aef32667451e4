// The resonant low-pass and its cutoff envelope: impulse responses, the
// cutoff mapping, gains at DC and at the cutoff, and the envelope's walk.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice_fixture.h"

namespace {

// Holds the filter at one fixed position. filterEnv equals cutoff and the decay factor is 1, so
// every sample uses the same coefficients, and the integrators start from rest.
struct FilterCase : VoiceFixture {
    FilterCase(int32_t sampleRate, double position, double damping) : VoiceFixture(sampleRate) {
        voice.cutoff = position;
        voice.filterEnv = position;
        voice.envDecayFactor = 1.0;
        voice.damping = damping;
        voice.bandState = 0.0;
        voice.lowState = 0.0;
    }
    // A unit impulse at sample 0, filtered in place, so the returned samples are the impulse
    // response.
    std::vector<float> Impulse(int n) {
        std::vector<float> x(n, 0.0f);
        x[0] = 1.0f;
        voice.Filter(x.data(), n);
        return x;
    }
};

// Position 1.0 is the top cutoff. Damping 1 and 0 pin the two ends of the resonance range, and the
// out-of-range rows must match those ends bit for bit within 2e-7.
TEST(Filter, ImpulseResponsesAtTheTop) {
    struct Case {
        double damping;
        float expected[4];
    };
    const Case cases[] = {
        {1.0, {0.6632099f, 0.5242149f, -0.2648441f, 0.08798634f}},
        {0.0, {0.8887416f, 0.3369132f, -0.4874993f, 0.4754963f}},
        {-0.5, {0.8887416f, 0.3369132f, -0.4874993f, 0.4754963f}},  // below 0 acts as 0
        {1.7, {0.6632099f, 0.5242149f, -0.2648441f, 0.08798634f}},  // above 1 acts as 1
    };
    for (const Case& c : cases) {
        FilterCase f(44100, 1.0, c.damping);
        const auto y = f.Impulse(4);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(y[i], c.expected[i], 2e-7) << "damping " << c.damping << " sample " << i;
    }
}

// The first output of an impulse is a3 = g^2 / (1 + (g + k) g); solving for g
// recovers the pre-warped cutoff the filter used.
double CutoffHz(float a3, double k, int32_t sampleRate) {
    const double a = a3;
    // This is the positive root of (1 - a) g^2 - a k g - a = 0, rearranged from the formula above;
    // the other root is negative.
    const double g = (a * k + std::sqrt(a * a * k * k + 4 * a * (1 - a))) / (2 * (1 - a));
    // Inverts g = tan(pi fc / rate), the pre-warp, to get the cutoff in Hz.
    return std::atan(g) * sampleRate / std::numbers::pi;
}

TEST(Filter, CutoffFrequencyFollowsTheCubeOfThePosition) {
    struct Case {
        int32_t sampleRate;
        double position;
        double hz;
    };
    // The cutoff in Hz is (18000 - 25) * p^3 + 25, capped at 0.45 of the rate. Position 0.5001
    // gives 17975 * 0.125075 + 25 = 2273.2. At 22050 Hz the cap wins: 0.45 * 22050 = 9922.5 is
    // below 18000, while at 44100 Hz 19845 is above it.
    const Case cases[] = {
        {44100, 0.0001, 25.000000017975},
        {44100, 16 * 0.0078125 + 0.0001, 60.19},
        {44100, 32 * 0.0078125 + 0.0001, 306.2},
        {44100, 64 * 0.0078125 + 0.0001, 2273.2},
        {44100, 96 * 0.0078125 + 0.0001, 7611.2},
        {44100, 127 * 0.0078125 + 0.0001, 17587.3},
        {44100, 1.0, 18000.0},
        {48000, 1.0, 18000.0},
        {22050, 1.0, 9922.5},
        {32000, 1.0, 14400.0},
    };
    for (const Case& c : cases) {
        FilterCase f(c.sampleRate, c.position, 1.0);
        const auto y = f.Impulse(1);
        // Damping 1 is taken as k = sqrt 2, which matches the gain of 0.7071 at the cutoff in the
        // gain test.
        EXPECT_NEAR(CutoffHz(y[0], std::sqrt(2.0), c.sampleRate), c.hz, c.hz * 2e-4)
            << c.sampleRate << " Hz, position " << c.position;
    }
}

// Amplitude of a steady sine in y at angular frequency w, over whole periods
// of the tail of the signal.
double SineAmplitude(const std::vector<float>& y, double w, size_t from) {
    double s = 0, c = 0;
    for (size_t i = from; i < y.size(); ++i) {
        s += y[i] * std::sin(w * i);
        c += y[i] * std::cos(w * i);
    }
    // Each sum is close to A * N / 2 times the sine or cosine of the phase, so 2 / N times their
    // hypotenuse gives the amplitude A whatever the phase.
    return 2 * std::hypot(s, c) / static_cast<double>(y.size() - from);
}

TEST(Filter, GainIsOneAtDcAndOneOverKAtTheCutoff) {
    struct Case {
        double damping;
        double gain;
    };
    const double position = 0.5;
    // The same cubic mapping: position 0.5 gives 17975 * 0.125 + 25 = 2271.875 Hz.
    const double fc = (18000.0 - 25.0) * position * position * position + 25.0;
    for (const Case c :
         {Case{1.0, 0.70710678}, Case{0.5, 2.2356}, Case{0.0, 8.0}, Case{-1.0, 8.0}, Case{3.0, 0.70710678}}) {
        FilterCase dc(44100, position, c.damping);
        std::vector<float> ones(4000, 1.0f);
        dc.voice.Filter(ones.data(), 4000);
        // After 4000 samples of constant 1 the output has settled to 1 for every damping, so
        // resonance leaves the DC gain alone.
        EXPECT_NEAR(ones.back(), 1.0f, 1e-6) << "DC, damping " << c.damping;

        FilterCase f(44100, position, c.damping);
        const double w = 2 * std::numbers::pi * fc / 44100;
        const size_t n = 44100;
        std::vector<float> x(n);
        for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(w * i));
        // In blocks, as Render calls it.
        for (size_t i = 0; i < n; i += 256)
            f.voice.Filter(x.data() + i, static_cast<int32_t>(std::min<size_t>(256, n - i)));
        // Measuring from n / 2 skips the onset transient. The expected gains imply k = 1/8 at
        // damping 0 or below, since 1 / 0.125 = 8.
        EXPECT_NEAR(SineAmplitude(x, w, n / 2), c.gain, c.gain * 2e-3) << "damping " << c.damping;
    }
}

TEST(Filter, EnvelopeFallsToTheCutoffAndStaysThere) {
    // Positions 1, 0.5, 0.25, 0.2, 0.2: the same output as five single-sample
    // calls made at those positions.
    FilterCase f(44100, 0.2, 1.0);
    f.voice.filterEnv = 1.0;
    f.voice.envDecayFactor = 0.5;
    std::vector<float> x = {1.0f, -0.5f, 0.25f, 0.75f, -1.0f};
    f.voice.Filter(x.data(), 5);
    // The decay by 0.5 would reach 0.125 after four samples, but that is below the cutoff 0.2.
    // Exact equality shows the floor is the cutoff value itself.
    EXPECT_EQ(f.voice.filterEnv, 0.2);

    FilterCase step(44100, 0.2, 1.0);
    const double positions[] = {1.0, 0.5, 0.25, 0.2, 0.2};
    std::vector<float> y = {1.0f, -0.5f, 0.25f, 0.75f, -1.0f};
    for (int i = 0; i < 5; ++i) {
        step.voice.filterEnv = positions[i];
        step.voice.envDecayFactor = 1.0;
        step.voice.Filter(&y[i], 1);
    }
    // Bitwise equality shows that sample i is filtered at the envelope position before its own
    // decay step, and that no other state differs from setting the position by hand.
    EXPECT_EQ(x, y);
}

TEST(Filter, EnvelopeBelowTheCutoffJumpsToIt) {
    FilterCase f(44100, 0.5, 1.0);
    f.voice.filterEnv = 0.1;
    std::vector<float> x(8, 1.0f);
    // An envelope below the cutoff is raised to it before the first sample: the output matches a
    // filter resting at 0.5 from sample 0.
    f.voice.Filter(x.data(), 8);
    EXPECT_EQ(f.voice.filterEnv, 0.5);
    FilterCase rest(44100, 0.5, 1.0);
    std::vector<float> y(8, 1.0f);
    rest.voice.Filter(y.data(), 8);
    EXPECT_EQ(x, y);
}

TEST(Filter, HeldEnvelopeStaysAboveTheCutoff) {
    FilterCase f(44100, 0.2, 1.0);
    f.voice.filterEnv = 0.8;
    f.voice.envDecayFactor = 1.0;
    std::vector<float> x(64, 1.0f);
    // With a factor of 1 the envelope neither decays nor snaps down to the cutoff 0.2 beneath it.
    f.voice.Filter(x.data(), 64);
    EXPECT_EQ(f.voice.filterEnv, 0.8);
}

TEST(Filter, TinyStatesAreZeroedOnlyAtTheEndOfACall) {
    FilterCase f(44100, 0.5, 1.0);
    f.voice.bandState = 1e-25;
    f.voice.lowState = 3e-24;
    float x[1] = {0.0f};
    f.voice.Filter(x, 1);
    EXPECT_EQ(f.voice.bandState, 0.0);
    // The flush zeroed the band state but kept the low state near 2.9e-24 after one silent sample.
    EXPECT_NEAR(f.voice.lowState, 2.9e-24, 0.1e-24);

    // A count of 0 or below runs no samples and skips the end-of-call flush as well, so 1e-30
    // survives.
    for (int32_t count : {0, -5}) {
        FilterCase g(44100, 0.5, 1.0);
        g.voice.bandState = 1e-30;
        g.voice.Filter(x, count);
        EXPECT_EQ(g.voice.bandState, 1e-30) << count;
    }
}

TEST(Filter, UnusableSampleRateRendersSilenceAndKeepsState) {
    // 55 Hz is one below kMinSampleRate: 0.45 * 55 = 24.75 is under the 25 Hz floor. Zero and
    // negative rates fail the same way.
    for (int32_t rate : {0, -48000, 55}) {
        FilterCase f(44100, 0.5, 0.0);
        f.voice.lowState = 0.25;
        f.timing.sampleRate = rate;
        std::vector<float> x(16, 1.0f);
        f.voice.Filter(x.data(), 16);
        for (float v : x) EXPECT_EQ(v, 0.0f) << rate;
        EXPECT_EQ(f.voice.lowState, 0.25) << rate;
        f.timing.sampleRate = 44100;
        // Restoring 44100 Hz renders sound again, so the silence is decided anew on each call and
        // nothing sticks.
        f.voice.Filter(x.data(), 16);
        EXPECT_NE(x[15], 0.0f) << "usable again at " << rate;
    }
}

}  // namespace
