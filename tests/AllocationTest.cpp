// What the module allocates and releases, watched through the allocator itself.
#include "tests/AllocationHook.h"
#include "tests/TestSupport.h"

namespace vorlanix::testing {
namespace {

class AllocationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module();  // loads it
        ASSERT_TRUE(allocation::watchModule("vorlanix.so")) << "module not mapped";
    }
    void SetUp() override { allocation::reset(); }
    void TearDown() override { allocation::reset(); }
};

TEST_F(AllocationTest, NewEffectAllocatesObjectAndGainTable)
{
    Effect effect(module());
    const auto events = allocation::events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].size, 2 * sizeof(ChannelGain));
}

}  // namespace
}  // namespace vorlanix::testing
