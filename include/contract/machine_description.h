// Constant records through which a machine module describes itself to its host.
#pragma once

#include <cstdint>

// How a host shows and writes a parameter's byte.
enum ValueKind : int32_t {
    kNoteValue = 0,  // a note byte (see note_byte.h)
    kByteValue = 2,  // a plain number
};

struct ParameterDescriptor {
    ValueKind valueKind;
    const char* label;
    const char* helpText;
    int32_t lowest;
    int32_t highest;
    int32_t emptyValue;  // the byte a row holds when the parameter carries nothing new
    int32_t flagBits;    // meaning is the host's
    int32_t initialValue;
};

struct AttributeDescriptor {
    const char* label;
    int32_t lowest;
    int32_t highest;
    int32_t initialValue;
};

struct MachineDescription {
    int32_t machineKind;
    int32_t interfaceVersion;
    int32_t machineFlags;
    int32_t lowestTrackCount;
    int32_t highestTrackCount;
    int32_t globalParameterCount;
    int32_t trackParameterCount;
    const ParameterDescriptor* const* parameterList;  // trackParameterCount entries, no end marker
    int32_t attributeCount;
    const AttributeDescriptor* const* attributeList;  // attributeCount entries, no end marker
    const char* fullName;
    const char* briefName;
    const char* creatorName;
    const void* extension;
};
