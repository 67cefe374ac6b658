// The cached pages of a file, as cachestat(2) counts them, and a fixture holding a file on the disk whose
// pages are counted: for the page-cache tests of the tool's part and of whole renders.
#pragma once

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {

struct Pages {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};

// The file's pages as cachestat(2) counts them; nothing where the kernel has no such call.
inline std::optional<Pages> pagesOf(int descriptor)
{
    const std::uint64_t range[2] = {0, 0};
    Pages pages{};
    if (::syscall(451, descriptor, range, &pages, 0U) != 0) return std::nullopt;
    return pages;
}

class PageCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct statfs system {};
        ASSERT_EQ(::statfs(scratch_.path().c_str(), &system), 0);
        // Memory-backed files have no disk to drop their pages to.
        if (system.f_type == 0x01021994 /* tmpfs */ || system.f_type == 0x858458f6 /* ramfs */) {
            GTEST_SKIP() << "the scratch directory is in memory";
        }
        descriptor_ = ::open((scratch_ / "replaced.wav").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor_, 0);
        if (!pagesOf(descriptor_)) GTEST_SKIP() << "this kernel has no cachestat";
    }
    void TearDown() override
    {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    void write(std::size_t bytes)
    {
        const std::vector<char> data(bytes, '\x5a');
        ASSERT_EQ(::pwrite(descriptor_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    }

    ScratchDirectory scratch_;
    int descriptor_ = -1;
};

}  // namespace vorlanix::cli
