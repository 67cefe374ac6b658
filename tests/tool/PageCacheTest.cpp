// Dropping the cached pages of a file that a render replaces: only where none of them is still to be
// written out, so that the file is never written out just before it goes. Renders that replace a file are
// in the tool's black-box tests (ReplacedFileTest).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "CachedPages.h"
#include "tools/system/PageCache.h"

namespace vorlanix::cli {
namespace {

using tool::dropCleanPages;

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

}  // namespace
}  // namespace vorlanix::cli
