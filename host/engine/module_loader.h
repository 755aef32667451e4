// A machine module: its two entry points (GetInfo and CreateMachine), from a
// shared library loaded with dlopen or linked into the program, checked to
// describe a machine this host can drive.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "contract/exports.h"
#include "contract/machine_base.h"
#include "contract/machine_description.h"

// A module that cannot be loaded, lacks an entry point or describes a machine
// this host cannot drive. what() names the module's path as QuotedName shows it.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Machines are destroyed through their virtual destructor, which lives in the
// module: every machine must go before the module that made it.
using MachinePtr = std::unique_ptr<MachineBase>;

class MachineModule {
public:
    // Loads the module at path (dlopen with RTLD_NOW | RTLD_LOCAL), looks up
    // both entry points and checks the description; throws ModuleError.
    // Defined in module_file.cpp, which only hosts with dlopen build.
    explicit MachineModule(const std::string& path);
    // A machine linked into this program: checks the description its getInfo
    // gives; name stands for the path in messages. Throws ModuleError.
    MachineModule(std::string name, GetInfoFunction getInfo, CreateMachineFunction createMachine);

    const std::string& Path() const { return path_; }
    const MachineDescription& Description() const { return *description_; }
    // A new machine, or null when the module could not make one.
    MachinePtr CreateMachine() const;

private:
    // Takes the entry points and checks the description.
    void Adopt(GetInfoFunction getInfo, CreateMachineFunction createMachine);

    std::string path_;
    // The loaded library, closed last; null for a machine linked in.
    std::unique_ptr<void, void (*)(void*)> library_{nullptr, nullptr};
    const MachineDescription* description_ = nullptr;
    CreateMachineFunction createMachine_ = nullptr;
};

// Throws ModuleError (naming path) unless the description is one this host can
// drive: a track range within 1 to 8, no global parameters, track parameters
// of note or byte kind whose values are bytes, and every table entry and text
// present.
void CheckDescription(const MachineDescription& description, const std::string& path);

// Where the command finds the module when none is named: ../lib/octobass.so
// beside the executable's real location when that exists (an installed copy),
// else the module of the build tree this host was built in. Defined in
// module_file.cpp.
std::string DefaultModulePath();
