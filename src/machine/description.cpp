// The constant machine description handed to the host by GetInfo.
#include "machine/description.h"

#include "machine/track_values.h"

namespace {

// Help texts give ranges in hexadecimal: 0-80 is 0 to 128. Every byte parameter's empty value is
// kEmptyByte, 0xFF, which lies outside its range, so an empty row never reads as a setting.
constexpr ParameterDescriptor kCutoff{kByteValue, "Cutoff", "Cutoff frequency (0-80)", 0, 128, kEmptyByte,
                                      2,          128};
constexpr ParameterDescriptor kResonance{kByteValue, "Resonance", "Resonance (0-80)", 0, 128, kEmptyByte, 2,
                                         0};
constexpr ParameterDescriptor kEnvmod{
    kByteValue, "Envmod", "Cutoff envelope modulation (0-80)", 0, 128, kEmptyByte, 2, 0};
constexpr ParameterDescriptor kDecay{kByteValue, "Decay", "Cutoff envelope decay (0-80)", 0, 128, kEmptyByte,
                                     2,          64};
constexpr ParameterDescriptor kWaveform{
    kByteValue, "Waveform", "Waveform (0=sine, 1=sawtooth, 2=pulse, 3=triangle, 4=noise)", 0, 4, kEmptyByte,
    2,          1};
// Label and help text are one and the same text.
constexpr const char* kNoteText = "Note";
// Note bytes run from 1 (octave 0, C) to 156, hex 9C (octave 9, B), the whole note-byte range; 0
// means no note and lies outside it.
constexpr ParameterDescriptor kNote{kNoteValue, kNoteText, kNoteText, 1, 156, kNoNote, 4, 0};
constexpr ParameterDescriptor kVolume{
    kByteValue, "Volume", "Volume (0=0%, 80=100%, FE=~198%)", 1, 254, kEmptyByte, 0, 0};
constexpr ParameterDescriptor kNoteLength{
    kByteValue, "Note lenght", "Length of note in ticks", 1, 255, kEmptyLength, 0, 0};
constexpr ParameterDescriptor kSlideNote{kNoteValue, "Slide note", "Slide end note", 1, 156, kNoNote, 0, 0};

// Attributes are listed in the Attribute enum's order, since the host writes attributeValues by
// this index.
constexpr AttributeDescriptor kMaxResonance{"Max Resonance", 0, 1000, 960};
constexpr AttributeDescriptor kSineKliks{"Sine Kliks", 0, 1, 0};
constexpr const AttributeDescriptor* kAttributes[] = {&kMaxResonance, &kSineKliks};

}  // namespace

// This order must match the TrackValues bytes and the TrackParameter enum, because the host writes
// a row's bytes in this list's order.
const ParameterDescriptor* const kTrackParameters[kTrackParameterCount] = {
    &kCutoff, &kResonance, &kEnvmod, &kDecay, &kWaveform, &kNote, &kVolume, &kNoteLength, &kSlideNote,
};

// The lists have no end marker, so the counts give their lengths. Eight tracks match the machine's
// eight voices, and no global parameters match the empty GlobalValues.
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
