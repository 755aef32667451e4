// A machine from the static core, readied as a host readies one, for the
// voice benchmarks and for reading off the states the floors start from.
#pragma once

#include <algorithm>
#include <cstdint>

#include "bench_setup.h"
#include "engine/machine_host.h"
#include "floors.h"
#include "machine/synth_machine.h"
#include "voice/track_voice.h"

namespace bench {

struct CoreMachine {
    explicit CoreMachine(int32_t tracks, int32_t tickSamples = kTickSamples) {
        timing.tickSamples = tickSamples;
        machine.timing = &timing;
        machine.host = &host;
        machine.attributes[kAttrMaxResonance] = kMaxResonance;
        machine.attributes[kAttrSineKliks] = 0;
        machine.Initialize(0);
        machine.SetTrackCount(tracks);
    }

    // Writes the rows of the tracks in use and ticks the machine.
    void Tick(const TrackValues* rows) {
        std::copy(rows, rows + machine.trackCount, machine.tracks);
        machine.OnTick();
    }

    TimingInfo timing{kBeatsPerMinute, kTicksPerBeat, kSampleRate, kTickSamples};
    MachineHost host{kMaxBlock};
    SynthMachine machine;
};

// The tone floor at the voice's table level, pitch and amplitude, with the
// amplitude and the pitch held.
inline floors::Tone ToneOf(const TrackVoice& voice) {
    floors::Tone tone;
    tone.level = voice.waveTable + voice.levelOffset;
    tone.mask = static_cast<uint32_t>(voice.levelMask);
    tone.phase = voice.phase;
    tone.step = voice.phaseStep;
    tone.negAmp = -voice.volume;
    tone.ampFactor = Opaque(1.0);
    tone.stepFactor = Opaque(1.0);
    return tone;
}

// The per-call constants of the voice's filter.
inline floors::SweepRange SweepRangeOf(const TrackVoice& voice) {
    const double rate = voice.owner->timing->sampleRate;
    const double d = std::clamp(voice.damping, 0.0, 1.0);
    return {std::min(0.45 * rate, 18000.0), floors::kPi / rate, 0.125 + (1.2892135623730951 * d) * d};
}

}  // namespace bench
