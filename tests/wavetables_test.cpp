// The host's oscillator tables: layout, one cycle per level, the band limit and window of the periodic
// waves, scaling, reproducible noise and the address contract of WaveformTable.
#include "engine/wavetables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "contract/host_services.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kSine = 0, kSawtooth = 1, kPulse = 2, kTriangle = 3, kNoise = 4;
constexpr int32_t kLevelsWithHarmonics = kWaveformLevels - 1;  // level 10 has 2 samples: none

struct Level {
    const int16_t* samples;
    int32_t n;
    int16_t operator[](int32_t j) const { return samples[j]; }
};

Level GetLevel(int32_t waveform, int32_t level) {
    return {WaveformTable(waveform) + WaveformLevelStart(level), WaveformLevelLength(level)};
}

std::string Where(const char* name, int32_t level) {
    return std::string(name) + " level " + std::to_string(level);
}

int32_t Peak(Level level) {
    int32_t peak = 0;
    for (int32_t j = 0; j < level.n; ++j) peak = std::max(peak, std::abs(static_cast<int32_t>(level[j])));
    return peak;
}

// Amplitudes of sin(2 pi k j / n) and cos(2 pi k j / n) in the cycle, for 0 < k < n/2. Each sample's
// rounding error (at most 0.5) moves either by at most 2/pi, so a tolerance of 1 covers quantisation.
struct Component {
    double sinPart, cosPart;
    double Amplitude() const { return std::hypot(sinPart, cosPart); }
};

Component Harmonic(Level level, int32_t k) {
    double s = 0.0, c = 0.0;
    for (int32_t j = 0; j < level.n; ++j) {
        const double angle =
            2.0 * kPi * static_cast<double>((static_cast<int64_t>(k) * j) % level.n) / level.n;
        s += level[j] * std::sin(angle);
        c += level[j] * std::cos(angle);
    }
    return {2.0 * s / level.n, 2.0 * c / level.n};
}

// Amplitude at the level's Nyquist bin, n/2: the alternating sum, at most 0.5 from rounding alone.
double NyquistAmplitude(Level level) {
    double sum = 0.0;
    for (int32_t j = 0; j < level.n; ++j) sum += (j % 2 == 0 ? 1.0 : -1.0) * level[j];
    return std::fabs(sum) / level.n;
}

// The periodic waves: coefficient of sin(k phi) in the ideal wave, relative to the fundamental's.
struct PeriodicCase {
    const char* name;
    int32_t waveform;
    double (*relative)(int32_t k);
};
const PeriodicCase kPeriodic[] = {
    {"sine", kSine, [](int32_t k) { return k == 1 ? 1.0 : 0.0; }},
    {"sawtooth", kSawtooth, [](int32_t k) { return (k % 2 == 1 ? 1.0 : -1.0) / k; }},
    {"pulse", kPulse, [](int32_t k) { return k % 2 == 1 ? 1.0 / k : 0.0; }},
    {"triangle", kTriangle, [](int32_t k) { return k % 2 == 0 ? 0.0 : (k % 4 == 1 ? 1.0 : -1.0) / (k * k); }},
};

// Lanczos sigma factor of harmonic k on an n-sample level, divided by the fundamental's.
double Window(int32_t k, int32_t n) {
    const double m = n / 2.0;
    return std::sin(kPi * k / m) / (k * std::sin(kPi / m));
}

// FNV-1a over the samples as little-endian 16-bit words.
uint64_t Fingerprint(const int16_t* table) {
    uint64_t hash = 14695981039346656037ull;
    for (int32_t i = 0; i < kWaveformTableSamples; ++i) {
        const auto word = static_cast<uint16_t>(table[i]);
        for (uint8_t byte : {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)}) {
            hash = (hash ^ byte) * 1099511628211ull;
        }
    }
    return hash;
}

// Fingerprints of the five tables as built on x86-64 Linux; the tables must come out the same everywhere.
constexpr uint64_t kFingerprints[kWaveformCount] = {
    0x48d5f913858ac1d9ull, 0x51f11026a545eba9ull, 0xd7740e9427281450ull,
    0x31df5750e33decc0ull, 0x88e80923554739f8ull,
};

TEST(WaveformTable, OneAddressPerWaveformFromEveryThread) {
    // The threads ask first, so that the tables are built while they race.
    std::vector<const int16_t*> seen(size_t{8} * kWaveformCount);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&seen, t] {
            for (int32_t w = 0; w < kWaveformCount; ++w) seen[t * kWaveformCount + w] = WaveformTable(w);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int32_t w = 0; w < kWaveformCount; ++w) {
        const int16_t* address = WaveformTable(w);
        ASSERT_NE(address, nullptr) << "waveform " << w;
        EXPECT_EQ(WaveformTable(w), address) << "waveform " << w;
        for (int32_t t = 0; t < 8; ++t) EXPECT_EQ(seen[t * kWaveformCount + w], address) << "waveform " << w;
        for (int32_t other = 0; other < w; ++other)
            EXPECT_NE(WaveformTable(other), address) << "waveform " << w;
    }
}

TEST(WaveformTable, NullOutsideZeroToFour) {
    for (int32_t w : {-1, 5, 6, 255, INT32_MIN, INT32_MAX})
        EXPECT_EQ(WaveformTable(w), nullptr) << "waveform " << w;
}

TEST(Wavetables, EachLevelHoldsOneCycle) {
    for (const PeriodicCase& c : kPeriodic) {
        for (int32_t level = 0; level < kLevelsWithHarmonics; ++level) {
            const Level cycle = GetLevel(c.waveform, level);
            int32_t strongest = cycle.n / 2;
            double strongestAmplitude = NyquistAmplitude(cycle);
            for (int32_t k = 1; k < cycle.n / 2; ++k) {
                const double a = Harmonic(cycle, k).Amplitude();
                if (a > strongestAmplitude) strongest = k, strongestAmplitude = a;
            }
            EXPECT_EQ(strongest, 1) << Where(c.name, level);
            int64_t sum = 0;
            for (int32_t j = 0; j < cycle.n; ++j) sum += cycle[j];
            EXPECT_LE(std::abs(sum), cycle.n / 2) << Where(c.name, level) << ": no offset beyond rounding";
        }
    }
}

TEST(Wavetables, TwoSampleLevelOfPeriodicWavesIsSilent) {
    // A 2-sample cycle could hold only its Nyquist harmonic, which the band limit excludes.
    for (const PeriodicCase& c : kPeriodic) {
        const Level cycle = GetLevel(c.waveform, 10);
        EXPECT_EQ(cycle[0], 0) << Where(c.name, 10);
        EXPECT_EQ(cycle[1], 0) << Where(c.name, 10);
    }
}

TEST(Wavetables, NoHarmonicReachesHalfTheLevelLength) {
    for (const PeriodicCase& c : kPeriodic) {
        if (c.waveform == kSine) continue;
        for (int32_t level = 0; level < kWaveformLevels; ++level) {
            const Level cycle = GetLevel(c.waveform, level);
            EXPECT_LE(NyquistAmplitude(cycle), 0.5) << Where(c.name, level);
        }
    }
}

TEST(Wavetables, HarmonicsFollowTheIdealSeriesTimesTheWindow) {
    // Every harmonic below n/2 has the ideal wave's amplitude and sign times the normalised Lanczos
    // factor, and no cosine part: a harmonic from above n/2 folded into the level would show here.
    for (const PeriodicCase& c : kPeriodic) {
        if (c.waveform == kSine) continue;
        const double fundamental = Harmonic(GetLevel(c.waveform, 0), 1).sinPart;
        ASSERT_GT(fundamental, 10000.0) << c.name;
        for (int32_t level = 0; level < kLevelsWithHarmonics; ++level) {
            const Level cycle = GetLevel(c.waveform, level);
            for (int32_t k = 1; k < cycle.n / 2; ++k) {
                const Component h = Harmonic(cycle, k);
                const double expected = fundamental * c.relative(k) * Window(k, cycle.n);
                ASSERT_NEAR(h.sinPart, expected, 2.0) << Where(c.name, level) << ", harmonic " << k;
                ASSERT_NEAR(h.cosPart, 0.0, 1.0) << Where(c.name, level) << ", harmonic " << k;
            }
        }
    }
}

TEST(Wavetables, FundamentalIsTheSameOnEveryLevel) {
    // A harmonic keeps its amplitude from level to level, so the loudness does not jump when the
    // machine changes level; the fundamental carries most of it.
    for (const PeriodicCase& c : kPeriodic) {
        const double reference = Harmonic(GetLevel(c.waveform, 0), 1).sinPart;
        for (int32_t level = 1; level < kLevelsWithHarmonics; ++level) {
            EXPECT_NEAR(Harmonic(GetLevel(c.waveform, level), 1).sinPart, reference, 2.0)
                << Where(c.name, level);
        }
    }
}

TEST(Wavetables, LoudestLevelPeaksNearFullScaleAndNoSampleClips) {
    const char* names[kWaveformCount] = {"sine", "sawtooth", "pulse", "triangle", "noise"};
    for (int32_t w = 0; w < kWaveformCount; ++w) {
        int32_t loudest = 0;
        for (int32_t level = 0; level < kWaveformLevels; ++level) {
            const Level cycle = GetLevel(w, level);
            const int32_t peak = Peak(cycle);
            loudest = std::max(loudest, peak);
            EXPECT_LE(peak, 32766) << Where(names[w], level) << ": a sample at the int16 limit";
            // Every level that holds a harmonic stays within 6 dB of full scale.
            if (level < kLevelsWithHarmonics || w == kNoise) {
                EXPECT_GE(peak, 16384) << Where(names[w], level);
            }
        }
        EXPECT_GE(loudest, 31000) << names[w];
    }
}

TEST(Wavetables, SineIsAPlainSineCycle) {
    const double amplitude = GetLevel(kSine, 0)[512];
    EXPECT_GE(amplitude, 31000.0);
    for (int32_t level = 0; level < kWaveformLevels; ++level) {
        const Level cycle = GetLevel(kSine, level);
        for (int32_t j = 0; j < cycle.n; ++j) {
            ASSERT_NEAR(cycle[j], amplitude * std::sin(2.0 * kPi * j / cycle.n), 0.5 + 1e-6)
                << Where("sine", level) << ", sample " << j;
        }
    }
}

TEST(Wavetables, NoiseLevelsAreCentredAndEquallyLoud) {
    const auto rms = [](Level cycle) {
        double power = 0.0;
        for (int32_t j = 0; j < cycle.n; ++j) power += static_cast<double>(cycle[j]) * cycle[j];
        return std::sqrt(power / cycle.n);
    };
    const double reference = rms(GetLevel(kNoise, 0));
    EXPECT_GT(reference, 16000.0);
    for (int32_t level = 0; level < kWaveformLevels; ++level) {
        const Level cycle = GetLevel(kNoise, level);
        int64_t sum = 0;
        for (int32_t j = 0; j < cycle.n; ++j) sum += cycle[j];
        EXPECT_LE(std::abs(sum), cycle.n / 2) << Where("noise", level) << ": no offset beyond rounding";
        EXPECT_NEAR(20.0 * std::log10(rms(cycle) / reference), 0.0, 0.5)
            << Where("noise", level) << ", in dB";
    }
}

TEST(Wavetables, NoiseIsReproducible) {
    // The fixed-seed generator's first samples, and the whole table through its fingerprint.
    const int16_t first[8] = {7112, -27809, 27687, -28339, -7597, 5271, -30305, 20125};
    const int16_t* noise = WaveformTable(kNoise);
    for (int32_t j = 0; j < 8; ++j) EXPECT_EQ(noise[j], first[j]) << "noise sample " << j;
    EXPECT_EQ(Fingerprint(noise), kFingerprints[kNoise]);
}

TEST(Wavetables, TablesAreTheSameEverywhere) {
    const char* names[kWaveformCount] = {"sine", "sawtooth", "pulse", "triangle", "noise"};
    for (int32_t w = 0; w < kWaveformCount; ++w) {
        EXPECT_EQ(Fingerprint(WaveformTable(w)), kFingerprints[w])
            << names[w] << std::hex << " fingerprint 0x" << Fingerprint(WaveformTable(w));
    }
}

TEST(Wavetables, FirstCallUnderAnotherRoundingModeBuildsTheSameTables) {
    // The machine's oscillator switches the rounding mode for its loop; a table built while another
    // mode is in force must not differ, and the caller's mode must survive the call. Run in a fresh
    // process, where the tables are not built yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fesetround(FE_DOWNWARD);
            bool same = true;
            for (int32_t w = 0; w < kWaveformCount; ++w)
                same = same && Fingerprint(WaveformTable(w)) == kFingerprints[w];
            std::exit(same && std::fegetround() == FE_DOWNWARD ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
