// The host's timing record. The machine reads sampleRate and tickSamples
// afresh at every use, so the host may change them between calls.
#pragma once

#include <cstdint>

struct TimingInfo {
    int32_t beatsPerMinute;
    int32_t ticksPerBeat;
    int32_t sampleRate;   // output samples per second
    int32_t tickSamples;  // samples per sequencer tick
};
