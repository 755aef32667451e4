// Turns the machine's samples (16-bit table scale) into what a file holds:
// a gain, levels measured after it, and integers made once, here, so that
// every container stores the same numbers for the same render.
#pragma once

#include <cstdint>
#include <random>

// The machine's samples are in the 16-bit table scale; files hold full scale.
constexpr float kTableFullScale = 32768.0f;

// Peak and clipped samples of a render at a gain, as the file will hold it.
class LevelMeter {
public:
    explicit LevelMeter(double gain = 1.0) : gain_(gain) {}

    // A table-scale sample at full scale 1.0 after the gain; without gain
    // exactly what float files have always held.
    float FullScale(float sample) const {
        return gain_ == 1.0 ? sample / kTableFullScale
                            : static_cast<float>(static_cast<double>(sample) * gain_ / kTableFullScale);
    }
    // Measures and returns FullScale(sample).
    float Add(float sample) {
        const float value = FullScale(sample);
        const float magnitude = value < 0 ? -value : value;
        if (magnitude > peak_) peak_ = magnitude;
        if (magnitude > 1.0f) ++clipped_;
        return value;
    }
    void Add(const float* samples, int32_t count) {
        for (int32_t i = 0; i < count; ++i) Add(samples[i]);
    }

    double Gain() const { return gain_; }
    // Largest magnitude, full scale 1.0.
    float Peak() const { return peak_; }
    // Peak in dB relative to full scale; minus infinity for silence.
    double PeakDbfs() const;
    // Samples beyond full scale.
    int64_t Clipped() const { return clipped_; }

private:
    double gain_;
    float peak_ = 0.0f;
    int64_t clipped_ = 0;
};

// Integers of `bits` bits (8 to 32), left-justified in 32 bits as
// libsndfile's sf_write_int takes them: rounded to nearest (halves away from
// zero), clipped to the range, optionally with triangular dither of one
// step from a fixed seed, so that dithered renders are reproducible too.
class IntegerConverter {
public:
    IntegerConverter(int bits, double gain, bool dither);

    int32_t Convert(float sample);
    void Convert(const float* samples, int32_t count, int32_t* out) {
        for (int32_t i = 0; i < count; ++i) out[i] = Convert(samples[i]);
    }

private:
    int shift_;
    double scale_;  // table scale to steps of the target width, gain included
    double low_;
    double high_;
    bool dither_;
    std::mt19937 random_;
};

// Linear factor of a gain in decibels.
double DecibelsToGain(double decibels);
