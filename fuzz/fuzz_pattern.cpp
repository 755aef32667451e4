// libFuzzer target: any bytes as a pattern file. A crash, an exception other
// than PatternError, a misplaced error position, a hang (-timeout) or a
// memory blow-up (-rss_limit_mb) is a finding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/pattern_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fault = CheckPatternText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!fault.empty()) {
        std::fprintf(stderr, "pattern reader fault: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
