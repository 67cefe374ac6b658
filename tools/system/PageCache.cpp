#include "tools/system/PageCache.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vorlanix::tool {

namespace {

// cachestat(2), in the kernel since 6.5, with the same number on every architecture; the C library may not
// name it yet.
constexpr long kCacheStat = 451;

struct CacheStatRange {
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end of the file
};

struct CacheStat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recentlyEvicted;
};
static_assert(sizeof(CacheStatRange) == 16 && sizeof(CacheStat) == 40, "the kernel's records");

}  // namespace

bool dropCleanPages(int descriptor) noexcept
{
    CacheStatRange range{0, 0};
    CacheStat stat{};
    if (::syscall(kCacheStat, descriptor, &range, &stat, 0U) != 0) return false;
    if (stat.dirty != 0 || stat.writeback != 0) return false;
    if (stat.cached == 0) return true;
    return ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

}  // namespace vorlanix::tool
