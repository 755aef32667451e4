// Short-time transforms with FFTW, folded into log-spaced frequency bands.
#include "picture/sonogram.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <numbers>

namespace {

// About 80 ms of audio; SpectrogramWindow rounds it up to a power of two.
constexpr double kWindowSeconds = 0.08;
constexpr int32_t kMaxColumns = 16384;
constexpr int32_t kMaxRows = 8192;
// Sample rates accepted by the constructor, inclusive; 768000 Hz gives a window of 65536, which
// fits the int32_t sizes.
constexpr int32_t kLowestSampleRate = 1000;
constexpr int32_t kHighestSampleRate = 768000;

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex gPlannerMutex;

}  // namespace

// Owns the FFTW buffers and plan: input holds window real samples, output the size / 2 + 1 complex
// bins of a real-to-complex transform. Planning and destroying take gPlannerMutex, executing does
// not.
struct SpectrogramBuilder::Transform {
    explicit Transform(int32_t size)
        : input(fftwf_alloc_real(static_cast<size_t>(size))),
          output(fftwf_alloc_complex(static_cast<size_t>(size) / 2 + 1)) {
        if (input == nullptr || output == nullptr) throw PictureError("out of memory for the transform");
        const std::lock_guard<std::mutex> lock(gPlannerMutex);
        // FFTW_ESTIMATE picks a plan heuristically, without running trial transforms.
        plan = fftwf_plan_dft_r2c_1d(size, input, output, FFTW_ESTIMATE);
        if (plan == nullptr) throw PictureError("FFTW could not plan the transform");
    }
    ~Transform() {
        if (plan != nullptr) {
            const std::lock_guard<std::mutex> lock(gPlannerMutex);
            fftwf_destroy_plan(plan);
        }
        fftwf_free(input);
        fftwf_free(output);
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    float* input;
    fftwf_complex* output;
    fftwf_plan plan = nullptr;
};

double Spectrogram::BandEdge(double row) const {
    // Row 0 gives lowestHz and row rows gives highestHz; with 20 Hz to 20480 Hz (ten octaves) over
    // 400 rows, row 40 is 40 Hz, and fractional rows give centres.
    return lowestHz * std::pow(highestHz / lowestHz, row / rows);
}

int32_t SpectrogramWindow(int32_t sampleRate) {
    // 44100 Hz gives 3528 samples, rounded up to 4096; 8000 Hz gives 640, rounded up to 1024.
    return static_cast<int32_t>(
        std::bit_ceil(static_cast<uint32_t>(std::lround(sampleRate * kWindowSeconds))));
}

SpectrogramBuilder::SpectrogramBuilder(int64_t totalSamples, int32_t sampleRate,
                                       const SpectrogramSettings& settings)
    : settings_(settings) {
    // Every setting is checked before anything is allocated.
    if (sampleRate < kLowestSampleRate || sampleRate > kHighestSampleRate)
        throw PictureError("sample rate " + std::to_string(sampleRate) +
                           " Hz is outside what a spectrogram draws");
    if (settings.columns < 1 || settings.columns > kMaxColumns || settings.rows < 1 ||
        settings.rows > kMaxRows)
        throw PictureError("a spectrogram is 1 to 16384 columns by 1 to 8192 rows");
    // Written negated so that a NaN lowestHz fails too; the same holds for floorDb below, which
    // also keeps LevelColour's division by floorDb away from zero.
    if (!(settings.lowestHz > 0 && settings.lowestHz < sampleRate / 2.0))
        throw PictureError("the lowest frequency must lie between 0 Hz and half the sample rate");
    if (!(settings.floorDb < 0)) throw PictureError("the floor must lie below 0 dB");
    result_.columns = settings.columns;
    result_.rows = settings.rows;
    result_.sampleRate = sampleRate;
    // A negative total is treated as empty, so Add ignores every sample.
    result_.samples = std::max<int64_t>(totalSamples, 0);
    result_.lowestHz = settings.lowestHz;
    result_.highestHz = sampleRate / 2.0;
    result_.levels.assign(static_cast<size_t>(settings.columns) * static_cast<size_t>(settings.rows),
                          static_cast<float>(settings.floorDb));
    window_ = SpectrogramWindow(sampleRate);
    ring_.assign(static_cast<size_t>(window_), 0.0f);
    hann_.resize(static_cast<size_t>(window_));
    for (int32_t i = 0; i < window_; ++i) {
        hann_[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / window_));
    }
    transform_ = std::make_unique<Transform>(window_);
}

SpectrogramBuilder::~SpectrogramBuilder() = default;

// Column c's window is centred on the middle of its share of the audio.
int64_t SpectrogramBuilder::WindowEnd(int32_t column) const {
    // Example: 44100 samples, 1000 columns, column 0: centre (1 * 44100) / 2000 = 22 after integer
    // division; with a 4096 window the window ends at 2070 and starts before sample 0, which reads
    // as silence.
    const int64_t centre = (2 * int64_t{column} + 1) * result_.samples / (2 * int64_t{result_.columns});
    return centre + window_ / 2;
}

void SpectrogramBuilder::Add(const float* samples, int64_t count) {
    // Samples past totalSamples are cut off here.
    count = std::min(count, result_.samples - received_);
    int64_t taken = 0;
    while (taken < count) {
        // Stop at the next column's window end so the ring still holds its start.
        int64_t until = received_ + (count - taken);
        if (nextColumn_ < result_.columns)
            until = std::min(until, std::max(WindowEnd(nextColumn_), received_));
        for (; received_ < until; ++received_, ++taken) {
            // The ring keeps the last window_ samples; a non-finite sample is stored as silence so
            // that it cannot spread through a whole transform.
            ring_[static_cast<size_t>(received_ % window_)] =
                std::isfinite(samples[taken]) ? samples[taken] : 0.0f;
        }
        // More than one column can fall due at the same point when columns are closer together
        // than samples arrive.
        while (nextColumn_ < result_.columns && WindowEnd(nextColumn_) <= received_)
            ComputeColumn(nextColumn_++);
    }
}

void SpectrogramBuilder::ComputeColumn(int32_t column) {
    const int64_t start = WindowEnd(column) - window_;
    for (int32_t i = 0; i < window_; ++i) {
        const int64_t at = start + i;
        // A sample before 0 or not yet received (as at Finish) reads as zero; Add stopping at each
        // window end keeps every received sample of this window still in the ring.
        const float sample = (at >= 0 && at < received_) ? ring_[static_cast<size_t>(at % window_)] : 0.0f;
        transform_->input[i] = sample * hann_[static_cast<size_t>(i)];
    }
    fftwf_execute(transform_->plan);

    // A sine of amplitude A peaks at A * sum(window) / 2, and the Hann
    // window sums to window_ / 2: scale so that it reads as A.
    const double scale = 4.0 / window_;
    const int32_t bins = window_ / 2 + 1;
    std::vector<double> power(static_cast<size_t>(bins));
    for (int32_t k = 0; k < bins; ++k) {
        const double re = transform_->output[k][0] * scale;
        const double im = transform_->output[k][1] * scale;
        // Squared magnitude, so 10 * log10 below equals 20 * log10 of the amplitude.
        power[static_cast<size_t>(k)] = re * re + im * im;
    }
    // 44100 Hz with a 4096 window gives bins about 10.77 Hz apart.
    const double binHz = static_cast<double>(result_.sampleRate) / window_;
    for (int32_t row = 0; row < result_.rows; ++row) {
        const double low = result_.BandEdge(row) / binHz;
        const double high = result_.BandEdge(row + 1) / binHz;
        const auto first = static_cast<int32_t>(std::ceil(low));
        // first and last are the bins whose frequencies lie inside the band, with the top clamped
        // to the Nyquist bin.
        const auto last = std::min(static_cast<int32_t>(std::floor(high)), bins - 1);
        double value = 0;
        if (first <= last) {
            // A band wide enough to hold bins shows its strongest.
            for (int32_t k = first; k <= last; ++k) value = std::max(value, power[static_cast<size_t>(k)]);
        } else {
            // A band narrower than a bin reads between the bins around its centre.
            const double at = std::min(result_.BandCentre(row) / binHz, bins - 1.0);
            const auto below = static_cast<int32_t>(at);
            const int32_t above = std::min(below + 1, bins - 1);
            // Linear interpolation: a centre at bin 2.3 reads 0.7 of bin 2 plus 0.3 of bin 3.
            const double weight = at - below;
            value =
                power[static_cast<size_t>(below)] * (1 - weight) + power[static_cast<size_t>(above)] * weight;
        }
        // Zero power (silence) would give -infinity, so it reads as the floor; the max below shows
        // anything quieter as the floor.
        const double db = value > 0 ? 10.0 * std::log10(value) : settings_.floorDb;
        result_.levels[static_cast<size_t>(row) * static_cast<size_t>(result_.columns) +
                       static_cast<size_t>(column)] = static_cast<float>(std::max(db, settings_.floorDb));
    }
}

Spectrogram SpectrogramBuilder::Finish() {
    while (nextColumn_ < result_.columns) ComputeColumn(nextColumn_++);
    return std::move(result_);
}
