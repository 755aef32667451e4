// The plug-in's run() allocates nothing: this program counts every malloc,
// calloc and realloc (operator new goes through malloc) made while run() is
// on the stack, over notes, controllers, tempo and control changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "lv2_host.h"

#if defined(__SANITIZE_ADDRESS__)
#define OCTOBASS_COUNT_ALLOCATIONS 0  // the sanitizer owns malloc
#else
#define OCTOBASS_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
[[maybe_unused]] void Count() {  // unused where the sanitizer owns malloc
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if OCTOBASS_COUNT_ALLOCATIONS
// glibc's own entry points: the executable's malloc interposes on every
// library's, the plug-in's and the machine module's included.
extern "C" {
// glibc's names, its parameter names included.
// NOLINTBEGIN(bugprone-reserved-identifier)
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t __nmemb, size_t __size) {
    Count();
    return __libc_calloc(__nmemb, __size);
}
void* realloc(void* __ptr, size_t __size) {
    Count();
    return __libc_realloc(__ptr, __size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** __memptr, size_t __alignment, size_t __size) {
    Count();
    *__memptr = __libc_memalign(__alignment, __size);
    return *__memptr != nullptr ? 0 : 12;  // ENOMEM
}
// NOLINTEND(bugprone-reserved-identifier)
}
#endif

namespace {

using lv2test::Control;
using lv2test::NoteOff;
using lv2test::NoteOn;

TEST(Lv2Realtime, RunAllocatesNothing) {
    if (!OCTOBASS_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under the sanitizers";
    lv2test::Lv2Host host;
    ASSERT_NE(host.Instance(), nullptr);
    // The hook sees allocations at all: a vector outside run() is counted.
    counting = true;
    { std::vector<int> probe(100); }
    counting = false;
    ASSERT_GT(allocations.load(), 0);
    allocations = 0;

    const uint32_t sizes[] = {1, 64, 256, 1000, 8192};
    for (int block = 0; block < 400; ++block) {
        const uint32_t frames = sizes[block % 5];
        const int channel = block % 8;
        host.AddMidi(0, NoteOn(0, channel, 30 + block % 60, 1 + block % 127).midi);
        if (block % 3 == 0)
            host.AddMidi(frames - 1, NoteOff(0, (channel + 3) % 8, 30 + (block + 9) % 60).midi);
        if (block % 4 == 0) host.AddMidi(frames / 2, Control(0, channel, 74, block % 128).midi);
        if (block % 5 == 0) host.AddMidi(frames / 2, Control(0, channel, 71, block % 128).midi);
        if (block % 7 == 0) host.AddTempo(frames / 3, 60.0f + block);
        if (block % 50 == 49) host.AddMidi(0, Control(0, channel, 123, 0).midi);
        if (block % 9 == 0) {
            host.SetControl(kPortCutoff, static_cast<float>(block % 129));
            host.SetControl(kPortEnvmod, static_cast<float>(block * 7 % 129));
            host.SetControl(kPortDecay, static_cast<float>(block * 3 % 129));
            host.SetControl(kPortWaveform, static_cast<float>(block % 5));
            host.SetControl(kPortMaxResonance, static_cast<float>(block * 11 % 1001));
            host.SetControl(kPortSineKliks, static_cast<float>(block % 2));
            host.SetControl(kPortTicksPerBeat, static_cast<float>(1 + block % 16));
        }
        counting = true;
        host.Run(frames);
        counting = false;
    }
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
