// Counts every allocation in the process. The executable's operator new is
// the one the module binds to as well, so a render's allocations show here.
#include <cstdlib>
#include <new>

#include "bench_setup.h"

namespace {
int64_t allocations = 0;  // the benchmarks run on one thread
}

int64_t bench::Allocations() { return allocations; }

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
