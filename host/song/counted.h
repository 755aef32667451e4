// A count with its noun in the right number: "1 track", "2 tracks".
#pragma once

#include <cstdint>
#include <string>

// noun is the singular; the plural adds an s, as every noun counted here does.
inline std::string Counted(int64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}
