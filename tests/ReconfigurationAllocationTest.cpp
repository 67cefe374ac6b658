// A channel change whose new gain table cannot be had: the effect stays exactly as it was and tells the
// host nothing, and the next change that gets its storage works as usual. Work buffers built from inside
// another build's GetDefaultFormat: one set stays, none leaks.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/AllocationFixture.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<Call>;

class GainTableAllocationTest : public ModuleAllocationTest {
protected:

    // What a host can observe of the effect without changing it: every readable property and the
    // gain table with its address.
    struct Observed {
        std::vector<std::int32_t> integers;
        double gain = 0.0;
        Bytes table;
        const void* tableAddress = nullptr;
        bool operator==(const Observed&) const = default;
    };

    static Observed observe(EffectInstance& fx)
    {
        Observed seen;
        for (const std::int32_t id : {kPropertyBypass, kPropertyGainScale, kPropertyChannels, kPropertyCurrentChannel,
                                      kPropertyCoupling, kPropertyRepetitions, kPropertyMute}) {
            seen.integers.push_back(fx.getInt(id));
        }
        seen.gain = fx.getReal(kPropertyGainValue);
        fx.host().clear();
        fx.dataBlockA();
        seen.table = fx.host().messages().at(0).record;
        seen.tableAddress = fx.host().messages().at(0).pointer;
        fx.host().clear();
        return seen;
    }

    // One Process call over native pins of `length` samples holding 1, 2, 3, ...; the first output.
    static std::vector<double> processFirstOutput(EffectInstance& fx, std::int32_t channels, std::int32_t length)
    {
        std::vector<std::vector<double>> in(static_cast<std::size_t>(channels), std::vector<double>(8, 0.0));
        std::vector<std::vector<double>> out(static_cast<std::size_t>(channels), std::vector<double>(8, -99.0));
        std::vector<PinFormat> records;
        records.reserve(2 * in.size());
        std::vector<PinFormat*> inputs;
        std::vector<PinFormat*> outputs;
        for (std::size_t c = 0; c < in.size(); ++c) {
            for (std::size_t j = 0; j < 8; ++j) in[c][j] = static_cast<double>(j + 1);
            records.push_back(pinRecord(in[c].data(), kTypeNative, length));
            inputs.push_back(&records.back());
        }
        for (auto& samples : out) {
            records.push_back(pinRecord(samples.data(), kTypeNative, length));
            outputs.push_back(&records.back());
        }
        fx.process(inputs.data(), outputs.data());
        return out[0];
    }
};

class GainTableFailureTest : public GainTableAllocationTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(GainTableFailureTest, FailedChannelChangeLeavesEffectAsItWasAndSendsNothing)
{
    EffectInstance fx(module());
    fx.host().setBlockLength(4);
    fx.prepareProcessing();
    fx.setReal(kPropertyGainValue, 2.0, 1);
    fx.setInt(kPropertyCurrentChannel, 1, 1);
    fx.setInt(kPropertyCoupling, 2, 1);
    const Observed before = observe(fx);
    const std::vector<double> processedBefore = processFirstOutput(fx, 2, 8);
    fx.host().clear();

    allocation::reset();
    allocation::failAt(0, true);  // the new table is the change's first allocation
    fx.setInt(kPropertyChannels, GetParam(), 1);
    const auto events = allocation::events();
    allocation::reset();

    EXPECT_EQ(fx.host().calls(), Calls{});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, allocation::Event::Allocate);
    EXPECT_EQ(events[0].address, nullptr);
    EXPECT_EQ(observe(fx), before);
    // The work buffers are still the prepared set of 4 samples: a longer pin is served over 4 only.
    EXPECT_EQ(processFirstOutput(fx, 2, 8), processedBefore);
    EXPECT_EQ(processedBefore, (std::vector<double>{2.0, 4.0, 6.0, 8.0, -99.0, -99.0, -99.0, -99.0}));

    // With storage available again the same request goes through.
    fx.setInt(kPropertyChannels, GetParam(), 1);
    EXPECT_NE(observe(fx).tableAddress, before.tableAddress);
}

// A larger, a smaller (moving the current channel) and a clamped count.
INSTANTIATE_TEST_SUITE_P(Requests, GainTableFailureTest, ::testing::Values(5, 1, 100, -3));

TEST_F(GainTableAllocationTest, FailedChannelChangeIsEchoedOnlyWhenNotQuiet)
{
    EffectInstance fx(module());
    allocation::failAt(0, true);
    std::int32_t requested = 6;
    fx.setProperty(kPropertyChannels, &requested, 0);
    allocation::reset();
    EXPECT_EQ(fx.host().calls(), (Calls{{M::ReportPropertyValue, kPropertyChannels, &requested}}));
    EXPECT_EQ(fx.getInt(kPropertyChannels), 2);
}

// A preparation or a channel change that the host makes from inside the GetDefaultFormat of another one
// builds the one set that stays: of the blocks the module obtained during the outer call, exactly the gain
// table (for a channel change) and one complete set are still held, and unloading releases everything.
struct NestedBuild {
    const char* name;
    bool outerChangesChannels;
    bool nestedChangesChannels;
};

class NestedBuildAllocationTest : public ModuleAllocationTest, public ::testing::WithParamInterface<NestedBuild> {};

std::size_t stillHeld(const std::vector<allocation::Event>& events)
{
    std::multiset<void*> held;
    for (const auto& event : events) {
        if (event.kind == allocation::Event::Allocate && event.address != nullptr) held.insert(event.address);
        if (event.kind == allocation::Event::Release) {
            const auto found = held.find(event.address);
            if (found != held.end()) held.erase(found);
        }
    }
    return held.size();
}

TEST_P(NestedBuildAllocationTest, KeepsOneSetAndLeavesNothingAfterUnloading)
{
    const NestedBuild& build = GetParam();
    {
        EffectInstance fx(module());
        fx.host().setBlockLength(8);
        fx.setInt(kPropertyChannels, 8, 1);
        fx.prepareProcessing();
        allocation::reset();
        fx.host().onCode(M::GetDefaultFormat, [&](ZQEffect*, const Message&) {
            fx.host().onCode(M::GetDefaultFormat, nullptr);
            if (build.nestedChangesChannels) {
                fx.setInt(kPropertyChannels, 5, 1);
            } else {
                fx.prepareProcessing();
            }
        });
        if (build.outerChangesChannels) {
            fx.setInt(kPropertyChannels, 3, 1);
        } else {
            fx.prepareProcessing();
        }
        const std::int32_t channels = fx.getInt(kPropertyChannels);
        EXPECT_EQ(channels, build.nestedChangesChannels ? 5 : (build.outerChangesChannels ? 3 : 8));
        const std::size_t tables = (build.outerChangesChannels || build.nestedChangesChannels) ? 1 : 0;
        EXPECT_EQ(stillHeld(allocation::events()), tables + 1 + static_cast<std::size_t>(channels))
            << "the table, the array and one buffer per channel";
    }
    EXPECT_EQ(stillHeld(allocation::events()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, NestedBuildAllocationTest,
                         ::testing::Values(NestedBuild{"PrepareInPrepare", false, false},
                                           NestedBuild{"PrepareInChannelChange", true, false},
                                           NestedBuild{"ChannelChangeInPrepare", false, true},
                                           NestedBuild{"ChannelChangeInChannelChange", true, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace vorlanix::testing
