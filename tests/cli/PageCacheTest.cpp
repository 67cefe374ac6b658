// Dropping the cached pages of a file that a render replaces: only where none of them is still to be
// written out, so that the file is never written out just before it goes.
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "CliSupport.h"
#include "tools/system/PageCache.h"

namespace vorlanix::cli {
namespace {

using tool::dropCleanPages;

struct Pages {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};

// The file's pages as cachestat(2) counts them; nothing where the kernel has no such call.
std::optional<Pages> pagesOf(int descriptor)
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

TEST_F(PageCacheTest, DropsThePagesOfAFileWhollyOnTheDisk)
{
    write(std::size_t{4} << 20);
    ASSERT_EQ(::fsync(descriptor_), 0);
    const Pages before = *pagesOf(descriptor_);
    ASSERT_GT(before.cached, 0U);
    ASSERT_EQ(before.dirty, 0U);

    EXPECT_TRUE(dropCleanPages(descriptor_));
    EXPECT_LT(pagesOf(descriptor_)->cached, before.cached);
}

TEST_F(PageCacheTest, LeavesAFileWithUnwrittenPagesAsItIs)
{
    write(std::size_t{4} << 20);
    const Pages before = *pagesOf(descriptor_);
    ASSERT_GT(before.dirty, 0U);

    // (The system writes out a file this fresh only when much of its memory waits to be written.)
    EXPECT_FALSE(dropCleanPages(descriptor_));
    const Pages after = *pagesOf(descriptor_);
    // No writing-out was started, and every page is still there.
    EXPECT_EQ(after.writeback, 0U);
    EXPECT_EQ(after.dirty, before.dirty);
    EXPECT_EQ(after.cached, before.cached);
}

TEST_F(PageCacheTest, AnEmptyFileHasNothingToDrop)
{
    EXPECT_TRUE(dropCleanPages(descriptor_));
}

// Through the tool: the file that a render replaces, held open here so that its pages can still be
// counted once the rename has taken its name. It is on the disk and cached when the render starts.
class ReplacedFileTest : public PageCacheTest {
protected:
    void SetUp() override
    {
        PageCacheTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<short> samples(2 * 48000 * 4);
        for (std::size_t j = 0; j < samples.size(); ++j) samples[j] = static_cast<short>(j % 2000 - 1000);
        writeAudio(scratch_ / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, samples);
        write(samples.size() * sizeof(short));
        ASSERT_EQ(::fsync(descriptor_), 0);
        ASSERT_GT(pagesOf(descriptor_)->cached, 0U);
    }

    RunResult render()
    {
        return runTool({"render", scratch_ / "in.wav", "-o", scratch_ / "replaced.wav", "--gain", "all=-6dB"});
    }
};

TEST_F(ReplacedFileTest, ARenderDropsThePagesOfTheFileItReplaces)
{
    const auto result = render();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pagesOf(descriptor_)->cached, 0U);
    EXPECT_EQ(readAudio<short>(scratch_ / "replaced.wav").samples.size(), 2U * 48000 * 4);
}

TEST_F(ReplacedFileTest, AFileThatKeepsAnotherNameKeepsItsPages)
{
    ASSERT_EQ(::link((scratch_ / "replaced.wav").c_str(), (scratch_ / "other name.wav").c_str()), 0);
    const std::uint64_t cached = pagesOf(descriptor_)->cached;

    const auto result = render();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pagesOf(descriptor_)->cached, cached);
}

TEST_F(ReplacedFileTest, AFileWithUnwrittenPagesKeepsThemAndIsNotWrittenOut)
{
    write(std::size_t{4} << 20);  // dirty again
    const Pages before = *pagesOf(descriptor_);
    ASSERT_GT(before.dirty, 0U);

    const auto result = render();
    ASSERT_EQ(result.status, 0) << result.err;
    const Pages after = *pagesOf(descriptor_);
    EXPECT_EQ(after.cached, before.cached);
    EXPECT_EQ(after.dirty + after.writeback, before.dirty);
    EXPECT_EQ(after.writeback, 0U);
}

}  // namespace
}  // namespace vorlanix::cli
