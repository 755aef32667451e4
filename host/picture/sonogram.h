// Spectrograms of mono audio: the level of each frequency over time, from
// short Hann-windowed transforms (FFTW), on a logarithmic frequency scale.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SpectrogramSettings {
    int32_t columns = 1000;  // time steps, one transform each
    int32_t rows = 400;      // frequency bands, log-spaced
    double lowestHz = 20.0;  // bottom of the lowest band; the top is half the sample rate
    double floorDb = -96.0;  // levels below it are shown as it
};

// Levels in dB relative to full scale: a full-scale sine reads 0 dB in its band.
struct Spectrogram {
    int32_t columns = 0;
    int32_t rows = 0;
    int32_t sampleRate = 0;
    int64_t samples = 0;  // length of the audio it covers
    double lowestHz = 0;
    double highestHz = 0;
    std::vector<float> levels;  // levels[row * columns + column]; row 0 is the lowest band

    float Level(int32_t column, int32_t row) const {
        return levels[static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column)];
    }
    // Band edges and centre, geometric: lowestHz * (highestHz / lowestHz)^(row / rows).
    double BandEdge(double row) const;
    double BandCentre(int32_t row) const { return BandEdge(row + 0.5); }
    double Seconds() const { return sampleRate > 0 ? static_cast<double>(samples) / sampleRate : 0.0; }
};

// Transform length for a sample rate: about 80 ms, a power of two, so that a
// bass note's partials fall in separate bins.
int32_t SpectrogramWindow(int32_t sampleRate);

// Takes the audio in order, in pieces of any size, and keeps only one window
// of it, so an hour of audio costs no more memory than a second.
class SpectrogramBuilder {
public:
    // totalSamples must be known up front: it places the columns. Throws
    // PictureError for settings it cannot honour.
    SpectrogramBuilder(int64_t totalSamples, int32_t sampleRate, const SpectrogramSettings& settings);
    ~SpectrogramBuilder();
    SpectrogramBuilder(const SpectrogramBuilder&) = delete;
    SpectrogramBuilder& operator=(const SpectrogramBuilder&) = delete;

    // Samples at full scale 1.0; anything past totalSamples is ignored.
    void Add(const float* samples, int64_t count);
    // Treats samples not added as silence.
    Spectrogram Finish();

private:
    struct Transform;
    int64_t WindowEnd(int32_t column) const;
    void ComputeColumn(int32_t column);

    Spectrogram result_;
    SpectrogramSettings settings_;
    int32_t window_;
    std::vector<float> ring_;  // the last window_ samples, sample i at i % window_
    std::vector<float> hann_;
    std::unique_ptr<Transform> transform_;
    int64_t received_ = 0;
    int32_t nextColumn_ = 0;
};
