// What a voice reads from its machine and host, afresh at every use.
#pragma once

#include "contract/host_services.h"
#include "machine/synth_machine.h"

inline int32_t SampleRate(const TrackVoice& voice) { return voice.owner->timing->sampleRate; }
inline int32_t TickSamples(const TrackVoice& voice) { return voice.owner->timing->tickSamples; }
inline const int16_t* HostWaveform(const TrackVoice& voice, int32_t waveform) {
    return voice.owner->host->WaveformTable(waveform);
}

// Below this rate the filter's top frequency (0.45 of the rate) falls under
// its 25 Hz floor; the host is misconfigured and the voice renders silence.
constexpr int32_t kMinSampleRate = 56;

// Where the attack ramp starts and the release ends.
constexpr double kMinAmplitude = 0.0001;
