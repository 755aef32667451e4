// The host contract's binary layout: a slip here breaks every host compiled
// against these headers, so sizes, offsets and table slots are pinned.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "contract/host_services.h"
#include "contract/machine_base.h"
#include "contract/machine_description.h"
#include "contract/timing_info.h"
#include "machine/track_values.h"

namespace {

// Standard layout is what makes offsetof on these records well defined, so these asserts guard
// every offsetof below; at 9 bytes, TrackValues leaves no room for padding among its nine fields.
static_assert(std::is_standard_layout_v<TrackValues> && sizeof(TrackValues) == 9);
static_assert(std::is_standard_layout_v<MachineDescription>);
static_assert(std::is_standard_layout_v<ParameterDescriptor>);
static_assert(std::is_standard_layout_v<AttributeDescriptor>);
static_assert(std::is_standard_layout_v<TimingInfo>);

// One measured offset, the value it must have, and a field name for the failure message.
struct FieldCase {
    const char* name;
    size_t offset;
    size_t expected;
};

// The caller takes sizeof itself and passes it in. Every check is a non-fatal EXPECT, so a single
// run lists every moved field as Record::field instead of stopping at the first.
void ExpectOffsets(const char* record, size_t size, size_t expectedSize,
                   std::initializer_list<FieldCase> fields) {
    EXPECT_EQ(size, expectedSize) << "sizeof " << record;
    for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected) << record << "::" << f.name;
}

TEST(ContractLayout, PlainRecordsHaveTheirFixedOffsets) {
    // Each field is one byte directly after the previous one, so each offset equals the field's
    // index.
    ExpectOffsets("TrackValues", sizeof(TrackValues), 9,
                  {{"cutoff", offsetof(TrackValues, cutoff), 0},
                   {"resonance", offsetof(TrackValues, resonance), 1},
                   {"envmod", offsetof(TrackValues, envmod), 2},
                   {"decay", offsetof(TrackValues, decay), 3},
                   {"waveform", offsetof(TrackValues, waveform), 4},
                   {"note", offsetof(TrackValues, note), 5},
                   {"volume", offsetof(TrackValues, volume), 6},
                   {"noteLength", offsetof(TrackValues, noteLength), 7},
                   {"slideNote", offsetof(TrackValues, slideNote), 8}});
    // The four fields sit 4 bytes apart, and the 16-byte size leaves nothing after the last one.
    ExpectOffsets("TimingInfo", sizeof(TimingInfo), 16,
                  {{"beatsPerMinute", offsetof(TimingInfo, beatsPerMinute), 0},
                   {"ticksPerBeat", offsetof(TimingInfo, ticksPerBeat), 4},
                   {"sampleRate", offsetof(TimingInfo, sampleRate), 8},
                   {"tickSamples", offsetof(TimingInfo, tickSamples), 12}});
    // The size is pinned along with the offsets, so bytes after initialValue count too: 48 is
    // checked even though the last listed field starts at 40.
    ExpectOffsets("ParameterDescriptor", sizeof(ParameterDescriptor), 48,
                  {{"valueKind", offsetof(ParameterDescriptor, valueKind), 0},
                   {"label", offsetof(ParameterDescriptor, label), 8},
                   {"helpText", offsetof(ParameterDescriptor, helpText), 16},
                   {"lowest", offsetof(ParameterDescriptor, lowest), 24},
                   {"highest", offsetof(ParameterDescriptor, highest), 28},
                   {"emptyValue", offsetof(ParameterDescriptor, emptyValue), 32},
                   {"flagBits", offsetof(ParameterDescriptor, flagBits), 36},
                   {"initialValue", offsetof(ParameterDescriptor, initialValue), 40}});
    ExpectOffsets("AttributeDescriptor", sizeof(AttributeDescriptor), 24,
                  {{"label", offsetof(AttributeDescriptor, label), 0},
                   {"lowest", offsetof(AttributeDescriptor, lowest), 8},
                   {"highest", offsetof(AttributeDescriptor, highest), 12},
                   {"initialValue", offsetof(AttributeDescriptor, initialValue), 16}});
    // Any field that is added, widened or reordered shifts at least one of these offsets or the
    // 88-byte size.
    ExpectOffsets("MachineDescription", sizeof(MachineDescription), 88,
                  {{"machineKind", offsetof(MachineDescription, machineKind), 0},
                   {"interfaceVersion", offsetof(MachineDescription, interfaceVersion), 4},
                   {"machineFlags", offsetof(MachineDescription, machineFlags), 8},
                   {"lowestTrackCount", offsetof(MachineDescription, lowestTrackCount), 12},
                   {"highestTrackCount", offsetof(MachineDescription, highestTrackCount), 16},
                   {"globalParameterCount", offsetof(MachineDescription, globalParameterCount), 20},
                   {"trackParameterCount", offsetof(MachineDescription, trackParameterCount), 24},
                   {"parameterList", offsetof(MachineDescription, parameterList), 32},
                   {"attributeCount", offsetof(MachineDescription, attributeCount), 40},
                   {"attributeList", offsetof(MachineDescription, attributeList), 48},
                   {"fullName", offsetof(MachineDescription, fullName), 56},
                   {"briefName", offsetof(MachineDescription, briefName), 64},
                   {"creatorName", offsetof(MachineDescription, creatorName), 72},
                   {"extension", offsetof(MachineDescription, extension), 80}});
}

// MachineBase has virtual operations, so it is not standard layout and offsetof is not used.
// Offsets are measured instead as byte distances from a live object's address.
TEST(ContractLayout, MachineBasePointersFollowTheTablePointer) {
    MachineBase base;
    const auto* start = reinterpret_cast<const char*>(&base);
    auto at = [&](const void* field) { return static_cast<size_t>(static_cast<const char*>(field) - start); };
    // Offset 0 holds the table pointer, and five fields follow 8 bytes apart from 8 to 40, so 8 +
    // 5 * 8 = 48.
    EXPECT_EQ(sizeof(MachineBase), 48u);
    EXPECT_EQ(at(&base.globalValues), 8u);
    EXPECT_EQ(at(&base.trackValues), 16u);
    EXPECT_EQ(at(&base.attributeValues), 24u);
    EXPECT_EQ(at(&base.timing), 32u);
    EXPECT_EQ(at(&base.host), 40u);
}

// A pointer to a virtual member function holds 1 + its byte offset in the
// table of virtual operations; that gives the slot the host calls.
template <typename F>
ptrdiff_t Slot(F member) {
    // A pointer to member function is two words: the function-or-offset word used here, then a
    // this-adjustment word that is ignored.
    static_assert(sizeof(F) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
    // For example, slot 3 on a 64-bit build is byte offset 24, stored as 25, and (25 - 1) / 8
    // gives 3.
    return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST(ContractLayout, OperationsSitInTheirSlots) {
    // The virtual destructor takes the first two slots (complete and deleting
    // destructor), so operation n of the table sits in slot n for n >= 2.
    struct SlotCase {
        const char* name;
        ptrdiff_t slot;
        ptrdiff_t expected;
    };
    // Each OperationN is expected in slot N. Inserting or reordering any virtual declaration
    // shifts every later slot, and the mismatch names the first operation affected.
    const SlotCase cases[] = {
        {"Initialize", Slot(&MachineBase::Initialize), 2},
        {"OnTick", Slot(&MachineBase::OnTick), 3},
        {"Render", Slot(&MachineBase::Render), 4},
        {"Operation5", Slot(&MachineBase::Operation5), 5},
        {"Silence", Slot(&MachineBase::Silence), 6},
        {"Operation7", Slot(&MachineBase::Operation7), 7},
        {"Operation8", Slot(&MachineBase::Operation8), 8},
        {"Operation9", Slot(&MachineBase::Operation9), 9},
        {"SetTrackCount", Slot(&MachineBase::SetTrackCount), 10},
        {"Operation11", Slot(&MachineBase::Operation11), 11},
        {"Operation12", Slot(&MachineBase::Operation12), 12},
        {"Operation13", Slot(&MachineBase::Operation13), 13},
        {"Operation14", Slot(&MachineBase::Operation14), 14},
        {"ValueText", Slot(&MachineBase::ValueText), 15},
        {"Operation16", Slot(&MachineBase::Operation16), 16},
        {"Operation17", Slot(&MachineBase::Operation17), 17},
        {"Operation18", Slot(&MachineBase::Operation18), 18},
        {"Operation19", Slot(&MachineBase::Operation19), 19},
        {"HostServices::ScratchBuffer", Slot(&HostServices::ScratchBuffer), 0},
        {"HostServices::WaveformTable", Slot(&HostServices::WaveformTable), 1},
    };
    // HostServices operations are expected in slots 0 and 1, so nothing virtual may come before
    // ScratchBuffer in that class.
    for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// These are the results a machine inherits for each operation it does not override: false, null,
// 0, or -1 for Operation19.
TEST(ContractLayout, BaseDefaultsDoNothing) {
    MachineBase base;
    float buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(base.Render(buffer, 4, 0));
    EXPECT_FALSE(base.Operation5(1, 2, 3, 4));
    EXPECT_FALSE(base.Operation12(1));
    EXPECT_FALSE(base.Operation17(1, 2, 3));
    EXPECT_EQ(base.ValueText(0, 0), nullptr);
    EXPECT_EQ(base.Operation16(), 0);
    EXPECT_EQ(base.Operation19(5), -1);
    // A default Render that returns false must leave the caller's buffer as it was; the first
    // element stands for the rest.
    EXPECT_EQ(buffer[0], 1.0f);
}

}  // namespace
