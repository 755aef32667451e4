// The raw tone of one block: the voice walks attack, sustain (with its slide),
// release and a silent tail, reading its wavetable level with linear
// interpolation.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "voice/track_voice.h"
#include "voice/voice_context.h"

namespace {

constexpr double kTailSeconds = 0.01;  // silence through which the filter rings
// 1.5 * 2^52: adding it to a phase below 2^51 while rounding toward minus
// infinity leaves floor(phase) in the low bits of the significand.
constexpr double kFloorMagic = 6755399441055744.0;

#if defined(__SSE2_MATH__)
// Double arithmetic runs on SSE2, whose rounding mode is the RC field of
// MXCSR alone, so the mode is switched there directly and every other bit of
// MXCSR is kept. Through fegetround and fesetround, which also read and write
// the x87 control word, the switch cost about 190 ns per call here.
using RoundingMode = unsigned int;

RoundingMode RoundDownward() {
    const unsigned int csr = _mm_getcsr();
    _mm_setcsr((csr & ~_MM_ROUND_MASK) | _MM_ROUND_DOWN);
    return csr & _MM_ROUND_MASK;
}

void RestoreRounding(RoundingMode mode) { _MM_SET_ROUNDING_MODE(mode); }
#elif defined(__wasm__)
// WebAssembly rounds to nearest and nothing else, so the loop's arithmetic
// rounds toward minus infinity by hand (Rounded below) and the mode is left be.
using RoundingMode = int;

RoundingMode RoundDownward() { return 0; }
void RestoreRounding(RoundingMode) {}
#else
using RoundingMode = int;

RoundingMode RoundDownward() {
    const int mode = std::fegetround();
    std::fesetround(FE_DOWNWARD);
    return mode;
}

void RestoreRounding(RoundingMode mode) { std::fesetround(mode); }
#endif

#if defined(__wasm__)
// The oscillator's operations rounded toward minus infinity from the nearest
// results: the exact error of each (Knuth's two-sum, Dekker's two-product)
// tells whether the nearest lies above the exact value, which then steps one
// value down. The magnitudes here (phases below 2^51, samples below 2^15,
// amplitudes and factors near 1) keep every product's error representable.
// An exact zero sum is -0 when rounding downward unless both terms are +0.
namespace rounded {

// x, or when down is set the next double below x (x finite and nonzero).
// Whether to step is about as often yes as no, so the step is arithmetic on
// the bits rather than a branch the processor would mispredict: one less for
// a positive x, one more (away from zero) for a negative one.
inline double StepDownIf(double x, bool down) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint64_t step = down;
    bits = bits - step + ((step & (bits >> 63)) << 1);
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

inline double ZeroSum(double a, double b) {
    return (a == 0 && b == 0 && !std::signbit(a) && !std::signbit(b)) ? 0.0 : -0.0;
}

inline double Add(double a, double b) {
    const double sum = a + b;
    if (sum == 0) return ZeroSum(a, b);
    const double bb = sum - a;
    return StepDownIf(sum, (a - (sum - bb)) + (b - bb) < 0);
}

// A difference known to be exact: only the sign of a zero differs.
inline double ExactSubtract(double a, double b) {
    const double difference = a - b;
    return difference == 0 ? ZeroSum(a, -b) : difference;
}

// The same for a sum.
inline double ExactAdd(double a, double b) {
    const double sum = a + b;
    return sum == 0 ? ZeroSum(a, b) : sum;
}

// Halves of a double for exact partial products: 2^27 + 1.
constexpr double kSplitter = 134217729.0;

inline double Multiply(double a, double b) {
    const double product = a * b;
    if (b == 1.0 || product == 0) return product;  // exact in either mode
    const double ca = kSplitter * a;
    const double ah = ca - (ca - a);
    const double al = a - ah;
    const double cb = kSplitter * b;
    const double bh = cb - (cb - b);
    const double bl = b - bh;
    return StepDownIf(product, ((ah * bh - product) + ah * bl + al * bh) + al * bl < 0);
}

// A factor that a loop multiplies by every sample (the amplitude's ramp, the
// step's slide), taken apart once.
struct Factor {
    double value;
    uint64_t significand;  // with its leading 1
    uint64_t exponent;     // biased
    bool normal;
};

inline Factor FactorOf(double c) {
    uint64_t bits;
    std::memcpy(&bits, &c, sizeof bits);
    const uint64_t exponent = (bits >> 52) & 0x7FF;
    return {c, (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52), exponent,
            exponent != 0 && exponent != 0x7FF};
}

// x * c rounded downward, as Multiply gives it, with the error's sign found
// in integers, which is shorter than Dekker's products in a loop that waits
// on each result. With X, C and P the significands of x, c and the nearest
// product, X * C is below 2^106 and P << k (k = 52 to 54, from the
// exponents) lies within 2^(k-1) of it, so their difference fits in 64 bits
// and wrapping 64-bit arithmetic gives it exactly. A negative product turns
// the sign round. Zeros, subnormals and the rest go the general way.
inline double MultiplyBy(double x, const Factor& c) {
    const double product = x * c.value;
    uint64_t xBits;
    uint64_t pBits;
    std::memcpy(&xBits, &x, sizeof xBits);
    std::memcpy(&pBits, &product, sizeof pBits);
    const uint64_t xExponent = (xBits >> 52) & 0x7FF;
    const uint64_t pExponent = (pBits >> 52) & 0x7FF;
    if (!c.normal || xExponent == 0 || xExponent == 0x7FF || pExponent == 0 || pExponent == 0x7FF) {
        return Multiply(x, c.value);
    }
    constexpr uint64_t kFraction = (uint64_t{1} << 52) - 1;
    constexpr uint64_t kLead = uint64_t{1} << 52;
    const uint64_t xSignificand = (xBits & kFraction) | kLead;
    const uint64_t pSignificand = (pBits & kFraction) | kLead;
    const uint64_t k = (pExponent + 1075 - xExponent - c.exponent) & 63;
    const auto difference = static_cast<int64_t>(xSignificand * c.significand - (pSignificand << k));
    return StepDownIf(product, (pBits >> 63) != 0 ? difference > 0 : difference < 0);
}

// The same for a float (x finite, nonzero or -0, whose next float below is
// the negative one nearest zero).
inline float StepDownIf(float x, bool down) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint32_t step = down;
    bits = bits - step + ((step & (bits >> 31)) << 1);
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

// value rounded downward to a float. The nearest float steps down where it
// lies above value; +0 never does.
inline float ToFloat(double value) {
    const float nearest = static_cast<float>(value);
    return StepDownIf(nearest, static_cast<double>(nearest) > value);
}

// What follows are shortcuts for the oscillator's own operands, each giving
// the same bits as the general operations above.

// The product a * b rounded downward to a float. Rounding downward to a
// double and then to a float is rounding downward to a float at once, and
// when the nearest double to the product is not itself a float, every float
// lies on the same side of it as of the exact product (a float between the
// two would be a nearer double). Only a product whose nearest double is a
// float needs the exact test.
inline float MultiplyToFloat(double a, double b) {
    const double product = a * b;
    const float nearest = static_cast<float>(product);
    const double back = nearest;
    if (back == product) return ToFloat(Multiply(a, b));
    return StepDownIf(nearest, back > product);
}

// d * f rounded downward, for a whole d with |d| < 2^16 and a fraction f in
// [0, 1) that is a multiple of 2^-52 (the fraction of a phase of at least 1).
// f splits into fh, a multiple of 2^-36 (at most 37 bits), and the rest fl
// (|fl| <= 2^-37, at most 16 bits): d * fh and d * fl are exact, |d * fh| is
// at least twice |d * fl| unless it is 0, and so the error of the nearest
// product is d * fl - (product - d * fh), both differences exact.
inline double MultiplyFraction(double d, double f) {
    constexpr double kSplit = 65536.0;  // 2^16: f + 2^16 keeps 36 bits of f
    const double fh = (f + kSplit) - kSplit;
    const double fl = f - fh;
    const double high = d * fh;
    const double low = d * fl;
    const double product = d * f;  // also the sign of an exact zero
    return StepDownIf(product, low < product - high);
}

// The table position of a phase p in [1, 2^51): floor(p) modulo 2^32 and the
// fraction p - floor(p), which is -0 where p is whole (x - x rounded
// downward). Matches the general path's magic-number floor exactly.
struct Position {
    uint32_t index;
    double fraction;
};

inline Position PositionOf(double p) {
    const double whole = std::floor(p);
    const double shifted = whole + kFloorMagic;  // exact: whole is below 2^51
    uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const double fraction = p - whole;
    return {static_cast<uint32_t>(bits), fraction == 0 ? -0.0 : fraction};
}

// From a phase of 2^16 on, the fraction is a multiple of 2^-36, so d * f
// (below 2^52 units of 2^-36) and s0 + d * f (below 2^53 of them) are exact.
constexpr double kExactPhase = 65536.0;

// Phases where the shortcuts hold: at least 1 (the fraction is then a
// multiple of 2^-52) and below 2^51 (the magic-number floor).
constexpr double kFastPhaseEnd = 2251799813685248.0;  // 2^51
inline bool FastPhase(double p) { return p >= 1.0 && p < kFastPhaseEnd; }

// Every double in p's binade [2^e, 2^(e+1)) is a multiple of u = 2^(e-52),
// so while the sum stays below 2^(e+1), p + s rounded downward is p plus s
// rounded down to a multiple of u, an exact sum; and it reaches 2^(e+1)
// exactly when the exact sum does. For p >= 1 and s >= 0.
struct PhaseGrid {
    double ulp;      // u
    double inverse;  // 1 / u
    double limit;    // 2^(e+1)
    // s rounded down to a multiple of u (s / u is exact: a power of two).
    double Step(double s) const { return std::floor(s * inverse) * ulp; }
};

inline PhaseGrid GridOf(double p) {
    uint64_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits &= 0x7FF0000000000000u;  // 2^e: the exponent alone
    double binade;
    std::memcpy(&binade, &bits, sizeof binade);
    return {binade * 0x1p-52, 0x1p52 / binade, binade * 2.0};
}

#if defined(__wasm_simd128__)
// Two samples of a held note (the step and the amplitude hold) at the phases
// of phase, both in one binade from 2^16 on, where every operation but the
// last is exact: the whole and fraction of each phase, the difference of the
// two levels, and s0 + d * f (see kExactPhase). An exact sum or difference
// rounded downward is the nearest one but for the sign of a zero, which is
// -0 unless both terms are +0, and -((-a) + (-b)) has just that sign, as does
// -(b - a) for a - b. The product with the amplitude rounds downward to a
// float as MultiplyToFloat does; a lane whose nearest double is a float
// takes the exact test there. Writes out[0] and out[1].
inline void HeldPair(const int16_t* level, uint32_t mask, double negAmp, v128_t phase, float* out) {
    const v128_t whole = wasm_f64x2_floor(phase);
    const v128_t shifted = wasm_f64x2_add(whole, wasm_f64x2_splat(kFloorMagic));
    const auto i0 = static_cast<uint32_t>(wasm_i32x4_extract_lane(shifted, 0));  // floor modulo 2^32
    const auto i1 = static_cast<uint32_t>(wasm_i32x4_extract_lane(shifted, 2));
    const uint32_t j0 = i0 & mask;
    const uint32_t j1 = i1 & mask;
    v128_t s0;
    v128_t s1;
    if (j0 != mask && j1 != mask) {
        // Each pair of levels side by side in the table: one 32-bit load
        // each, [s0 of i0, s1 of i0, s0 of i1, s1 of i1] widened.
        v128_t levels = wasm_i32x4_splat(0);
        levels = wasm_v128_load32_lane(level + j0, levels, 0);
        levels = wasm_v128_load32_lane(level + j1, levels, 1);
        levels = wasm_i32x4_extend_low_i16x8(levels);
        s0 = wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(levels, levels, 0, 2, 0, 2));
        s1 = wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(levels, levels, 1, 3, 1, 3));
    } else {
        s0 = wasm_f64x2_make(level[j0], level[j1]);
        s1 = wasm_f64x2_make(level[(i0 + 1) & mask], level[(i1 + 1) & mask]);
    }
    const v128_t fraction = wasm_f64x2_neg(wasm_f64x2_sub(whole, phase));
    const v128_t d = wasm_f64x2_neg(wasm_f64x2_sub(s0, s1));
    const v128_t df = wasm_f64x2_mul(d, fraction);
    const v128_t v = wasm_f64x2_neg(wasm_f64x2_add(wasm_f64x2_neg(s0), wasm_f64x2_neg(df)));
    const v128_t product = wasm_f64x2_mul(wasm_f64x2_splat(negAmp), v);
    const v128_t nearest = wasm_f32x4_demote_f64x2_zero(product);
    const v128_t back = wasm_f64x2_promote_low_f32x4(nearest);
    if (wasm_v128_any_true(wasm_f64x2_eq(back, product))) {
        out[0] = MultiplyToFloat(negAmp, wasm_f64x2_extract_lane(v, 0));
        out[1] = MultiplyToFloat(negAmp, wasm_f64x2_extract_lane(v, 1));
        return;
    }
    // Each lane's float steps one value down where it lies above: its bits
    // one less when positive, one more when negative, as StepDownIf.
    const v128_t above = wasm_i32x4_shuffle(wasm_f64x2_gt(back, product), wasm_i32x4_splat(0), 0, 2, 4, 4);
    const v128_t sign = wasm_i32x4_shr(nearest, 31);
    const v128_t stepped = wasm_i32x4_add(nearest, wasm_i32x4_sub(wasm_v128_xor(above, sign), sign));
    wasm_v128_store64_lane(out, stepped, 0);
}
#endif

// The oscillator's block: the general operations at any phase, the
// shortcuts where they hold. Reads and writes the phase, step and negated
// amplitude.
void Oscillate(const int16_t* level, uint32_t mask, double af, double sf, double& phase, double& step,
               double& negAmplitude, float* out, int32_t n) {
    double p = phase;
    double s = step;
    double negAmp = negAmplitude;
    const Factor ampFactor = FactorOf(af);
    const Factor stepFactor = FactorOf(sf);
    // Inlined into each loop: as a call it would reload what it captures.
    const auto fastSample = [&](double at) __attribute__((always_inline)) {
        const Position position = PositionOf(at);
        const double s0 = level[position.index & mask];
        const double s1 = level[(position.index + 1) & mask];
        const double d = s1 == s0 ? -0.0 : s1 - s0;  // x - x rounded downward is -0
        const double v = at >= kExactPhase ? ExactAdd(s0, d * position.fraction)
                                           : Add(s0, MultiplyFraction(d, position.fraction));
        return MultiplyToFloat(negAmp, v);
    };

    int32_t k = 0;
    // Fast samples until the block ends or the phase leaves its binade; ramp
    // says whether the amplitude moves.
    const auto walk = [&](auto ramp) {
        const PhaseGrid grid = GridOf(p);
        if (sf == 1.0) {
            // The step holds (s * 1.0 is exact): the phase walks its grid.
            const double gridStep = grid.Step(s);
#if defined(__wasm_simd128__)
            if (!decltype(ramp)::value && p >= kExactPhase) {
                // Two samples at a time while both lie in the binade.
                while (n - k >= 2) {
                    const double p1 = p + gridStep;
                    if (p1 >= grid.limit) break;  // the loop below crosses
                    HeldPair(level, mask, negAmp, wasm_f64x2_make(p, p1), out + k);
                    k += 2;
                    const double next = p1 + gridStep;
                    if (next >= grid.limit) {
                        p = Add(p1, s);
                        return;
                    }
                    p = next;
                }
            }
#endif
            while (k < n) {
                out[k++] = fastSample(p);
                if constexpr (decltype(ramp)::value) negAmp = MultiplyBy(negAmp, ampFactor);
                const double next = p + gridStep;
                if (next >= grid.limit) {
                    p = Add(p, s);
                    return;  // a new binade: a new grid
                }
                p = next;
            }
        } else {
            // A slide: the step changes every sample.
            while (k < n) {
                out[k++] = fastSample(p);
                if constexpr (decltype(ramp)::value) negAmp = MultiplyBy(negAmp, ampFactor);
                const double next = p + grid.Step(s);
                p = next < grid.limit ? next : Add(p, s);
                s = MultiplyBy(s, stepFactor);
                if (next >= grid.limit || !(s >= 0.0)) return;
            }
        }
    };
    while (k < n) {
        if (!FastPhase(p) || !(s >= 0.0)) {
            const double shifted = Add(p, kFloorMagic);
            uint64_t bits;
            std::memcpy(&bits, &shifted, sizeof bits);
            const uint32_t i = static_cast<uint32_t>(bits);  // floor(p) modulo 2^32
            const double f = ExactSubtract(p, ExactSubtract(shifted, kFloorMagic));
            const double s0 = level[i & mask];
            const double s1 = level[(i + 1) & mask];
            const double v = Add(s0, Multiply(ExactSubtract(s1, s0), f));
            out[k++] = ToFloat(Multiply(negAmp, v));
            negAmp = Multiply(negAmp, af);
            p = Add(p, s);
            s = Multiply(s, sf);
        } else if (af == 1.0) {
            // The amplitude holds (x * 1.0 is exact): the sustain.
            walk(std::false_type{});
        } else {
            walk(std::true_type{});
        }
    }
    phase = p;
    step = s;
    negAmplitude = negAmp;
}

}  // namespace rounded
#endif

}  // namespace

void TrackVoice::Generate(float* out, int32_t count) {
    count = std::max(count, 0);
    // Saturates rather than wraps: a note longer than an int32_t of samples
    // keeps its cutoff envelope at rest.
    elapsed = static_cast<int32_t>(
        std::min<int64_t>(int64_t{elapsed} + count, std::numeric_limits<int32_t>::max()));

    int32_t remaining = count;
    do {
        const int32_t n = std::min(segmentLeft, remaining);
        if (segment <= kRelease) {
            Oscillate(out, n);
        } else if (remaining > 0) {
            // The tail is silent to the end of the block, past its own end.
            std::fill(out, out + remaining, 0.0f);
        }
        out += n;
        remaining -= n;
        segmentLeft -= n;
        if (segmentLeft != 0) continue;

        ++segment;
        switch (segment) {
            case kSustain:
                segmentLeft = sustainLength;
                stepFactor = slideFactor;
                ampFactor = 1.0;
                break;
            case kRelease:
                segmentLeft = releaseLength;
                // A silent note (volume 0) has nothing to release.
                ampFactor = (volume > 0.0 && releaseLength > 0)
                                ? std::pow(kMinAmplitude / volume, 1.0 / releaseLength)
                                : 1.0;
                stepFactor = 1.0;
                break;
            case kTail:
                envDecayFactor = 1.0;  // the envelope holds while the filter rings
                segmentLeft = std::max(static_cast<int32_t>(SampleRate(*this) * kTailSeconds), 0);
                break;
            default:  // the tail has ended
                segment = kOff;
                return;
        }
    } while (remaining > 0);
}

void TrackVoice::Oscillate(float* out, int32_t n) {
    const RoundingMode previousRounding = RoundDownward();

    const int16_t* level = waveTable + levelOffset;
    const uint32_t mask = static_cast<uint32_t>(levelMask);
    const double af = ampFactor;
    const double sf = stepFactor;
    double p = phase;
    double s = phaseStep;
    double negAmp = -amplitude;  // carried negated: the output is the inverted tone

#if defined(__wasm__)
    rounded::Oscillate(level, mask, af, sf, p, s, negAmp, out, n);
#else
    for (int32_t k = 0; k < n; ++k) {
        const double shifted = p + kFloorMagic;
        uint64_t bits;
        std::memcpy(&bits, &shifted, sizeof bits);
        const uint32_t i = static_cast<uint32_t>(bits);  // floor(p) modulo 2^32
        const double f = p - (shifted - kFloorMagic);
        const double s0 = level[i & mask];
        const double s1 = level[(i + 1) & mask];
        const double v = s0 + (s1 - s0) * f;
        out[k] = static_cast<float>(negAmp * v);
        negAmp = negAmp * af;
        p = p + s;
        s = s * sf;
    }
#endif

    phase = p;
    phaseStep = s;
    amplitude = -negAmp;
    RestoreRounding(previousRounding);
}
