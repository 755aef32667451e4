// Loads a machine module (a shared library exporting GetInfo and
// CreateMachine) and checks that its description fits this host.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "contract/exports.h"
#include "contract/machine_base.h"
#include "contract/machine_description.h"

// A module that cannot be loaded, lacks an entry point or describes a machine
// this host cannot drive. what() names the module's path.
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
    explicit MachineModule(const std::string& path);
    ~MachineModule();
    MachineModule(MachineModule&& other) noexcept;
    MachineModule& operator=(MachineModule&& other) noexcept;
    MachineModule(const MachineModule&) = delete;
    MachineModule& operator=(const MachineModule&) = delete;

    const std::string& Path() const { return path_; }
    const MachineDescription& Description() const { return *description_; }
    // A new machine, or null when the module could not make one.
    MachinePtr CreateMachine() const;

private:
    void Close() noexcept;

    std::string path_;
    void* handle_ = nullptr;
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
// else the module of the build tree this host was built in.
std::string DefaultModulePath();
