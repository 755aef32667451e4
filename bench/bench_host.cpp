/*
 * Supplies the benchmarks' host side: band-limited int16 oscillator tables built once per process,
 * a HostServices that counts each request for scratch space or tables, and machines made by the
 * built module's exported factory. The module is loaded on first use and stays loaded, and each
 * machine gets its timing and host before Initialize(0).
 */
#include "bench_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/exports.h"

namespace {

constexpr int32_t kWaveforms = 5;
constexpr double kTablePeak = 24000.0;

// Band-limited cycles in the machine's table layout: every level holds the
// harmonics that fit below half its length. Stands in for the host's tables
// until those are available to the benchmarks.
std::vector<int16_t> MakeTable(int32_t waveform) {
    constexpr int32_t kCycle = 2048;
    std::vector<double> sine(kCycle);
    for (int32_t j = 0; j < kCycle; ++j) sine[j] = std::sin(2.0 * 3.141592653589793 * j / kCycle);

    std::vector<int16_t> table(kWaveformTableSamples);
    uint32_t noise = 0x12345678u;
    for (int32_t level = 0; level < kWaveformLevels; ++level) {
        // Levels are packed end to end, each half the last: level 0 holds 2048 samples at 0, level
        // 1 holds 1024 at 2048, and level 2 holds 512 at 3072.
        const int32_t length = kCycle >> level;
        const int32_t first = 4096 - (4096 >> level);
        const int32_t harmonics = std::max(length / 2 - 1, 1);
        for (int32_t j = 0; j < length; ++j) {
            double v = 0.0;
            if (waveform == 4) {
                // A linear congruential step; its state read as signed 32-bit and divided by 2^31
                // gives a value in [-1, 1).
                noise = noise * 1664525u + 1013904223u;
                v = static_cast<int32_t>(noise) / 2147483648.0;
            }
            for (int32_t h = 1; h <= harmonics && waveform < 4; ++h) {
                // Harmonic h of a cycle of length samples is read from the 2048-sample sine by
                // stretching the index: at level 1 with j = 1 and h = 1, it reads sine[2].
                const double partial = sine[(int64_t{h} * j % length) << level];
                const bool odd = (h & 1) != 0;
                if (waveform == 0 && h == 1) v = partial;
                if (waveform == 1) v += 0.6 * partial / h;
                if (waveform == 2 && odd) v += 0.6 * partial / h;
                // Waveform 0 keeps harmonic 1 alone; 1 sums every harmonic at 0.6/h; 2 sums the
                // odd ones at 0.6/h; 3 sums the odd ones at 0.8/h² with alternating sign; 4 skips
                // this loop and keeps the noise.
                if (waveform == 3 && odd) v += ((h / 2) % 2 ? -0.8 : 0.8) * partial / (h * h);
            }
            table[first + j] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * kTablePeak));
        }
    }
    return table;
}

}  // namespace

const int16_t* BenchTable(int32_t waveform) {
    static const std::array<std::vector<int16_t>, kWaveforms> tables = [] {
        std::array<std::vector<int16_t>, kWaveforms> t;
        for (int32_t w = 0; w < kWaveforms; ++w) t[w] = MakeTable(w);
        return t;
    }();
    return waveform >= 0 && waveform < kWaveforms ? tables[waveform].data() : nullptr;
}

float* CountingHost::ScratchBuffer() {
    ++scratchCalls;
    return scratch_.data();
}

const int16_t* CountingHost::WaveformTable(int32_t waveform) {
    ++tableCalls;
    return BenchTable(waveform);
}

std::unique_ptr<MachineBase> CreateModuleMachine(TimingInfo& timing, HostServices& host) {
    static const CreateMachineFunction create = [] {
        void* module = dlopen(OCTOBASS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        void* symbol = module ? dlsym(module, kCreateMachineSymbol) : nullptr;
        if (symbol == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", OCTOBASS_MODULE_PATH, dlerror());
            std::exit(1);
        }
        return reinterpret_cast<CreateMachineFunction>(symbol);
    }();
    std::unique_ptr<MachineBase> machine(create());
    machine->timing = &timing;
    machine->host = &host;
    machine->Initialize(0);
    return machine;
}
