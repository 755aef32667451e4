// What the benchmarks share: the song settings they play at, the rows they
// write, the block sizes, and the counters every benchmark reports.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "machine/track_values.h"

namespace bench {

constexpr int32_t kSampleRate = 44100;
constexpr int32_t kBeatsPerMinute = 125;
constexpr int32_t kTicksPerBeat = 4;
constexpr int32_t kTickSamples = 5292;  // 44100 * 60 / (125 * 4)
constexpr int32_t kMaxResonance = 960;
constexpr int32_t kMaxBlock = 256;
constexpr double kSecondsPerNanosecond = 1e-9;

// The block sizes of every machine loop and its floor: the player's default,
// and a short one that shows what each call costs beyond its samples.
inline void BlockSizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(kMaxBlock); }

// A row that carries nothing new.
constexpr TrackValues kEmptyRow = kEmptyTrackValues;

// A row with a note and the filter settings that come with it.
inline TrackValues NoteRow(uint8_t note, uint8_t waveform, uint8_t cutoff, uint8_t envmod, uint8_t decay,
                           uint8_t noteLength, uint8_t slideNote = 0) {
    TrackValues row = kEmptyRow;
    row.cutoff = cutoff;
    row.resonance = 100;
    row.envmod = envmod;
    row.decay = decay;
    row.waveform = waveform;
    row.note = note;
    row.noteLength = noteLength;
    row.slideNote = slideNote;
    return row;
}

// samples_per_s: output samples per second of CPU time; ns_per_voice_sample:
// the time of one sample of one voice.
inline void SetSampleCounters(benchmark::State& state, int64_t samples, int32_t voices) {
    const auto n = static_cast<double>(samples);
    state.counters["samples_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["ns_per_voice_sample"] = benchmark::Counter(
        n * voices * kSecondsPerNanosecond, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ns_per_block: the time of one iteration, which renders one block.
inline void SetBlockTime(benchmark::State& state) {
    state.counters["ns_per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSecondsPerNanosecond,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A value the optimizer cannot see through, so that a factor of 1.0 is still
// multiplied by. (benchmark::DoNotOptimize on a double can pick an integer
// register under GCC 12 and lose the value.)
inline double Opaque(double value) {
    volatile double hidden = value;
    return hidden;
}

// Keeps the compiler from dropping a block that was written.
inline void Keep(const float* block) {
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
}

// Calls of the global operator new in this process, the loaded module's included.
int64_t Allocations();

}  // namespace bench
