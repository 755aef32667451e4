// The module's two exported entry points; everything else stays hidden.
#include "contract/exports.h"

#include <new>

#include "machine/synth_machine.h"

#define OCTOBASS_EXPORT __attribute__((visibility("default")))

extern "C" OCTOBASS_EXPORT const MachineDescription* GetInfo() { return &kMachineDescription; }

extern "C" OCTOBASS_EXPORT MachineBase* CreateMachine() {
    // Out of memory is a null result, never an exception crossing into the host.
    return new (std::nothrow) SynthMachine();
}
