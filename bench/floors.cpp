// The floors of the voice's loops: the same arithmetic with nothing else around it.
#include "floors.h"

#include <bit>
#include <cfenv>
#include <cmath>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

namespace floors {

namespace {

// 1.5 * 2^52: added to a phase while rounding toward minus infinity, it
// leaves floor(phase) in the low bits of the significand.
constexpr double kFloorMagic = 6755399441055744.0;
// The cutoff at position 0; CoefficientsAt rises from it on a cubic curve.
constexpr double kLowestCutoffHz = 25.0;

// One filter step on input x; returns the low-pass output.
inline double Step(double x, double& b, double& l, double a1, double a2, double a3) {
    const double u = x - l;
    const double yb = a1 * b + a2 * u;
    const double yl = (l + a2 * b) + a3 * u;
    // Each integrator's new state is twice its output minus its old state.
    b = (yb - b) + yb;
    l = (yl - l) + yl;
    return yl;
}

}  // namespace

#if defined(__SSE2_MATH__)
// Sets only this thread's SSE rounding mode, which the double arithmetic uses when __SSE2_MATH__
// is defined.
void RoundDownward() { _MM_SET_ROUNDING_MODE(_MM_ROUND_DOWN); }
void RoundToNearest() { _MM_SET_ROUNDING_MODE(_MM_ROUND_NEAREST); }
#else
void RoundDownward() { std::fesetround(FE_DOWNWARD); }
void RoundToNearest() { std::fesetround(FE_TONEAREST); }
#endif

void ToneBlock(Tone& tone, float* out, int32_t n) {
    const int16_t* level = tone.level;
    const uint32_t mask = tone.mask;
    const double af = tone.ampFactor;
    const double sf = tone.stepFactor;
    double p = tone.phase;
    double s = tone.step;
    double a = tone.negAmp;
    for (int32_t k = 0; k < n; ++k) {
        // With rounding downward, adding 1.5·2^52 leaves floor(p) in the low bits. For p = 3.7, i
        // is 3 and f about 0.7, so the output interpolates level[3] and level[4] as s0 + (s1 -
        // s0)·0.7. Masking wraps both reads, so level must hold mask + 1 samples.
        const double shifted = p + kFloorMagic;
        const auto i = static_cast<uint32_t>(std::bit_cast<uint64_t>(shifted));
        const double f = p - (shifted - kFloorMagic);
        const double s0 = level[i & mask];
        const double s1 = level[(i + 1) & mask];
        out[k] = static_cast<float>(a * (s0 + (s1 - s0) * f));
        a = a * af;
        p = p + s;
        s = s * sf;
    }
    tone.phase = p;
    tone.step = s;
    tone.negAmp = a;
}

Coefficients CoefficientsAt(double position, const SweepRange& range) {
    const double v = position;
    // Position 0 gives 25 Hz and 1 gives top; with top 18000, position 0.5 gives 17975 · 0.125 +
    // 25, about 2272 Hz.
    const double fc = ((range.top - kLowestCutoffHz) * v * v * v) + kLowestCutoffHz;
    const double g = std::tan(fc * range.w);
    Coefficients c;
    // a1 is 1 / (1 + g(g + k)), and a2 and a3 scale it by g and by g².
    c.a1 = 1.0 / (1.0 + (g + range.k) * g);
    c.a2 = c.a1 * g;
    c.a3 = g * c.a2;
    return c;
}

void FilterBlock(Svf& svf, const Coefficients& c, float* buffer, int32_t n) {
    const double a1 = c.a1;
    const double a2 = c.a2;
    const double a3 = c.a3;
    double b = svf.band;
    double l = svf.low;
    for (int32_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(Step(buffer[i], b, l, a1, a2, a3));
    svf.band = b;
    svf.low = l;
}

void SweepBlock(Svf& svf, double& env, double decay, const SweepRange& range, float* buffer, int32_t n) {
    double e = env;
    double b = svf.band;
    double l = svf.low;
    for (int32_t i = 0; i < n; ++i) {
        // Unlike FilterBlock, the tangent and all three coefficients are recomputed every sample
        // as env falls geometrically by decay. The final env is written back for the next block.
        const Coefficients c = CoefficientsAt(e, range);
        buffer[i] = static_cast<float>(Step(buffer[i], b, l, c.a1, c.a2, c.a3));
        e = e * decay;
    }
    env = e;
    svf.band = b;
    svf.low = l;
}

void AddBlock(float* dst, const float* src, int32_t n) {
    for (int32_t i = 0; i < n; ++i) dst[i] += src[i];
}

}  // namespace floors
