// The floors: the per-sample recurrences of the oscillator and the filter as
// bare loops over locals, without what a voice adds around them (segments,
// envelope bookkeeping, fields, rounding-mode switches). A machine loop is
// measured against the floor of the same arithmetic at the same block size.
// Each block is one call from another translation unit, as the machine's are,
// so that the loop's registers are allocated for the loop alone.
#pragma once

#include <cstdint>

namespace floors {

constexpr double kPi = 3.141592653589793;

// Interpolating table read whose amplitude and step change by a factor per
// sample. The caller sets rounding toward minus infinity.
struct Tone {
    const int16_t* level = nullptr;
    uint32_t mask = 0;
    double phase = 0.0;
    double step = 0.0;
    double negAmp = 0.0;
    double ampFactor = 1.0;
    double stepFactor = 1.0;
};

void ToneBlock(Tone& tone, float* out, int32_t n);

// The tone rounds toward minus infinity and the filter to nearest. The floors
// switch between them the cheapest way the target offers (MXCSR on SSE2).
void RoundDownward();
void RoundToNearest();

// The filter's two integrator states.
struct Svf {
    double band = 0.0;
    double low = 0.0;
};

struct Coefficients {
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
};

// What a cutoff position maps to: top is the highest cutoff in Hz, w is
// pi / sampleRate, k the damping coefficient.
struct SweepRange {
    double top = 0.0;
    double w = 0.0;
    double k = 0.0;
};

Coefficients CoefficientsAt(double position, const SweepRange& range);

// The filter step at fixed coefficients, in place.
void FilterBlock(Svf& svf, const Coefficients& c, float* buffer, int32_t n);

// The filter step with the tangent and the three coefficients worked out at
// every sample, while the cutoff position env falls by decay per sample.
void SweepBlock(Svf& svf, double& env, double decay, const SweepRange& range, float* buffer, int32_t n);

// dst += src, the mixing step.
void AddBlock(float* dst, const float* src, int32_t n);

}  // namespace floors
