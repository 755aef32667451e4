// The host side of the benchmarks: services that count their calls, the
// oscillator tables, and the module loaded as a host loads it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/host_services.h"
#include "host/machine_base.h"

class CountingHost final : public HostServices {
public:
    explicit CountingHost(int32_t scratchSamples) : scratch_(scratchSamples) {}

    float* ScratchBuffer() override;
    const int16_t* WaveformTable(int32_t waveform) override;

    int64_t scratchCalls = 0;
    int64_t tableCalls = 0;

private:
    std::vector<float> scratch_;
};

// The oscillator table of a waveform, 0 to 4.
const int16_t* BenchTable(int32_t waveform);

// A machine from the built module (dlopen, as a host does), with timing and
// host stored and Initialize called. The module stays loaded for the process.
std::unique_ptr<MachineBase> CreateModuleMachine(TimingInfo& timing, HostServices& host);
