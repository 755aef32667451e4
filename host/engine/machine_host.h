// The services this host lends a machine: a scratch buffer and the oscillator
// tables. Counts its calls so tests and benchmarks can see what a render cost.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/host_services.h"

class MachineHost final : public HostServices {
public:
    // scratchSamples: the longest block the machine will be asked to render.
    explicit MachineHost(int32_t scratchSamples);

    float* ScratchBuffer() override;
    // The host's table for waveforms 0 to 4, null for any other number.
    const int16_t* WaveformTable(int32_t waveform) override;

    int32_t ScratchSamples() const { return static_cast<int32_t>(scratch_.size()); }
    int64_t ScratchBufferCalls() const { return scratchCalls_; }
    int64_t WaveformTableCalls() const { return tableCalls_; }

private:
    std::vector<float> scratch_;
    int64_t scratchCalls_ = 0;
    int64_t tableCalls_ = 0;
};
