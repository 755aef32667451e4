// The host's oscillator tables: sine, sawtooth, pulse, triangle and noise, one cycle per level in the
// machine's layout (include/host/host_services.h). The periodic waves are summed harmonic by harmonic,
// each level below its own Nyquist, so that none of their harmonics passes the output Nyquist when the
// machine steps through a level at its rate of at most one table sample per output sample.
#include "engine/wavetables.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "contract/host_services.h"

namespace {

enum Waveform : int32_t { kSine = 0, kSawtooth = 1, kPulse = 2, kTriangle = 3, kNoise = 4 };

constexpr int32_t kLevel0Samples = kWaveformLevel0Samples;

// Peak of every waveform, in table units: -0.2 dB below full scale. The margin keeps every rounded
// sample clear of the int16 limits, so a sample at +-32767 or -32768 can only mean a scaling fault.
constexpr double kPeak = 32000.0;

constexpr double kPi = 3.14159265358979323846;

// Fixed seed of the noise generator: the same noise on every run and every machine.
constexpr uint32_t kNoiseSeed = 0x4F43544Fu;  // "OCTO"

using Table = std::array<int16_t, kWaveformTableSamples>;
using Tables = std::array<Table, kWaveformCount>;

// sin(2 pi m / 2048) for m in 0 to 2047: the one place the tables call the maths library (on 513
// arguments). Every level's harmonics read it at exact integer positions ((k j) mod N, scaled to
// 2048), so no argument grows with the harmonic number, and the quarter-wave mirroring makes the
// odd waves exactly odd (sample N - j is minus sample j), their peaks symmetric.
std::array<double, kLevel0Samples> SineCycle() {
    constexpr int32_t kQuarter = kLevel0Samples / 4;
    std::array<double, kLevel0Samples> s{};
    for (int32_t m = 0; m < kQuarter; ++m) {
        s[m] = std::sin((kPi / (2 * kQuarter)) * m);
    }
    s[kQuarter] = 1.0;
    for (int32_t m = 1; m < kQuarter; ++m) {
        s[2 * kQuarter - m] = s[m];
    }
    s[size_t{2} * kQuarter] = 0.0;
    for (int32_t m = 1; m < 2 * kQuarter; ++m) {
        s[kLevel0Samples - m] = -s[m];
    }
    return s;
}

// Coefficient of sin(k phi) in the ideal wave of peak 1, phase 0 at a zero crossing on the way up:
// sawtooth rising from -1 to 1 with its drop at mid-cycle, pulse of 50% duty (a square: +1 for the
// first half-cycle, -1 for the second), triangle with its top at a quarter cycle.
double IdealHarmonic(int32_t waveform, int32_t k) {
    const double kd = k;
    switch (waveform) {
        case kSawtooth:
            return (k % 2 == 1 ? 2.0 : -2.0) / (kPi * kd);
        case kPulse:
            return k % 2 == 1 ? 4.0 / (kPi * kd) : 0.0;
        case kTriangle:
            if (k % 2 == 0) return 0.0;
            return (k % 4 == 1 ? 8.0 : -8.0) / (kPi * kPi * kd * kd);
        default:
            return k == 1 ? 1.0 : 0.0;  // sine
    }
}

// One cycle of a periodic waveform at a level of n samples, in units of the ideal wave's peak.
//
// Harmonic limit: harmonics 1 to n/2 - 1. The machine picks a level at which it advances at most one
// table sample per output sample, so harmonic k of an n-sample level sounds at k/n of the output
// sample rate or lower; k < n/2 keeps it below the output Nyquist at every pitch the level is used
// for, and nothing is wasted: at the top of each level's pitch range the last harmonic lands just
// below the output Nyquist. (Harmonic n/2 would reach the output Nyquist itself, and sampled in sine
// phase it is zero anyway; a 2-sample level therefore holds no harmonic and stays silent.)
//
// Window: Lanczos sigma factors, sigma_k = sinc(k / (n/2)), divided by sigma_1, i.e.
// w_k = sin(pi k / (n/2)) / (k sin(pi / (n/2))).
// - The plain partial sum of a sawtooth or pulse overshoots its edges by about 9% of the jump (Gibbs),
//   which would cost 1.2 dB of headroom and ring at the level's top harmonic; the sigma factors
//   average the partial sum over one period of harmonic n/2, which brings the overshoot down to about
//   1% (sawtooth peak 1.022 instead of 1.178 at level 0).
// - The taper reaches zero at the level's Nyquist, so the top harmonics are faint; these are exactly
//   the ones that vanish when a rising note moves to the next, half-length level, so the switch is
//   soft, and they are also the ones the machine's linear interpolation images most strongly.
// - Dividing by sigma_1 keeps the fundamental at its ideal amplitude on every level. Plain sigma
//   factors attenuate it where a level holds few harmonics (by 3.9 dB on the 4-sample level), and
//   the loudness would then drop from level to level at high notes: with the division the sawtooth's
//   loudness changes by at most 0.7 dB between neighbouring levels (1.3 dB unwindowed, 3.6 dB with
//   plain sigma factors). On level 0 sigma_1 is 1 within 2e-6.
// The triangle has no Gibbs ripple (its harmonics fall as 1/k^2) but takes the same window, for the
// same soft switch between levels.
std::vector<double> PeriodicCycle(int32_t waveform, int32_t n,
                                  const std::array<double, kLevel0Samples>& sine) {
    const int32_t stride = kLevel0Samples / n;
    const int32_t mask = n - 1;
    const int32_t harmonics = n / 2 - 1;
    std::vector<double> x(n, 0.0);
    for (int32_t k = 1; k <= harmonics; ++k) {
        const double window = sine[static_cast<size_t>(k) * stride] / (k * sine[stride]);
        const double c = IdealHarmonic(waveform, k) * window;
        if (c == 0.0) continue;
        for (int32_t j = 0; j < n; ++j) {
            x[j] += c * sine[static_cast<size_t>((k * j) & mask) * stride];
        }
    }
    return x;
}

// Rounds half away from zero, which keeps a table of an odd wave exactly odd; std::round does not
// depend on the rounding mode.
int16_t ToSample(double v) {
    const double r = std::round(v);
    return static_cast<int16_t>(std::clamp(r, -32767.0, 32767.0));
}

// Sine, sawtooth, pulse and triangle share one scale per waveform, set by the level with the largest
// peak, so that the fundamental has the same amplitude on every level and the other harmonics differ
// only by the window's taper: moving from level to level changes only the faint top of the spectrum
// and the loudness does not jump. Normalising each level to the same peak would instead move the
// fundamental from level to level, since a level with few harmonics peaks lower or higher than a full
// one: up by 4 dB on the sawtooth's 4-sample level, down by 2 dB on the pulse's (a sine of amplitude
// 4/pi times the square's). The price is that some levels peak below full scale: the smallest
// sawtooth level at 0.63 of it, the large pulse levels at 0.79.
void FillPeriodic(Table& table, int32_t waveform, const std::array<double, kLevel0Samples>& sine) {
    std::array<std::vector<double>, kWaveformLevels> cycles;
    double peak = 0.0;
    for (int32_t level = 0; level < kWaveformLevels; ++level) {
        if (waveform == kSine) {
            // A plain sine cycle; the 2-sample level reads sin 0 and sin pi, both exactly 0.
            const int32_t n = WaveformLevelLength(level);
            cycles[level].resize(n);
            for (int32_t j = 0; j < n; ++j)
                cycles[level][j] = sine[static_cast<size_t>(j) * (kLevel0Samples / n)];
        } else {
            cycles[level] = PeriodicCycle(waveform, WaveformLevelLength(level), sine);
        }
        for (double v : cycles[level]) peak = std::max(peak, std::fabs(v));
    }
    const double scale = kPeak / peak;
    for (int32_t level = 0; level < kWaveformLevels; ++level) {
        int16_t* out = table.data() + WaveformLevelStart(level);
        for (size_t j = 0; j < cycles[level].size(); ++j) out[j] = ToSample(cycles[level][j] * scale);
    }
}

// Marsaglia's xorshift32: small, fully specified, the same sequence everywhere.
uint32_t NextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Noise: each level is its own stretch of one fixed-seed sequence, uniform in [-1, 1) (the top 24
// bits of each draw, exactly representable). Each level's mean is removed, since a short random
// cycle can carry a large offset that would thump through the filter at every note. Each level is
// then scaled to the loudness of full-scale uniform noise (RMS = peak / sqrt 3), or less where that
// would push its peak past kPeak: the levels are unrelated random cycles, so a shared scale (as for
// the periodic waves) would leave small levels at random loudness.
void FillNoise(Table& table) {
    uint32_t state = kNoiseSeed;
    const double rmsTarget = kPeak / std::sqrt(3.0);
    for (int32_t level = 0; level < kWaveformLevels; ++level) {
        const int32_t n = WaveformLevelLength(level);
        std::vector<double> x(n);
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            x[j] = static_cast<double>(NextRandom(state) >> 8) * (1.0 / 8388608.0) - 1.0;
            sum += x[j];
        }
        const double mean = sum / n;
        double power = 0.0;
        double peak = 0.0;
        for (double& v : x) {
            v -= mean;
            power += v * v;
            peak = std::max(peak, std::fabs(v));
        }
        if (peak == 0.0) continue;  // a constant cycle: leave the level silent
        const double rms = std::sqrt(power / n);
        const double scale = std::min(rmsTarget / rms, kPeak / peak);
        int16_t* out = table.data() + WaveformLevelStart(level);
        for (int32_t j = 0; j < n; ++j) out[j] = ToSample(x[j] * scale);
    }
}

// The tables are built in round-to-nearest whatever mode the caller has set (the machine's oscillator
// switches modes for its loop), so that they come out the same whenever they are first asked for.
Tables BuildTables() {
    const int savedMode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const std::array<double, kLevel0Samples> sine = SineCycle();
    Tables tables{};
    for (int32_t w : {kSine, kSawtooth, kPulse, kTriangle}) FillPeriodic(tables[w], w, sine);
    FillNoise(tables[kNoise]);
    std::fesetround(savedMode);
    return tables;
}

}  // namespace

// Built on the first call, once per process; the initialisation of a function-local static is
// thread-safe, and the tables never move afterwards.
const int16_t* WaveformTable(int32_t waveform) {
    if (waveform < 0 || waveform >= kWaveformCount) return nullptr;
    static const Tables tables = BuildTables();
    return tables[waveform].data();
}
