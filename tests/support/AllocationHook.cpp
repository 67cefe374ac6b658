/*
 * Stands in for the C library's allocation functions in the test program and passes the work on to
 * glibc's own allocator. watchModule() first records the address ranges of a loaded module's
 * executable segments; until then no call counts as the module's. A replacement then compares its
 * return address with those ranges, and for a call from inside them may return a planned failure
 * and appends an event to a fixed log. Counting per watched thread is separate and ignores who
 * called. State is held in atomics and plain arrays, because code that runs inside malloc must not
 * allocate.
 */
#include "tests/support/AllocationHook.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern "C" {
// These glibc entry points reach the real allocator directly. Calling malloc or free by name from
// the replacements would re-enter them without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace vorlanix::testing::allocation {

namespace {

constexpr std::size_t kMaxRanges = 8;
constexpr std::size_t kMaxEvents = 4096;

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Plain storage, no constructors: the allocator runs before and after static initialisation.
Range ranges[kMaxRanges];
std::atomic<std::size_t> rangeCount{0};
Event eventLog[kMaxEvents];
std::atomic<std::size_t> eventCount{0};
std::atomic<std::size_t> attempts{0};
std::atomic<std::size_t> releases{0};
std::atomic<long> failIndex{-1};
std::atomic<bool> failSticky{false};
thread_local bool threadWatched = false;  // initial-exec storage of the program: no allocation to reach it
// Survives reset(), so a test has to compare two readings.
std::atomic<std::size_t> threadEvents{0};

void countOnWatchedThread()
{
    if (threadWatched) threadEvents.fetch_add(1, std::memory_order_relaxed);
}

bool fromModule(void* returnAddress)
{
    const auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
    const std::size_t count = rangeCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (address >= ranges[i].begin && address < ranges[i].end) return true;
    }
    return false;
}

// The fetch_add reserves a slot, so threads logging at once write to different entries. The
// counter keeps rising when the log is full: after 5000 events it reads 5000, and events() cuts
// that to 4096.
void log(Event::Kind kind, void* address, std::size_t size)
{
    const std::size_t slot = eventCount.fetch_add(1);
    if (slot < kMaxEvents) eventLog[slot] = Event{kind, address, size};
}

// Decides whether the module's next allocation fails, and counts it.
bool nextFails()
{
    // The value before the increment is the attempt's index. With failAt(2), attempts 0 and 1
    // succeed and 2 fails; 3 succeeds again unless the plan is sticky.
    const long index = static_cast<long>(attempts.fetch_add(1));
    const long planned = failIndex.load();
    return planned >= 0 && (index == planned || (failSticky.load() && index > planned));
}

struct Search {
    const char* suffix;
    std::size_t found;
};

int findModule(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<Search*>(data);
    const char* name = info->dlpi_name;
    const std::size_t nameLength = std::strlen(name);
    const std::size_t suffixLength = std::strlen(search->suffix);
    // The length test comes first, since a shorter name would put the compared tail before the
    // string's start. Returning 0 lets dl_iterate_phdr go on to the next object, while 1 ends the
    // search.
    if (nameLength < suffixLength || std::strcmp(name + nameLength - suffixLength, search->suffix) != 0) return 0;
    for (int i = 0; i < info->dlpi_phnum && search->found < kMaxRanges; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
            // Segment addresses are relative to the load address: loaded at 0x7000, a segment at
            // 0x1000 of size 0x500 covers 0x8000 up to, but not including, 0x8500.
            const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
            ranges[search->found++] = Range{begin, begin + header.p_memsz};
        }
    }
    return 1;
}

}  // namespace

bool watchModule(const char* fileNameSuffix)
{
    Search search{fileNameSuffix, 0};
    rangeCount.store(0);
    dl_iterate_phdr(findModule, &search);
    // Published only after the ranges are filled; the acquire load in fromModule() pairs with this
    // store.
    rangeCount.store(search.found, std::memory_order_release);
    return search.found > 0;
}

void reset()
{
    // The plan is withdrawn before the attempts restart, or an allocation in between could match
    // the old index.
    failIndex.store(-1);
    failSticky.store(false);
    attempts.store(0);
    releases.store(0);
    eventCount.store(0);
}

void failAt(long index, bool sticky)
{
    // Numbering restarts here, so allocationCount() does too; the event log and the release count
    // carry on.
    attempts.store(0);
    failSticky.store(sticky);
    failIndex.store(index);
}

std::vector<Event> events()
{
    const std::size_t count = eventCount.load();
    return {eventLog, eventLog + (count < kMaxEvents ? count : kMaxEvents)};
}

void watchThisThread(bool on) { threadWatched = on; }
std::size_t threadEventCount() { return threadEvents.load(); }

std::size_t allocationCount() { return attempts.load(); }
std::size_t releaseCount() { return releases.load(); }

}  // namespace vorlanix::testing::allocation

using namespace vorlanix::testing::allocation;

extern "C" {

// The replacements stay out of the way unless the caller is the watched module.

void* malloc(std::size_t size)
{
    countOnWatchedThread();
    // The return address has to be taken in the replacement itself, as a shared helper would see
    // an address in this program instead of the caller's.
    if (!fromModule(__builtin_return_address(0))) return __libc_malloc(size);
    void* block = nextFails() ? nullptr : __libc_malloc(size);
    log(Event::Allocate, block, size);
    return block;
}

void* calloc(std::size_t count, std::size_t size)
{
    countOnWatchedThread();
    if (!fromModule(__builtin_return_address(0))) return __libc_calloc(count, size);
    void* block = nextFails() ? nullptr : __libc_calloc(count, size);
    log(Event::Allocate, block, count * size);
    return block;
}

void* realloc(void* old, std::size_t size)
{
    countOnWatchedThread();
    if (!fromModule(__builtin_return_address(0))) return __libc_realloc(old, size);
    // A planned failure leaves the old block allocated, as a failed realloc does. Success is
    // logged as a single Allocate, with no Release for the old block.
    void* block = nextFails() ? nullptr : __libc_realloc(old, size);
    log(Event::Allocate, block, size);
    return block;
}

// Declared by the C library without a visibility of its own, so it is exported explicitly.
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    countOnWatchedThread();
    const bool watched = fromModule(__builtin_return_address(0));
    // nextFails() runs only for watched calls, so other callers never use up an index.
    void* block = watched && nextFails() ? nullptr : __libc_memalign(alignment, size);
    if (watched) log(Event::Allocate, block, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

// Aligned operator new comes here; only the watched threads' calls are counted.
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    countOnWatchedThread();
    return __libc_memalign(alignment, size);
}

void free(void* block)
{
    if (block != nullptr) countOnWatchedThread();
    if (block != nullptr && fromModule(__builtin_return_address(0))) {
        releases.fetch_add(1);
        // Logged before the block is given back; afterwards another thread could receive the same
        // address and log it first.
        log(Event::Release, block, 0);
    }
    __libc_free(block);
}

}  // extern "C"
