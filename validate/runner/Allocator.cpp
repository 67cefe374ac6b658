// The runner's malloc family: the C library's, counted. The module binds to these (the program's symbols
// come first in the loader's search), so a check can see what the module allocates and keeps; and on a
// thread that watches (validate/Watch.h), an allocation planned to fail gives null.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "validate/Allocation.h"
#include "validate/Watch.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

thread_local bool threadWatched = false;  // initial-exec storage of the program: reaching it allocates nothing
thread_local std::size_t threadCalls = 0;
thread_local int paused = 0;  // the validator's own host at work on this thread: its calls are not counted
std::atomic<bool> liveWatched{false};
std::atomic<long> liveNet{0};

void counted(void* block)
{
    if (threadWatched && paused == 0) ++threadCalls;
    if (block != nullptr && liveWatched.load(std::memory_order_relaxed)) liveNet.fetch_add(1, std::memory_order_relaxed);
}

void released(void* block)
{
    if (block == nullptr) return;
    if (threadWatched && paused == 0) ++threadCalls;
    if (liveWatched.load(std::memory_order_relaxed)) liveNet.fetch_sub(1, std::memory_order_relaxed);
}

// An allocation that the watching thread planned to fail.
// It fails as the C library's does: null, and errno ENOMEM.
bool planned()
{
    if (!vorlanix::validate::watch::watching() || !vorlanix::validate::watch::allocationFails()) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::size_t vorlanixValidateAllocations(int action)
{
    switch (action) {
    case 0: return 1;
    case 1: threadCalls = 0; threadWatched = true; return 0;
    case 2: threadWatched = false; return threadCalls;
    case 3: liveNet = 0; liveWatched = true; return 0;
    case 5: ++paused; return 0;
    case 6: --paused; return 0;
    case 4: {
        liveWatched = false;
        const long net = liveNet.load();
        return net > 0 ? static_cast<std::size_t>(net) : 0;
    }
    default: return 0;
    }
}

__attribute__((visibility("default"))) void* malloc(std::size_t size)
{
    if (planned()) return nullptr;
    void* block = __libc_malloc(size);
    counted(block);
    return block;
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size)
{
    if (planned()) return nullptr;
    void* block = __libc_calloc(count, size);
    counted(block);
    return block;
}

__attribute__((visibility("default"))) void* realloc(void* old, std::size_t size)
{
    if (old == nullptr) return malloc(size);
    if (planned()) return nullptr;
    if (threadWatched && paused == 0) ++threadCalls;
    void* block = __libc_realloc(old, size);
    if (size == 0 && liveWatched.load(std::memory_order_relaxed)) liveNet.fetch_sub(1, std::memory_order_relaxed);
    return block;
}

__attribute__((visibility("default"))) void free(void* block)
{
    released(block);
    __libc_free(block);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size)
{
    if (planned()) return nullptr;
    void* block = __libc_memalign(alignment, size);
    counted(block);
    return block;
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

}  // extern "C"
