/*
 * Keeps, for each thread, whether it is being watched and what has been counted on it. Scope and
 * Pause move two depth counters, watching() reads both, and allocationFails() and countLock() do
 * the counting. Those two do not ask watching() themselves, so their caller has to. reset() clears
 * the counts and also any planned failure, so a plan is set after it, not before.
 */
#include "validate/Watch.h"

#include <atomic>
#include <cstdint>

namespace vorlanix::validate::watch {

namespace {

// Plain thread-local storage of the program: reached without allocation, also from inside malloc and
// from a signal handler.
struct ThreadState {
    int scopes;
    int pauses;
    long failIndex;
    Counts counts;
};
thread_local ThreadState state = {0, 0, -1, {}};
std::atomic<bool> interposerInstalled{false};

}  // namespace

bool interposed(std::string& reason)
{
    if (interposerInstalled.load()) return true;
#if defined(_WIN32)
    reason = "a Windows module takes its locks and its allocator from system DLLs (or links them in), in front of "
             "which this runner puts nothing";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    reason = "this runner is built with a sanitizer, which owns the allocator and the lock functions: "
             "a build without sanitizers runs this check";
#else
    reason = "locks and failing allocations are watched only in a runner process (not with --in-process)";
#endif
    return false;
}

void setInterposed() { interposerInstalled.store(true); }

Scope::Scope() { ++state.scopes; }
Scope::~Scope() { --state.scopes; }
Pause::Pause() { ++state.pauses; }
Pause::~Pause() { end(); }

void Pause::end()
{
    // The destructor calls end() as well: the flag keeps an early end() from lowering the depth
    // twice.
    if (!ended_) --state.pauses;
    ended_ = true;
}

Counts counts() { return state.counts; }

void reset()
{
    state.counts = Counts{};
    state.failIndex = -1;
}

void failAllocation(long index) { state.failIndex = index; }

bool watching() { return state.scopes > 0 && state.pauses == 0; }

bool allocationFails()
{
    // Numbered from the last reset: with failIndex 2 the third attempt fails, and the fourth
    // succeeds again.
    const long index = static_cast<long>(state.counts.allocations++);
    const bool fails = state.failIndex >= 0 && index == state.failIndex;
    if (fails) ++state.counts.failedAllocations;
    return fails;
}

void countLock(const char* name)
{
    // Keeps the pointer, not the text: the name must outlive the counts.
    if (state.counts.locks++ == 0) state.counts.firstLock = name;
}

}  // namespace vorlanix::validate::watch
