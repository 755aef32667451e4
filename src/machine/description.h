// The machine's constant description and the indices of its track parameters.
#pragma once

#include <cstdint>

#include "contract/machine_description.h"

enum TrackParameter : int32_t {
    kParamCutoff = 0,
    kParamResonance,
    kParamEnvmod,
    kParamDecay,
    kParamWaveform,
    kParamNote,
    kParamVolume,
    kParamNoteLength,
    kParamSlideNote,
    kTrackParameterCount,
};

constexpr int32_t kMaxTracks = 8;

extern const MachineDescription kMachineDescription;
extern const ParameterDescriptor* const kTrackParameters[kTrackParameterCount];

// Display text of a parameter value; null for parameters without texts.
const char* FormatValueText(int32_t param, int32_t value);
