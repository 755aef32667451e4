// The voice's resonant low-pass: a two-pole state-variable filter with
// trapezoidal integrators and the feedback loop solved within each sample,
// its cutoff pre-warped through a tangent and swept down by the cutoff
// envelope.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "voice/track_voice.h"
#include "voice/voice_context.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLowestCutoffHz = 25.0;
constexpr double kHighestCutoffHz = 18000.0;
constexpr double kTopShareOfRate = 0.45;
constexpr double kMinDamping = 0.125;                // k at full resonance: gain 8 at the cutoff
constexpr double kDampingSpan = 1.2892135623730951;  // sqrt(2) - 0.125: k = sqrt(2) is Butterworth
// States below this are zeroed at the end of a block, so a silent voice never
// runs its filter on denormals.
constexpr double kStateFloor = 1e-24;

double Flush(double state) { return std::fabs(state) < kStateFloor ? 0.0 : state; }

}  // namespace

void TrackVoice::Filter(float* buffer, int32_t count) {
    if (count <= 0) return;
    const int32_t sampleRate = SampleRate(*this);
    if (sampleRate < kMinSampleRate) {
        // A host with no usable rate hears silence; the filter's state waits
        // for the rate to be corrected.
        std::fill(buffer, buffer + count, 0.0f);
        return;
    }

    const double top = std::min(kTopShareOfRate * sampleRate, kHighestCutoffHz);
    const double w = kPi / sampleRate;
    const double d = std::clamp(damping, 0.0, 1.0);
    const double k = kMinDamping + (kDampingSpan * d) * d;
    const double rest = cutoff;
    const double decay = envDecayFactor;
    double env = filterEnv;
    double b = bandState;
    double l = lowState;

    // The tangent is taken only when the cutoff position moves.
    double p = -1.0;
    double a1 = 0.0, a2 = 0.0, a3 = 0.0;
    const auto setCutoff = [&](double v) {
        if (v != p) {
            const double fc = ((top - kLowestCutoffHz) * v * v * v) + kLowestCutoffHz;
            const double g = std::tan(fc * w);
            a1 = 1.0 / (1.0 + (g + k) * g);
            a2 = a1 * g;
            a3 = g * a2;
            p = v;
        }
    };
    const auto filterSample = [&](float& sample) {
        const double u = sample - l;
        const double yb = a1 * b + a2 * u;
        const double yl = (l + a2 * b) + a3 * u;
        b = (yb - b) + yb;
        l = (yl - l) + yl;
        sample = static_cast<float>(yl);
    };

#if defined(__wasm__)
    if (!(env > rest)) {
        // The envelope rests, and stays at rest from here: the cutoff holds
        // through the block (max(rest, env) is rest). The loop below costs
        // WebAssembly some 2.5 ns a sample more for its per-sample tests.
        setCutoff(std::min(rest, 1.0));
        for (int32_t i = 0; i < count; ++i) filterSample(buffer[i]);
        env = rest;
        count = 0;
    }
#endif
    for (int32_t i = 0; i < count; ++i) {
        setCutoff(std::min(std::max(rest, env), 1.0));
        filterSample(buffer[i]);

        // Sample i was filtered at the level before this update.
        if (env > rest) {
            env = env * decay;
            if (env < rest) env = rest;
        } else {
            env = rest;
        }
    }

    filterEnv = env;
    bandState = Flush(b);
    lowState = Flush(l);
}
