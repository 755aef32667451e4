// Loads machine modules with dlopen and checks that their descriptions fit this host.
#include "engine/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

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

bool IsByte(int32_t value) { return value >= kByteLowest && value <= kByteHighest; }
constexpr const char* kModuleFileName = "octobass.so";

std::string DlError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

[[noreturn]] void Reject(const std::string& path, const std::string& why) {
    throw ModuleError(path + ": module does not fit this host: " + why);
}

}  // namespace

namespace {

// A module argument names a file. dlopen searches the library path for a name
// without a slash, so such a name is made to point into the current folder.
std::string FilePathForDlopen(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

MachineModule::MachineModule(const std::string& path) : path_(path) {
    dlerror();
    handle_ = dlopen(FilePathForDlopen(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw ModuleError("cannot load module " + path + ": " + DlError());
    try {
        auto lookUp = [&](const char* name) {
            dlerror();
            void* symbol = dlsym(handle_, name);
            if (symbol == nullptr) {
                throw ModuleError(path + " is not a machine module: no entry point " + name + ": " +
                                  DlError());
            }
            return symbol;
        };
        auto getInfo = reinterpret_cast<GetInfoFunction>(lookUp(kGetInfoSymbol));
        createMachine_ = reinterpret_cast<CreateMachineFunction>(lookUp(kCreateMachineSymbol));
        description_ = getInfo();
        if (description_ == nullptr) Reject(path, "GetInfo returned no description");
        CheckDescription(*description_, path);
    } catch (...) {
        Close();
        throw;
    }
}

MachineModule::~MachineModule() { Close(); }

MachineModule::MachineModule(MachineModule&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      description_(std::exchange(other.description_, nullptr)),
      createMachine_(std::exchange(other.createMachine_, nullptr)) {}

MachineModule& MachineModule::operator=(MachineModule&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        description_ = std::exchange(other.description_, nullptr);
        createMachine_ = std::exchange(other.createMachine_, nullptr);
    }
    return *this;
}

void MachineModule::Close() noexcept {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    description_ = nullptr;
    createMachine_ = nullptr;
}

MachinePtr MachineModule::CreateMachine() const { return MachinePtr(createMachine_()); }

void CheckDescription(const MachineDescription& d, const std::string& path) {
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
            Reject(path, which + " (" + p->label + ") is of kind " + std::to_string(p->valueKind) +
                             ", which this host cannot write as a byte");
        }
        if (p->lowest > p->highest) Reject(path, which + " has its lowest value above its highest");
        if (!IsByte(p->lowest) || !IsByte(p->highest) || !IsByte(p->emptyValue)) {
            Reject(path, which + " (" + p->label + ") has a range or empty value outside the bytes 0 to 255");
        }
    }
    for (int32_t i = 0; i < d.attributeCount; ++i) {
        const AttributeDescriptor* a = d.attributeList[i];
        const std::string which = "attribute " + std::to_string(i);
        if (a == nullptr || a->label == nullptr) Reject(path, which + " is missing or has no label");
        if (a->lowest > a->highest) Reject(path, which + " has its lowest value above its highest");
    }
}

std::string DefaultModulePath() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed = exe.parent_path() / ".." / "lib" / kModuleFileName;
        if (std::filesystem::exists(installed, error)) {
            return installed.lexically_normal().string();
        }
    }
    return OCTOBASS_DEFAULT_MODULE;
}
