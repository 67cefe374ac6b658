/*
 * Counts the CPUs in the calling thread's affinity mask, with the hardware count as fallback.
 */
#include "tools/system/Processors.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vorlanix::tool {

unsigned processorsAvailable()
{
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Fails with EINVAL where the kernel's mask outgrows cpu_set_t (1024 CPUs); the count below
    // then serves.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned machine = std::thread::hardware_concurrency();
    // hardware_concurrency may give 0 for unknown.
    return machine > 0 ? machine : 1;
}

}  // namespace vorlanix::tool
