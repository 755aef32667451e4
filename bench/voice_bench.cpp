// One voice's loops (Oscillate, Filter, and Generate with Filter through a
// whole note) called as Render calls them, each beside its floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_setup.h"
#include "core_machine.h"
#include "floors.h"

namespace {

using bench::CoreMachine;
using bench::NoteRow;

constexpr uint8_t kNoteA2 = 0x3A;  // octave 3, A: 110 Hz, table level 3
constexpr uint8_t kSaw = 1;
constexpr uint8_t kLongNote = 255;  // ticks: outlasts every run of a benchmark

// Filter settings: at rest (no envelope), and falling from 0.7501 towards a
// cutoff of 0.2501 over four ticks (the envelope of a typical acid line).
const TrackValues kRestRow = NoteRow(kNoteA2, kSaw, 64, 0, 0, kLongNote);
const TrackValues kFallingRow = NoteRow(kNoteA2, kSaw, 32, 64, 64, kLongNote);
// A note of four ticks with a slide, its envelope falling through the first tick.
const TrackValues kWholeNoteRow = NoteRow(kNoteA2, kSaw, 32, 64, 15, 4, 0x41);

// The falling envelope is lifted back to its peak once it comes this close to
// the cutoff, so that no block of a run reaches rest.
constexpr double kRearmShare = 1.05;

// Held amplitude and pitch keep the oscillator's values in range however long
// a run lasts; the cost of the loop does not depend on the factors' values.
void HoldTone(TrackVoice& voice) {
    voice.amplitude = voice.volume;
    voice.ampFactor = 1.0;
    voice.stepFactor = 1.0;
}

// One voice after a row, with a block of its raw tone as the filter receives
// it from Generate, and the buffer each iteration works in.
struct VoiceFixture {
    VoiceFixture(const benchmark::State& state, const TrackValues& row)
        : n(static_cast<int32_t>(state.range(0))), tone(n), buffer(n) {
        core.Tick(&row);
        HoldTone(Voice());
        Voice().Oscillate(tone.data(), n);
    }

    TrackVoice& Voice() { return core.machine.voices[0]; }
    // The buffer, holding the raw tone again.
    float* Fresh() {
        std::copy(tone.begin(), tone.end(), buffer.begin());
        return buffer.data();
    }
    void Count(benchmark::State& state) const { bench::SetSampleCounters(state, state.iterations() * n, 1); }

    CoreMachine core{1};
    int32_t n;
    std::vector<float> tone;
    std::vector<float> buffer;
};

void MachineOscillate(benchmark::State& state) {
    VoiceFixture f(state, kRestRow);
    for (auto _ : state) {
        f.Voice().Oscillate(f.buffer.data(), f.n);
        bench::Keep(f.buffer.data());
    }
    f.Count(state);
}

void FloorOscillate(benchmark::State& state) {
    VoiceFixture f(state, kRestRow);
    floors::Tone tone = bench::ToneOf(f.Voice());
    // Set once for the run: the oscillator's switch per call is left out.
    floors::RoundDownward();
    for (auto _ : state) {
        floors::ToneBlock(tone, f.buffer.data(), f.n);
        bench::Keep(f.buffer.data());
    }
    floors::RoundToNearest();
    f.Count(state);
}

void MachineFilterRest(benchmark::State& state) {
    VoiceFixture f(state, kRestRow);
    for (auto _ : state) {
        f.Voice().Filter(f.Fresh(), f.n);
        bench::Keep(f.buffer.data());
    }
    f.Count(state);
}

void FloorFilterRest(benchmark::State& state) {
    VoiceFixture f(state, kRestRow);
    const floors::Coefficients c = floors::CoefficientsAt(f.Voice().cutoff, bench::SweepRangeOf(f.Voice()));
    floors::Svf svf;
    for (auto _ : state) {
        floors::FilterBlock(svf, c, f.Fresh(), f.n);
        bench::Keep(f.buffer.data());
    }
    f.Count(state);
}

void MachineFilterFalling(benchmark::State& state) {
    VoiceFixture f(state, kFallingRow);
    TrackVoice& voice = f.Voice();
    const double peak = voice.filterEnv;
    const double rearm = voice.cutoff * kRearmShare;
    for (auto _ : state) {
        if (voice.filterEnv < rearm) voice.filterEnv = peak;
        voice.Filter(f.Fresh(), f.n);
        bench::Keep(f.buffer.data());
    }
    f.Count(state);
}

void FloorFilterFalling(benchmark::State& state) {
    VoiceFixture f(state, kFallingRow);
    const TrackVoice& voice = f.Voice();
    const floors::SweepRange range = bench::SweepRangeOf(voice);
    const double peak = voice.filterEnv;
    const double rearm = voice.cutoff * kRearmShare;
    const double decay = bench::Opaque(voice.envDecayFactor);
    double env = peak;
    floors::Svf svf;
    for (auto _ : state) {
        if (env < rearm) env = peak;
        floors::SweepBlock(svf, env, decay, range, f.Fresh(), f.n);
        bench::Keep(f.buffer.data());
    }
    f.Count(state);
}

// One note from its row to the end of its tail, block by block as Render
// runs a voice: the tick, then Generate and Filter for every block.
void MachineWholeNote(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    CoreMachine core(1);
    TrackVoice& voice = core.machine.voices[0];
    std::vector<float> buffer(n);
    int64_t samples = 0;
    for (auto _ : state) {
        core.Tick(&kWholeNoteRow);
        while (voice.segment != kOff) {
            voice.Generate(buffer.data(), n);
            voice.Filter(buffer.data(), n);
            bench::Keep(buffer.data());
            samples += n;
        }
    }
    bench::SetSampleCounters(state, samples, 1);
}

// The same note as bare loops: the tone for its ticks, then silence; the
// filter with a tangent per sample while the envelope falls, then at fixed
// coefficients. The rounding mode is switched per block, as the tone and the
// filter need different modes.
void FloorWholeNote(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    CoreMachine core(1);
    core.Tick(&kWholeNoteRow);
    const TrackVoice& voice = core.machine.voices[0];
    const int64_t toneSamples = int64_t{kWholeNoteRow.noteLength} * bench::kTickSamples;
    const int64_t noteSamples = toneSamples + bench::kSampleRate / 100;  // the tail
    const int64_t blocks = (noteSamples + n - 1) / n;
    const int64_t fallSamples = voice.decayLength;
    const floors::SweepRange range = bench::SweepRangeOf(voice);
    floors::Tone tone = bench::ToneOf(voice);
    tone.stepFactor = bench::Opaque(voice.slideFactor);
    const floors::Coefficients rest = floors::CoefficientsAt(voice.cutoff, range);
    const double peak = voice.filterEnv;
    const double decay = bench::Opaque(voice.envDecayFactor);
    floors::Svf svf;
    std::vector<float> buffer(n);
    int64_t samples = 0;
    for (auto _ : state) {
        tone.step = voice.phaseStep;
        double env = peak;
        int64_t toneLeft = toneSamples;
        int64_t fallLeft = fallSamples;
        for (int64_t b = 0; b < blocks; ++b) {
            const auto sounding = static_cast<int32_t>(std::min<int64_t>(toneLeft, n));
            floors::RoundDownward();
            floors::ToneBlock(tone, buffer.data(), sounding);
            floors::RoundToNearest();
            std::fill(buffer.begin() + sounding, buffer.end(), 0.0f);
            toneLeft -= sounding;
            const auto falling = static_cast<int32_t>(std::min<int64_t>(fallLeft, n));
            floors::SweepBlock(svf, env, decay, range, buffer.data(), falling);
            floors::FilterBlock(svf, rest, buffer.data() + falling, n - falling);
            fallLeft -= falling;
            bench::Keep(buffer.data());
        }
        samples += blocks * n;
    }
    bench::SetSampleCounters(state, samples, 1);
}

}  // namespace

BENCHMARK(MachineOscillate)->Name("machine/oscillate")->Apply(bench::BlockSizes);
BENCHMARK(FloorOscillate)->Name("floor/oscillate")->Apply(bench::BlockSizes);
BENCHMARK(MachineFilterRest)->Name("machine/filter_rest")->Apply(bench::BlockSizes);
BENCHMARK(FloorFilterRest)->Name("floor/filter_rest")->Apply(bench::BlockSizes);
BENCHMARK(MachineFilterFalling)->Name("machine/filter_falling")->Apply(bench::BlockSizes);
BENCHMARK(FloorFilterFalling)->Name("floor/filter_falling")->Apply(bench::BlockSizes);
BENCHMARK(MachineWholeNote)->Name("machine/whole_note")->Apply(bench::BlockSizes);
BENCHMARK(FloorWholeNote)->Name("floor/whole_note")->Apply(bench::BlockSizes);
