// The host's services to a machine: its scratch buffer and the oscillator tables.
#include "engine/machine_host.h"

#include "engine/wavetables.h"

MachineHost::MachineHost(int32_t scratchSamples) : scratch_(scratchSamples > 0 ? scratchSamples : 1) {}

float* MachineHost::ScratchBuffer() {
    ++scratchCalls_;
    return scratch_.data();
}

const int16_t* MachineHost::WaveformTable(int32_t waveform) {
    ++tableCalls_;
    if (waveform < 0 || waveform >= kWaveformCount) return nullptr;
    return ::WaveformTable(waveform);
}
