// Putting a voice into its initial state, and stopping it at once.
#include "voice/track_voice.h"
#include "voice/voice_context.h"

void TrackVoice::Reset() {
    cutoff = 1.0;
    damping = 1.0;
    bandState = 0.0;
    lowState = 0.0;
    phase = 0.0;
    phaseStep = 1.0;
    amplitude = 1.0;
    ampFactor = 1.0;
    envMod = 0.0;
    decayLength = TickSamples(*this) >> 4;  // a sixteenth of a tick
    segment = kOff;
    // A host that has no sawtooth keeps whatever table the voice had.
    if (const int16_t* table = HostWaveform(*this, 1)) waveTable = table;
    levelOffset = 0;
}

void TrackVoice::Halt() {
    segment = kOff;
    bandState = 0.0;
    lowState = 0.0;
    ampFactor = 1.0;
}
