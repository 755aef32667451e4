// Value texts for the host's parameter display.
#include <cstdio>

#include "machine/description.h"

namespace {

// One buffer for the whole module, shared by all machines. It holds the
// longest percentage any 32-bit value formats to, "-1677721600.0%".
char valueTextBuffer[16];

constexpr const char* kWaveformNames[] = {"sine", "sawtooth", "pulse", "triangle", "noise"};

}  // namespace

const char* FormatValueText(int32_t param, int32_t value) {
    if (param < kParamCutoff || param > kParamWaveform) return nullptr;
    if (param == kParamWaveform) {
        // Other waveform values show whatever percentage was formatted last.
        if (value >= 0 && value <= 4) return kWaveformNames[value];
        return valueTextBuffer;
    }
    // 128 reads as 100 percent.
    std::snprintf(valueTextBuffer, sizeof valueTextBuffer, "%.1f%%", static_cast<double>(value) * 0.78125);
    return valueTextBuffer;
}
