// The plug-in's URI and port numbers, shared by the plug-in, its tests and
// its benchmark; octobass.ttl describes the same ports.
#pragma once

#include <cstdint>

constexpr const char* kOctobassPluginUri = "https://octobass.invalid/plugins/octobass";

enum OctobassPort : uint32_t {
    kPortEvents = 0,  // atom:Sequence of MIDI events and time:Position
    kPortOut,         // mono audio
    kPortCutoff,
    kPortResonance,
    kPortEnvmod,
    kPortDecay,
    kPortWaveform,
    kPortMaxResonance,
    kPortSineKliks,
    kPortTicksPerBeat,
    kPortTempo,  // only while the host sends no tempo
    kPortLevel,  // output level in dB
    // Output ports: the value each control last took, from its port or a
    // MIDI controller on any channel.
    kPortCutoffInUse,
    kPortResonanceInUse,
    kPortEnvmodInUse,
    kPortDecayInUse,
    kPortWaveformInUse,
    kPortCount,
};
