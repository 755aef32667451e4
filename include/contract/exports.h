// The two functions a machine module exports, and their types for dlsym.
#pragma once

#include "contract/machine_base.h"
#include "contract/machine_description.h"

extern "C" {
const MachineDescription* GetInfo();
MachineBase* CreateMachine();
}

using GetInfoFunction = const MachineDescription* (*)();
using CreateMachineFunction = MachineBase* (*)();
constexpr const char* kGetInfoSymbol = "GetInfo";
constexpr const char* kCreateMachineSymbol = "CreateMachine";
