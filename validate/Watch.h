// What the runner watches on a thread while the module runs under watch: the blocking lock calls it makes,
// and allocations made to fail on plan.
//
// The runner program itself defines the blocking pthread and semaphore calls (runner/Locks.cpp) and its
// counted malloc family (runner/Allocator.cpp), so the module, loaded later, binds to them; they act here
// only on a thread inside a Scope and outside a Pause (the validator's own host, at its own work, pauses).
// Counts are per thread: several threads can run under watch at once.
#pragma once

#include <cstddef>
#include <string>

namespace vorlanix::validate::watch {

struct Counts {
    std::size_t allocations = 0;      // attempts, failed ones included
    std::size_t failedAllocations = 0;
    std::size_t locks = 0;
    const char* firstLock = nullptr;  // the name of the first lock function called
};

// Whether locks and planned allocation failures can be watched in this process, and why not.
bool interposed(std::string& reason);
// Called once by the runner whose lock functions and allocator are in place.
void setInterposed();

// Watching on this thread, for the Scope's life (nested scopes are one).
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Not watching on this thread, for the Pause's life (or until end()), inside a Scope.
class Pause {
public:
    Pause();
    ~Pause();
    void end();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

private:
    bool ended_ = false;
};

// This thread's counts since its last reset.
Counts counts();
void reset();

// Makes watched allocation number `index` of this thread (0: the next) fail; negative: none.
void failAllocation(long index);

// The runner's side: whether this thread watches now, and the counting.
bool watching();
bool allocationFails();  // counts one attempt; true when it must fail
void countLock(const char* name);

}  // namespace vorlanix::validate::watch
