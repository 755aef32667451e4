// The LV2 plug-in's run() beside the machine's own Render for the same eight
// sounding notes: what the wrapper (events, rows, scaling) adds per block.
// Report the ratio of BM_Lv2Run to BM_MachineRender (goal: within 1.05).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "lv2_host.h"

namespace {

constexpr uint32_t kBlock = 256;
constexpr int kKeys[8] = {60, 64, 67, 71, 74, 77, 81, 84};

// One beat per minute at one tick per beat: the held notes outlast any run.
void SlowClock(lv2test::Lv2Host& host) {
    host.SetControl(kPortTempo, 1);
    host.SetControl(kPortTicksPerBeat, 1);
}

void BM_Lv2Run(benchmark::State& state) {
    lv2test::Lv2Host host(44100, kBlock);
    SlowClock(host);
    for (int channel = 0; channel < 8; ++channel)
        host.AddMidi(0, lv2test::NoteOn(0, channel, kKeys[channel]).midi);
    for (auto _ : state) benchmark::DoNotOptimize(host.Run(kBlock));
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Lv2Run);

void BM_MachineRender(benchmark::State& state) {
    MachineModule module(OCTOBASS_MODULE_PATH);
    TimingInfo timing{1, 1, 44100, 44100 * 60};
    MachineHost host(kBlock);
    MachinePtr machine = StartMachine(module, timing, host);
    machine->SetTrackCount(8);
    const uint8_t notes[8] = {0x31, 0x35, 0x38, 0x3C, 0x43, 0x46, 0x4A, 0x51};  // the same keys as note bytes
    for (int t = 0; t < 8; ++t) {
        const uint8_t row[9] = {128, 0, 0, 64, 1, notes[t], 0x80, 0xFF, 0};
        std::copy(row, row + 9, reinterpret_cast<uint8_t*>(machine->trackValues) + ptrdiff_t{t} * 9);
    }
    machine->OnTick();
    std::vector<float> block(kBlock);
    for (auto _ : state) {
        if (!machine->Render(block.data(), kBlock, 0)) std::fill(block.begin(), block.end(), 0.0f);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_MachineRender);

}  // namespace
