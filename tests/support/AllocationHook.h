// Watches, and on request fails, the allocations that the loaded module itself makes.
//
// The test program that links this file defines malloc, calloc, realloc, posix_memalign and free and
// exports them, so the module (loaded later with dlopen) binds to them. Only calls whose return address
// lies inside the module's own code are counted or failed: the host's and the test's allocations pass
// through untouched. Not available under the sanitizers, which own the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlanix::testing::allocation {

struct Event {
    enum Kind : std::uint8_t { Allocate, Release } kind;
    void* address;     // the block; null for an allocation that failed
    std::size_t size;  // requested bytes (calloc: count × size); 0 for a release
};

// Finds the loaded module's code by the end of its file name and starts watching it. Call after the
// module has been loaded; returns false if no such module is mapped.
bool watchModule(const char* fileNameSuffix);

// Forgets every event so far and cancels any planned failure.
void reset();

// Makes the module's allocation number `index` (0 = the next one) fail, and every one after it while
// `sticky` holds. A negative index plans no failure.
void failAt(long index, bool sticky = false);

// Events of the module since the last reset, in order (at most the first 4096).
std::vector<Event> events();
std::size_t allocationCount();  // attempted allocations, failed ones included
std::size_t releaseCount();     // releases of non-null blocks

// Counts every allocation and release that the calling thread makes while `on`, whoever the caller is (for
// a thread that must not allocate at all, such as an audio thread).
void watchThisThread(bool on);
std::size_t threadEventCount();  // allocations and releases on watched threads since the start

}  // namespace vorlanix::testing::allocation
