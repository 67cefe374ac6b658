// Watches what a JACK process callback does, from the outside: the test program interposes libjack's
// jack_set_process_callback and wraps the callback that the next registrations name, so that while the
// callback runs, every allocation (tests/support/AllocationHook), every mutex taken (pthread_mutex_lock,
// interposed too) and every system call (the kernel's syscall user dispatch, on x86-64 Linux) is counted.
#pragma once

#include <cstddef>
#include <vector>

namespace vorlanix::livetest::realtime {

// Callbacks registered while `on` are wrapped.
void watchRegistrations(bool on);

struct Report {
    std::size_t callbacks = 0;    // runs of a watched callback
    std::size_t allocations = 0;  // allocations and releases inside them
    std::size_t locks = 0;        // mutexes locked inside them
    bool systemCallsWatched = false;  // the kernel offers syscall user dispatch
    std::vector<long> systemCalls;    // numbers of the system calls made inside them (the first few)
};
Report report();

}  // namespace vorlanix::livetest::realtime
