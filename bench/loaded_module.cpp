// The module the benchmarks load, once per process, as a host does.
#include "loaded_module.h"

const MachineModule& bench::LoadedModule() {
    static const MachineModule module(OCTOBASS_MODULE_PATH);
    return module;
}
