// A machine built straight from the core library, so tests can read and set
// its voices' fields, with the counting test host behind it.
#pragma once

#include "machine/synth_machine.h"
#include "test_host.h"
#include "voice/track_voice.h"

struct VoiceFixture {
    explicit VoiceFixture(int32_t sampleRate = 44100, int32_t tickSamples = 5512)
        : timing{125, 4, sampleRate, tickSamples} {
        machine.timing = &timing;
        machine.host = &host;
        machine.attributes[kAttrMaxResonance] = 960;
        machine.attributes[kAttrSineKliks] = 0;
        machine.Initialize(0);
        machine.SetTrackCount(8);
    }

    const int16_t* Table(int w) const { return host.tables[w].data(); }

    TimingInfo timing;
    testhost::CountingHost host;
    SynthMachine machine;
    TrackVoice& voice = machine.voices[0];
};
