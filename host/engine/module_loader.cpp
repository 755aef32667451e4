// Takes a machine module's entry points and checks that its description fits this host.
#include "engine/module_loader.h"

#include <utility>

#include "names/quoted_name.h"

namespace {

// The rows a machine holds for the host to write: one per track, eight at most.
constexpr int32_t kHostMaxTracks = 8;
// Bounds on a row and on the attributes, far above what a machine needs, so
// that a broken description cannot make the host allocate without end.
constexpr int32_t kHostMaxTrackParameters = 256;
constexpr int32_t kHostMaxAttributes = 256;
// The values a row's byte can hold.
constexpr int32_t kByteLowest = 0;
constexpr int32_t kByteHighest = 255;

// Inclusive on both ends: 0 and 255 pass, -1 and 256 fail.
bool IsByte(int32_t value) { return value >= kByteLowest && value <= kByteHighest; }

// Being noreturn lets each check below go on as though the earlier ones passed.
[[noreturn]] void Reject(const std::string& path, const std::string& why) {
    throw ModuleError(QuotedName(path) + ": module does not fit this host: " + why);
}

}  // namespace

// library_ stays null here, so nothing is closed when this module goes; path_ is set first because
// Reject names it.
MachineModule::MachineModule(std::string name, GetInfoFunction getInfo, CreateMachineFunction createMachine)
    : path_(std::move(name)) {
    Adopt(getInfo, createMachine);
}

// The description is kept as the pointer getInfo returns, not copied; it is checked before
// createMachine_ is set, so a rejected module never gets a creator stored.
void MachineModule::Adopt(GetInfoFunction getInfo, CreateMachineFunction createMachine) {
    description_ = getInfo();
    if (description_ == nullptr) Reject(path_, "GetInfo returned no description");
    CheckDescription(*description_, path_);
    createMachine_ = createMachine;
}

// Each call runs the module's creator again, and the returned MachinePtr owns what it made.
MachinePtr MachineModule::CreateMachine() const { return MachinePtr(createMachine_()); }

// Checks run in order and the first failure throws, so the counts are bounded before either table
// is read by index.
void CheckDescription(const MachineDescription& d, const std::string& path) {
    // Track range 2 to 8 passes; 0 to 4, 1 to 9 and 5 to 3 are each rejected.
    if (d.lowestTrackCount < 1 || d.highestTrackCount > kHostMaxTracks ||
        d.lowestTrackCount > d.highestTrackCount) {
        Reject(path, "track range " + std::to_string(d.lowestTrackCount) + " to " +
                         std::to_string(d.highestTrackCount) + " is not within 1 to " +
                         std::to_string(kHostMaxTracks));
    }
    if (d.globalParameterCount != 0) {
        Reject(path, std::to_string(d.globalParameterCount) + " global parameters, this host writes none");
    }
    if (d.trackParameterCount < 1 || d.trackParameterCount > kHostMaxTrackParameters) {
        Reject(path, std::to_string(d.trackParameterCount) +
                         " track parameters, this host writes rows of 1 to " +
                         std::to_string(kHostMaxTrackParameters));
    }
    if (d.attributeCount < 0 || d.attributeCount > kHostMaxAttributes) {
        Reject(path, std::to_string(d.attributeCount) + " attributes, this host writes 0 to " +
                         std::to_string(kHostMaxAttributes));
    }
    // attributeList may be null only when attributeCount is 0, as the loop below then reads none
    // of it.
    if (d.parameterList == nullptr || (d.attributeCount > 0 && d.attributeList == nullptr)) {
        Reject(path, "missing parameter table");
    }
    if (d.fullName == nullptr || d.briefName == nullptr || d.creatorName == nullptr) {
        Reject(path, "missing display name");
    }
    for (int32_t i = 0; i < d.trackParameterCount; ++i) {
        const ParameterDescriptor* p = d.parameterList[i];
        const std::string which = "track parameter " + std::to_string(i);
        if (p == nullptr || p->label == nullptr || p->helpText == nullptr) {
            Reject(path, which + " is missing or has no label");
        }
        if (p->valueKind != kNoteValue && p->valueKind != kByteValue) {
            // The label is put into the message only after the check above has found it present.
            Reject(path, which + " (" + p->label + ") is of kind " + std::to_string(p->valueKind) +
                             ", which this host cannot write as a byte");
        }
        // Lowest 10 with highest 5 is rejected here, even though both are bytes.
        if (p->lowest > p->highest) Reject(path, which + " has its lowest value above its highest");
        // emptyValue must be a byte but need not lie between lowest and highest.
        if (!IsByte(p->lowest) || !IsByte(p->highest) || !IsByte(p->emptyValue)) {
            Reject(path, which + " (" + p->label + ") has a range or empty value outside the bytes 0 to 255");
        }
    }
    for (int32_t i = 0; i < d.attributeCount; ++i) {
        const AttributeDescriptor* a = d.attributeList[i];
        const std::string which = "attribute " + std::to_string(i);
        if (a == nullptr || a->label == nullptr) Reject(path, which + " is missing or has no label");
        // Attributes get no byte check, only their label and the order of their bounds.
        if (a->lowest > a->highest) Reject(path, which + " has its lowest value above its highest");
    }
}
