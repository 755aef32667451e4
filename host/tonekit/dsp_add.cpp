// The host's block addition, as its DSP library exports it.
#include "contract/dsp.h"

extern "C" __attribute__((visibility("default"))) void DSP_Add(float* dst, const float* src,
                                                               unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) dst[i] += src[i];
}
