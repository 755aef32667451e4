// CreateMachine when memory runs out: the module must hand the host a null
// machine rather than let an exception cross into it. The allocation the
// module makes is routed through this program's operator new, which fails on
// request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "test_host.h"

namespace {
bool failAllocations = false;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failAllocations) return nullptr;
    return std::malloc(size ? size : 1);
}

void* operator new(std::size_t size) {
    if (failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// The replacements above allocate with malloc, so free is the matching release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(CreateMachine, ReturnsNullWhenMemoryRunsOut) {
    testhost::Module module;
    failAllocations = true;
    MachineBase* machine = nullptr;
    EXPECT_NO_THROW(machine = module.createMachine());
    failAllocations = false;
    EXPECT_EQ(machine, nullptr);

    machine = module.createMachine();
    ASSERT_NE(machine, nullptr);
    delete machine;
}

}  // namespace
