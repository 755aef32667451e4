// The machine object: eight voices, the host-written rows and attributes, and
// the block renderer that sums the sounding voices into the host's buffer.
#pragma once

#include <cstdint>

#include "contract/machine_base.h"
#include "machine/description.h"
#include "machine/track_values.h"
#include "voice/track_voice.h"

enum Attribute : int32_t {
    kAttrMaxResonance = 0,
    kAttrSineKliks = 1,
    kAttributeCount = 2,
};

class SynthMachine final : public MachineBase {
public:
    SynthMachine();
    ~SynthMachine() override;

    void Initialize(int32_t unused) override;
    void OnTick() override;
    bool Render(float* buffer, int32_t count, int32_t unused) override;
    void Silence() override;
    void Operation8() override;
    void SetTrackCount(int32_t count) override;
    const char* ValueText(int32_t param, int32_t value) override;

    // Tracks that exist and are in use: a count above the eight voices plays
    // the eight there are.
    int32_t ActiveTracks() const;

    int32_t trackCount = 0;
    TrackVoice voices[kMaxTracks];
    int32_t attributes[kAttributeCount] = {};
    GlobalValues globals;
    TrackValues tracks[kMaxTracks] = {};
};
