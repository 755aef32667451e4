// The built module, loaded once for the process as the host loads it.
#pragma once

#include "engine/module_loader.h"

namespace bench {

const MachineModule& LoadedModule();

}  // namespace bench
