// The host's DSP routine library (libtonekit.so).
#pragma once

extern "C" {
// dst[i] += src[i] for i in [0, n).
void DSP_Add(float* dst, const float* src, unsigned long n);
}
