// The machine object's operations.
#include "machine/synth_machine.h"

#include "contract/dsp.h"
#include "contract/host_services.h"

// Points the host-facing pointers at the machine's own arrays, so every row and attribute the host
// writes lands where OnTick and the voices read it.
SynthMachine::SynthMachine() {
    globalValues = &globals;
    trackValues = tracks;
    attributeValues = attributes;
}

SynthMachine::~SynthMachine() = default;

void SynthMachine::Initialize(int32_t) {
    // All eight voices get their owner and a reset, whatever the track count.
    for (TrackVoice& voice : voices) {
        voice.owner = this;
        voice.Reset();
    }
}

// The count is stored unclamped: a count of 12 plays 8 tracks, and a count of 0 or less plays
// none.
int32_t SynthMachine::ActiveTracks() const { return trackCount < kMaxTracks ? trackCount : kMaxTracks; }

void SynthMachine::OnTick() {
    for (int32_t i = 0; i < ActiveTracks(); ++i) voices[i].ApplyValues(tracks[i]);
}

bool SynthMachine::Render(float* buffer, int32_t count, int32_t) {
    // A block shorter than one sample renders nothing and touches nothing.
    if (count < 1) return false;
    bool sounded = false;
    for (int32_t i = 0; i < ActiveTracks(); ++i) {
        TrackVoice& voice = voices[i];
        if (voice.segment == kOff) continue;
        if (!sounded) {
            // The first sounding voice works straight in the host's buffer.
            voice.Generate(buffer, count);
            voice.Filter(buffer, count);
            sounded = true;
        } else {
            // Each later sounding voice renders into the host's scratch buffer, which is at least
            // one block long, and is then summed into buffer.
            float* scratch = host->ScratchBuffer();
            voice.Generate(scratch, count);
            voice.Filter(scratch, count);
            DSP_Add(buffer, scratch, static_cast<unsigned long>(count));
        }
    }
    return sounded;
}

void SynthMachine::Silence() {
    for (int32_t i = 0; i < ActiveTracks(); ++i) voices[i].Halt();
}

void SynthMachine::Operation8() {}

void SynthMachine::SetTrackCount(int32_t count) { trackCount = count; }

const char* SynthMachine::ValueText(int32_t param, int32_t value) { return FormatValueText(param, value); }
