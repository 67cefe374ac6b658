// The file that a render replaces: its cached pages are dropped only where none of them is still to be
// written out, so that the file is never written out just before it goes.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <vector>

#include "CachedPages.h"
#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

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
