// Gain, levels and the one conversion from the machine's floats to integers.
#include "audio/sample_converter.h"

#include <cmath>
#include <limits>

namespace {

// Any fixed value does: it only has to be the same for every render.
constexpr std::mt19937::result_type kDitherSeed = 0x0C7AB455;
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

}  // namespace

double LevelMeter::PeakDbfs() const {
    if (peak_ <= 0.0f) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak_));
}

IntegerConverter::IntegerConverter(int bits, double gain, bool dither)
    : shift_(32 - bits),
      scale_(gain * std::ldexp(1.0, bits - 1) / kTableFullScale),
      low_(-std::ldexp(1.0, bits - 1)),
      high_(std::ldexp(1.0, bits - 1) - 1),
      dither_(dither),
      random_(kDitherSeed) {}

int32_t IntegerConverter::Convert(float sample) {
    double value = static_cast<double>(sample) * scale_;
    if (dither_) {
        // The difference of two uniform values: triangular over (-1, 1) step.
        const double a = static_cast<double>(random_()) * kTwoToMinus32;
        const double b = static_cast<double>(random_()) * kTwoToMinus32;
        value += a - b;
    }
    // std::round ignores the rounding mode, which the oscillator switches.
    double rounded = std::round(value);
    if (std::isnan(rounded)) rounded = 0;
    if (rounded < low_) rounded = low_;
    if (rounded > high_) rounded = high_;
    const auto step = static_cast<int32_t>(rounded);
    return static_cast<int32_t>(static_cast<uint32_t>(step) << shift_);
}

double DecibelsToGain(double decibels) { return std::pow(10.0, decibels / 20.0); }
