// The constant machine description handed to the host by GetInfo.
#include "machine/description.h"

namespace {

constexpr ParameterDescriptor kCutoff{2, "Cutoff", "Cutoff frequency (0-80)", 0, 128, 255, 2, 128};
constexpr ParameterDescriptor kResonance{2, "Resonance", "Resonance (0-80)", 0, 128, 255, 2, 0};
constexpr ParameterDescriptor kEnvmod{2, "Envmod", "Cutoff envelope modulation (0-80)", 0, 128, 255, 2, 0};
constexpr ParameterDescriptor kDecay{2, "Decay", "Cutoff envelope decay (0-80)", 0, 128, 255, 2, 64};
constexpr ParameterDescriptor kWaveform{
    2, "Waveform", "Waveform (0=sine, 1=sawtooth, 2=pulse, 3=triangle, 4=noise)", 0, 4, 255, 2, 1};
// Label and help text are one and the same text.
constexpr const char* kNoteText = "Note";
constexpr ParameterDescriptor kNote{0, kNoteText, kNoteText, 1, 156, 0, 4, 0};
constexpr ParameterDescriptor kVolume{2, "Volume", "Volume (0=0%, 80=100%, FE=~198%)", 1, 254, 255, 0, 0};
constexpr ParameterDescriptor kNoteLength{2, "Note lenght", "Length of note in ticks", 1, 255, 0, 0, 0};
constexpr ParameterDescriptor kSlideNote{0, "Slide note", "Slide end note", 1, 156, 0, 0, 0};

constexpr AttributeDescriptor kMaxResonance{"Max Resonance", 0, 1000, 960};
constexpr AttributeDescriptor kSineKliks{"Sine Kliks", 0, 1, 0};
constexpr const AttributeDescriptor* kAttributes[] = {&kMaxResonance, &kSineKliks};

}  // namespace

const ParameterDescriptor* const kTrackParameters[kTrackParameterCount] = {
    &kCutoff, &kResonance, &kEnvmod, &kDecay, &kWaveform, &kNote, &kVolume, &kNoteLength, &kSlideNote,
};

const MachineDescription kMachineDescription{
    .machineKind = 1,
    .interfaceVersion = 12,
    .machineFlags = 0,
    .lowestTrackCount = 1,
    .highestTrackCount = kMaxTracks,
    .globalParameterCount = 0,
    .trackParameterCount = kTrackParameterCount,
    .parameterList = kTrackParameters,
    .attributeCount = 2,
    .attributeList = kAttributes,
    .fullName = "Octobass",
    .briefName = "Octobass",
    .creatorName = "Octobass authors",
    .extension = nullptr,
};
