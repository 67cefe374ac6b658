// What the module allocates and releases, watched through the allocator itself.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/AllocationFixture.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

class AllocationTest : public ModuleAllocationTest {};

TEST_F(AllocationTest, NewEffectAllocatesObjectAndGainTable)
{
    EffectInstance effect(module());
    const auto events = allocation::events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].size, 2 * sizeof(ChannelGain));
}


using allocation::Event;

std::vector<void*> addressesOf(const std::vector<Event>& events, Event::Kind kind)
{
    std::vector<void*> addresses;
    for (const Event& event : events) {
        if (event.kind == kind && event.address != nullptr) addresses.push_back(event.address);
    }
    return addresses;
}

// The live gain table's address, as DataBlockA hands it over.
const void* tableAddress(EffectInstance& effect)
{
    effect.host().clear();
    effect.dataBlockA();
    const void* table = effect.host().messages().at(0).pointer;
    effect.host().clear();
    return table;
}

TEST_F(AllocationTest, LoadEffectReturnsNullWhenTheObjectOrItsTableCannotBeHad)
{
    allocation::failAt(0);  // the object
    EXPECT_EQ(module().loadEffect(&hosting::RecordingHost::callback, 0, 0), nullptr);
    EXPECT_EQ(allocation::events().size(), 1u);

    allocation::reset();
    allocation::failAt(1);  // the gain table
    EXPECT_EQ(module().loadEffect(&hosting::RecordingHost::callback, 0, 0), nullptr);
    const auto events = allocation::events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Event::Allocate);
    EXPECT_EQ(events[1].kind, Event::Allocate);
    EXPECT_EQ(events[1].address, nullptr);
    EXPECT_EQ(events[2].kind, Event::Release);
    EXPECT_EQ(events[2].address, events[0].address) << "the object's storage is released";

    allocation::reset();  // and the next one works
    EffectInstance effect(module());
    EXPECT_EQ(effect.name(), "Vorlanix");
}

TEST_F(AllocationTest, NeverPreparedEffectReleasesExactlyItsGainTableThenItself)
{
    auto effect = std::make_unique<EffectInstance>(module());
    void* const object = effect->raw();
    const void* const table = tableAddress(*effect);
    allocation::reset();
    effect.reset();  // UnLoadEffect
    const auto events = allocation::events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event::Release);
    EXPECT_EQ(events[0].address, table);
    EXPECT_EQ(events[1].kind, Event::Release);
    EXPECT_EQ(events[1].address, object);
}

TEST_F(AllocationTest, PreparedEffectReleasesBuffersThenTheirArrayThenTheTable)
{
    constexpr std::int32_t kChannels = 3;
    constexpr std::int32_t kLength = 16;
    auto effect = std::make_unique<EffectInstance>(module());
    effect->host().setBlockLength(kLength);
    effect->setInt(kPropertyChannels, kChannels, 1);
    void* const object = effect->raw();
    const void* const table = tableAddress(*effect);

    allocation::reset();
    effect->prepareProcessing();
    // The old set goes (buffers, then array), then the array and every buffer of the new one, in order.
    auto events = allocation::events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * (kChannels + 1)));
    for (std::size_t i = 0; i < kChannels + 1; ++i) EXPECT_EQ(events[i].kind, Event::Release) << i;
    const std::vector<void*> allocated = addressesOf(events, Event::Allocate);
    ASSERT_EQ(allocated.size(), static_cast<std::size_t>(kChannels + 1));
    EXPECT_EQ(events[kChannels + 1].size, kChannels * sizeof(double*));
    for (std::size_t c = 0; c < kChannels; ++c) {
        EXPECT_EQ(events[kChannels + 2 + c].size, kLength * sizeof(double));
        // On a cache line, where the sample loops' widest stores do not straddle two.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(events[kChannels + 2 + c].address) % 64, 0u) << c;
    }

    allocation::reset();
    effect.reset();
    events = allocation::events();
    const std::vector<void*> expected = {allocated[1], allocated[2], allocated[3], allocated[0],
                                         const_cast<void*>(table), object};
    EXPECT_EQ(addressesOf(events, Event::Release), expected);
    EXPECT_EQ(events.size(), expected.size()) << "destruction allocates nothing";
}

TEST_F(AllocationTest, EndProcessingReleasesTheBuffersThenTheirArray)
{
    EffectInstance effect(module());
    effect.host().setBlockLength(4);
    allocation::reset();
    effect.prepareProcessing();
    const std::vector<void*> allocated = addressesOf(allocation::events(), Event::Allocate);
    ASSERT_EQ(allocated.size(), 3u);
    allocation::reset();
    effect.endProcessing();
    EXPECT_EQ(addressesOf(allocation::events(), Event::Release),
              (std::vector<void*>{allocated[1], allocated[2], allocated[0]}));
    allocation::reset();
    effect.endProcessing();  // no set: nothing
    EXPECT_TRUE(allocation::events().empty());
}

// Process allocates nothing and sends nothing, in every configuration -----------------------------

TEST_F(AllocationTest, ProcessAllocatesNothingAndSendsNothing)
{
    struct Shape {
        std::int32_t channels;
        std::int32_t repetitions;
    };
    const std::int32_t encodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64,
                                      kTypeNative | kTypeInt32, kTypeNoEncodingA, kTypeNoEncodingB,
                                      kTypeInt32 | kTypeInt16 | kTypeInt8 | kTypeFloat32 | kTypeFloat64};
    const Shape shapes[] = {{1, 1}, {2, 3}, {5, 12}, {64, 1}, {1, 64}};
    const std::int32_t lengths[] = {0, 1, 7, 64, 512};
    std::size_t calls = 0;
    for (const Shape shape : shapes) {
        for (const std::int32_t length : lengths) {
            EffectInstance effect(module());
            effect.host().setBlockLength(length);
            effect.setInt(kPropertyChannels, shape.channels, 1);
            effect.setInt(kPropertyRepetitions, shape.repetitions, 1);
            effect.prepareProcessing();
            // dB gains on every other channel, so that the power function runs too.
            effect.dataBlockA();
            auto* gains = static_cast<ChannelGain*>(effect.host().messages().back().pointer);
            for (std::int32_t c = 0; c < shape.channels; c += 2) {
                gains[c].value = -6.0;
                gains[c].scale = 1;
            }
            for (const std::int32_t flags : encodings) {
                for (const std::int32_t mute : {0, 1}) {
                    SCOPED_TRACE(std::to_string(shape.channels) + "x" + std::to_string(shape.repetitions) + " length " +
                                 std::to_string(length) + " typeFlags " + std::to_string(flags) + " mute " +
                                 std::to_string(mute));
                    effect.setInt(kPropertyMute, mute, 1);
                    const auto samples = static_cast<std::size_t>(length > 0 ? length : 1);
                    const std::int32_t pins = shape.channels * shape.repetitions;
                    std::vector<std::vector<double>> in(static_cast<std::size_t>(shape.channels),
                                                        std::vector<double>(samples, 0.25));
                    std::vector<std::vector<double>> out(static_cast<std::size_t>(pins), std::vector<double>(samples));
                    std::vector<PinFormat> inputRecords;
                    std::vector<PinFormat> outputRecords;
                    for (auto& buffer : in) inputRecords.push_back(pinRecord(buffer.data(), flags, length));
                    for (auto& buffer : out) outputRecords.push_back(pinRecord(buffer.data(), kTypeNative, length));
                    std::vector<PinFormat*> inputs;
                    std::vector<PinFormat*> outputs;
                    for (auto& record : inputRecords) inputs.push_back(&record);
                    for (auto& record : outputRecords) outputs.push_back(&record);
                    if (shape.channels > 1) inputRecords[1].buffer = nullptr;  // silence, too

                    effect.host().clear();
                    allocation::reset();
                    EXPECT_EQ(effect.process(inputs.data(), outputs.data()), 1);
                    EXPECT_EQ(effect.process(inputs.data(), outputs.data()), 1);
                    EXPECT_EQ(effect.process(nullptr, outputs.data()), 1);  // a breach allocates nothing either
                    calls += 3;
                    EXPECT_EQ(allocation::allocationCount(), 0u);
                    EXPECT_EQ(allocation::releaseCount(), 0u);
                    EXPECT_TRUE(effect.host().messages().empty());
                }
            }
        }
    }
    EXPECT_GT(calls, 1000u);
}

// Work-buffer storage that cannot be had leaves no set ----------------------------------------------

TEST_F(AllocationTest, FailedWorkBufferAllocationLeavesNoSetAndNothingBehind)
{
    for (const std::int32_t channels : {1, 3, 64}) {
        for (long k = 0; k <= channels; ++k) {  // 0: the array; k: the buffer of channel k - 1
            for (const bool sticky : {false, true}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, allocation " + std::to_string(k) +
                             (sticky ? " and all after it" : "") + " fails");
                EffectInstance effect(module());
                effect.host().setBlockLength(4);
                effect.setInt(kPropertyChannels, channels, 1);  // builds a first set
                allocation::reset();
                allocation::failAt(k, sticky);
                effect.prepareProcessing();

                // The old set went; of the new one, whatever was had was released again.
                const auto events = allocation::events();
                std::vector<void*> released = addressesOf(events, Event::Release);
                ASSERT_GE(released.size(), static_cast<std::size_t>(channels + 1));
                released.erase(released.begin(), released.begin() + channels + 1);
                std::vector<void*> obtained = addressesOf(events, Event::Allocate);
                EXPECT_EQ(obtained.size(), static_cast<std::size_t>(k));
                std::sort(released.begin(), released.end());
                std::sort(obtained.begin(), obtained.end());
                EXPECT_EQ(released, obtained) << "a partly built set was kept or leaked";
                allocation::reset();

                // Process then returns 1 and writes nothing.
                std::vector<std::vector<double>> in(static_cast<std::size_t>(channels), std::vector<double>(4, 1.0));
                std::vector<std::vector<double>> out(static_cast<std::size_t>(channels), std::vector<double>(4, 7.0));
                std::vector<PinFormat> records;
                records.reserve(2 * static_cast<std::size_t>(channels));
                std::vector<PinFormat*> inputs;
                std::vector<PinFormat*> outputs;
                for (auto& buffer : in) {
                    records.push_back(pinRecord(buffer.data(), kTypeNative, 4));
                    inputs.push_back(&records.back());
                }
                for (auto& buffer : out) {
                    records.push_back(pinRecord(buffer.data(), kTypeNative, 4));
                    outputs.push_back(&records.back());
                }
                EXPECT_EQ(effect.process(inputs.data(), outputs.data()), 1);
                for (const auto& buffer : out) EXPECT_EQ(buffer, std::vector<double>(4, 7.0));

                // A later PrepareProcessing that gets its storage works again.
                effect.prepareProcessing();
                EXPECT_EQ(effect.process(inputs.data(), outputs.data()), 1);
                for (const auto& buffer : out) EXPECT_EQ(buffer, std::vector<double>(4, 1.0));
            }
        }
    }
}

}  // namespace
}  // namespace vorlanix::testing
