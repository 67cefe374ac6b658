// The allocator that the runner program puts in front of the C library's, so that a module (which binds
// to the program's malloc family) can be watched: allocations on one thread during a window, and the
// allocations left live over a window. Only the runner defines it, and not under a sanitizer (which owns
// the allocator); checks that need it skip where it is absent.
#pragma once

#include <cstddef>

extern "C" {
// action: 0 is it there (returns 1), 1 start counting this thread's calls, 2 stop and return the count,
// 3 start counting live blocks (process-wide), 4 stop and return the net blocks still live, 5 and 6 stop
// and resume counting this thread's calls (the validator's own host while it answers a message; live
// blocks are counted throughout, since the host frees what it records later, outside the message).
std::size_t vorlanixValidateAllocations(int action) __attribute__((weak));
}

namespace vorlanix::validate {

inline bool allocatorWatched() { return vorlanixValidateAllocations != nullptr && vorlanixValidateAllocations(0) == 1; }
inline void watchThreadAllocations() { vorlanixValidateAllocations(1); }
inline std::size_t threadAllocations() { return vorlanixValidateAllocations(2); }
inline void watchLiveBlocks() { vorlanixValidateAllocations(3); }
inline std::size_t liveBlocks() { return vorlanixValidateAllocations(4); }

// Leaves this thread's allocator calls uncounted while it lives.
class UncountedAllocations {
public:
    UncountedAllocations() : active_(vorlanixValidateAllocations != nullptr)
    {
        if (active_) vorlanixValidateAllocations(5);
    }
    ~UncountedAllocations()
    {
        if (active_) vorlanixValidateAllocations(6);
    }
    UncountedAllocations(const UncountedAllocations&) = delete;
    UncountedAllocations& operator=(const UncountedAllocations&) = delete;

private:
    bool active_;
};

}  // namespace vorlanix::validate
