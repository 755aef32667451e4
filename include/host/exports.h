// The two functions a machine module exports, and their types for dlsym.
#pragma once

#include "host/machine_base.h"
#include "host/machine_description.h"

extern "C" {
const MachineDescription* GetInfo();
MachineBase* CreateMachine();
}

using GetInfoFunction = const MachineDescription* (*)();
using CreateMachineFunction = MachineBase* (*)();
constexpr const char* kGetInfoSymbol = "GetInfo";
constexpr const char* kCreateMachineSymbol = "CreateMachine";
