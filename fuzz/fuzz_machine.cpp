// libFuzzer target: the input is a sequence of host calls (machine_driver.h);
// any broken check aborts with the call that broke it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/machine_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = DriveMachine(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "machine fault: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
