// Render of the loaded module: eight sounding tracks with the cutoff envelope
// at rest and falling, and a block in which no voice sounds, each beside its
// floor. The host counts its calls and the process its allocations per block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <vector>

#include "bench_setup.h"
#include "core_machine.h"
#include "engine/machine_host.h"
#include "engine/player.h"
#include "floors.h"
#include "loaded_module.h"

namespace {

using bench::kMaxBlock;

constexpr int32_t kTracks = 8;
// Ticks so long that a note of 255 of them sounds through every run.
constexpr int32_t kLongTick = 1 << 22;
constexpr uint8_t kLongNote = 255;

using Rows = std::array<TrackValues, kTracks>;

// Eight notes across three octaves on the four periodic waveforms. At rest
// the envelope has no depth; falling, it drops from the top towards the
// cutoff over far more samples than a run renders.
Rows EightNotes(bool falling) {
    constexpr std::array<uint8_t, kTracks> notes = {0x2A, 0x31, 0x35, 0x38, 0x3A, 0x41, 0x45, 0x4A};
    Rows rows;
    for (int32_t i = 0; i < kTracks; ++i) {
        rows[i] = bench::NoteRow(notes[i], static_cast<uint8_t>(i % 4), 48, falling ? 96 : 0,
                                 falling ? 128 : 0, kLongNote);
    }
    return rows;
}

// What the timed loop may not do: call the host's services or allocate.
struct Calls {
    explicit Calls(const MachineHost& host)
        : scratch(host.ScratchBufferCalls()),
          tables(host.WaveformTableCalls()),
          allocations(bench::Allocations()) {}
    int64_t scratch;
    int64_t tables;
    int64_t allocations;
};

// Host calls and allocations per block since `before`, and the time of one block.
void SetBlockCounters(benchmark::State& state, const MachineHost& host, const Calls& before) {
    using benchmark::Counter;
    const Calls after(host);
    state.counters["scratch_calls_per_block"] =
        Counter(static_cast<double>(after.scratch - before.scratch), Counter::kAvgIterations);
    state.counters["table_calls_per_block"] =
        Counter(static_cast<double>(after.tables - before.tables), Counter::kAvgIterations);
    state.counters["allocations_per_block"] =
        Counter(static_cast<double>(after.allocations - before.allocations), Counter::kAvgIterations);
    bench::SetBlockTime(state);
}

// A machine of the loaded module with eight tracks in use, started as the
// player starts one.
MachinePtr EightTrackMachine(TimingInfo& timing, MachineHost& host) {
    MachinePtr machine = StartMachine(bench::LoadedModule(), timing, host);
    machine->SetTrackCount(kTracks);
    machine->attributeValues[0] = bench::kMaxResonance;
    machine->attributeValues[1] = 0;
    return machine;
}

void MachineRender(benchmark::State& state, bool falling) {
    const auto n = static_cast<int32_t>(state.range(0));
    TimingInfo timing{bench::kBeatsPerMinute, bench::kTicksPerBeat, bench::kSampleRate, kLongTick};
    MachineHost host(kMaxBlock);
    const MachinePtr machine = EightTrackMachine(timing, host);
    const Rows rows = EightNotes(falling);
    std::copy(rows.begin(), rows.end(), machine->trackValues);
    machine->OnTick();

    std::vector<float> buffer(n);
    const Calls before(host);
    for (auto _ : state) {
        machine->Render(buffer.data(), n, 0);
        bench::Keep(buffer.data());
    }
    SetBlockCounters(state, host, before);
    bench::SetSampleCounters(state, state.iterations() * n, kTracks);
}

// Render's arithmetic as bare loops: per voice the tone, then the filter,
// then (after the first voice) the addition of its scratch block.
void FloorRender(benchmark::State& state, bool falling) {
    const auto n = static_cast<int32_t>(state.range(0));
    bench::CoreMachine core(kTracks, kLongTick);
    const Rows rows = EightNotes(falling);
    core.Tick(rows.data());

    std::array<floors::Tone, kTracks> tones;
    std::array<floors::Svf, kTracks> svfs;
    std::array<floors::Coefficients, kTracks> rest;
    std::array<floors::SweepRange, kTracks> ranges;
    std::array<double, kTracks> envs;
    std::array<double, kTracks> decays;
    for (int32_t i = 0; i < kTracks; ++i) {
        const TrackVoice& voice = core.machine.voices[i];
        tones[i] = bench::ToneOf(voice);
        ranges[i] = bench::SweepRangeOf(voice);
        rest[i] = floors::CoefficientsAt(voice.cutoff, ranges[i]);
        envs[i] = voice.filterEnv;
        decays[i] = bench::Opaque(voice.envDecayFactor);
    }

    std::vector<float> buffer(n);
    std::vector<float> scratch(n);
    for (auto _ : state) {
        for (int32_t i = 0; i < kTracks; ++i) {
            float* out = i == 0 ? buffer.data() : scratch.data();
            floors::RoundDownward();
            floors::ToneBlock(tones[i], out, n);
            floors::RoundToNearest();
            if (falling) {
                floors::SweepBlock(svfs[i], envs[i], decays[i], ranges[i], out, n);
            } else {
                floors::FilterBlock(svfs[i], rest[i], out, n);
            }
            if (i != 0) floors::AddBlock(buffer.data(), scratch.data(), n);
        }
        bench::Keep(buffer.data());
    }
    bench::SetSampleCounters(state, state.iterations() * n, kTracks);
}

// Eight tracks in use, every voice off: Render should look at each voice's
// segment and do nothing else.
void MachineRenderSilent(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    TimingInfo timing{bench::kBeatsPerMinute, bench::kTicksPerBeat, bench::kSampleRate, bench::kTickSamples};
    MachineHost host(kMaxBlock);
    const MachinePtr machine = EightTrackMachine(timing, host);
    constexpr float kUntouched = 12345.0f;
    std::vector<float> buffer(n, kUntouched);
    const Calls before(host);
    bool sounded = false;
    for (auto _ : state) {
        sounded |= machine->Render(buffer.data(), n, 0);
        bench::Keep(buffer.data());
    }
    SetBlockCounters(state, host, before);
    if (sounded || std::any_of(buffer.begin(), buffer.end(), [](float x) { return x != kUntouched; })) {
        state.SkipWithError("a silent block sounded or touched the buffer");
    }
}

// One look at each of eight voices' segments, in a call the compiler cannot
// see into.
[[gnu::noinline]] bool AnyVoiceSounds(const TrackVoice* voices, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (voices[i].segment != kOff) return true;
    }
    return false;
}

void FloorRenderSilent(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    bench::CoreMachine core(kTracks);
    std::vector<float> buffer(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(AnyVoiceSounds(core.machine.voices, kTracks));
        bench::Keep(buffer.data());
    }
    bench::SetBlockTime(state);
}

}  // namespace

BENCHMARK_CAPTURE(MachineRender, rest, false)->Name("machine/render8_rest")->Apply(bench::BlockSizes);
BENCHMARK_CAPTURE(FloorRender, rest, false)->Name("floor/render8_rest")->Apply(bench::BlockSizes);
BENCHMARK_CAPTURE(MachineRender, falling, true)->Name("machine/render8_falling")->Apply(bench::BlockSizes);
BENCHMARK_CAPTURE(FloorRender, falling, true)->Name("floor/render8_falling")->Apply(bench::BlockSizes);
BENCHMARK(MachineRenderSilent)->Name("machine/render8_silent")->Apply(bench::BlockSizes);
BENCHMARK(FloorRenderSilent)->Name("floor/render8_silent")->Apply(bench::BlockSizes);
