// The module's exports and the gain effect object, through the loaded module.
#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hosting/RecordingHost.h"
#include "effect/Decibels.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 16 bytes of a gain entry as the host receives them, reserved bytes zero (no stale memory reaches the host).
Bytes entryBytes(double value, std::int32_t scale)
{
    // The value takes bytes 0 to 7 and the scale bytes 8 to 11. Bytes 12 to 15 keep the zeros set
    // here, so comparing a whole entry also checks its reserved bytes.
    Bytes bytes(16, 0);
    std::memcpy(bytes.data(), &value, sizeof value);
    std::memcpy(bytes.data() + 8, &scale, sizeof scale);
    return bytes;
}

// Joins the parts in order, so with 16-byte entries the one for channel c starts at byte 16 * c,
// as in the gain table.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The real 1.0 has the bits 0x3FF0000000000000, stored low byte first, so F0 3F come last of the
// eight. The scale 0 after it marks a linear factor.
const Bytes kUnityLinear = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0};

// A callback for effects created outside a RecordingHost: counts whatever arrives.
int strayMessages = 0;
// The counter is shared by the whole test program, so a test that reads it has to reset it first.
std::int32_t VORLANIX_C_CALL countingCallback(ZQEffect*, std::int32_t, std::int32_t, void*)
{
    ++strayMessages;
    return 0;
}

// ZQRAVKDefProps -----------------------------------------------------------------------------------

struct DefaultsResult {
    // Each array is larger than what the call should write, so the surplus shows a write that runs
    // too far.
    std::array<std::uint8_t, 16> name;
    std::array<std::int32_t, 3> integers;  // the middle one is the argument
    std::array<std::uint8_t, 64> record;
};

// Fills everything with 0xFF bytes, which read as -1 in the integers, before the call. Whatever
// differs afterwards was written by the module, and the tests compare whole arrays to find both
// missing and extra writes.
DefaultsResult callDefaults(bool withRecord)
{
    DefaultsResult result;
    result.name.fill(0xFF);
    result.integers = {-1, -1, -1};
    result.record.fill(0xFF);
    // Only the middle integer is passed. Its neighbours would lose their -1 if the module wrote
    // before it or wrote more than four bytes.
    module().defaults(reinterpret_cast<char*>(result.name.data()), &result.integers[1],
                      withRecord ? result.record.data() : nullptr);
    return result;
}

// Eight letters and four zeros make twelve written bytes; the last four must still hold the fill.
const std::array<std::uint8_t, 16> kNameField = {'V', 'o', 'r', 'l', 'a', 'n', 'i', 'x', 0, 0, 0, 0,
                                                 0xFF, 0xFF, 0xFF, 0xFF};

TEST(ModuleDefaults, WritesNameIntegerAndThreeFieldsOfTheRecord)
{
    const DefaultsResult result = callDefaults(true);
    EXPECT_EQ(result.name, kNameField);
    EXPECT_EQ(result.integers, (std::array<std::int32_t, 3>{-1, 75, -1}));
    std::array<std::uint8_t, 64> expected;
    expected.fill(0xFF);
    // Two 32-bit integers of value 2, low byte first.
    const std::uint8_t written[] = {2, 0, 0, 0, 2, 0, 0, 0};
    std::memcpy(expected.data(), written, sizeof written);  // bytes 0 to 7; 8 to 15 untouched
    const std::uint8_t one[] = {1, 0, 0, 0};
    std::memcpy(expected.data() + 16, one, sizeof one);  // bytes 16 to 19; 20 on untouched
    EXPECT_EQ(result.record, expected);
}

TEST(ModuleDefaults, NullRecordWritesOnlyNameAndInteger)
{
    // The record stays out of the module's reach here, so the call has to cope with the null and
    // still deliver the name and the integer.
    const DefaultsResult result = callDefaults(false);
    EXPECT_EQ(result.name, kNameField);
    EXPECT_EQ(result.integers, (std::array<std::int32_t, 3>{-1, 75, -1}));
    std::array<std::uint8_t, 64> untouched;
    untouched.fill(0xFF);
    EXPECT_EQ(result.record, untouched);
}

// Takes the defaults three times and compares the later results with the first, so state kept by a
// live or finished effect would show as a difference.
TEST(ModuleDefaults, SameResultsBeforeDuringAndAfterAnEffectAndNoMessage)
{
    const DefaultsResult before = callDefaults(true);
    {
        EffectInstance effect(module());
        // Seven differs from the two channels of a new effect, so defaults taken from a live
        // effect's settings could not pass unnoticed as the usual ones.
        effect.setInt(kPropertyChannels, 7, 1);
        // Drops whatever the setup sent, so the empty list checked below speaks only for the
        // defaults call.
        effect.host().clear();
        const DefaultsResult during = callDefaults(true);
        EXPECT_EQ(during.name, before.name);
        EXPECT_EQ(during.integers, before.integers);
        EXPECT_EQ(during.record, before.record);
        EXPECT_TRUE(effect.host().messages().empty());
    }
    const DefaultsResult after = callDefaults(true);
    EXPECT_EQ(after.record, before.record);
    EXPECT_EQ(after.name, before.name);
}

// LoadEffect and UnLoadEffect ----------------------------------------------------------------------

TEST(ModuleLifecycle, LoadReturnsDistinctEffectsAndSendsNothing)
{
    strayMessages = 0;
    // Both effects are alive at once, so their addresses cannot match through reuse of freed
    // memory.
    ZQEffect* first = module().loadEffect(&countingCallback, 1, 2);
    ZQEffect* second = module().loadEffect(&countingCallback, 3, 4);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(module().unloadEffect(first), 1);
    EXPECT_EQ(module().unloadEffect(second), 1);
    // Checked after both unloads, so it covers messages sent while loading and while unloading.
    EXPECT_EQ(strayMessages, 0);
}

// Null gives the same result, 1, as unloading a real effect.
TEST(ModuleLifecycle, UnLoadOfNullReturnsOne) { EXPECT_EQ(module().unloadEffect(nullptr), 1); }

// Changes each setting of one effect away from its default, then checks that the other still has
// the defaults, its own table and its own host.
TEST(ModuleLifecycle, TwoEffectsAreIndependent)
{
    EffectInstance first(module());
    EffectInstance second(module());
    first.setInt(kPropertyChannels, 5, 1);
    first.setInt(kPropertyBypass, 1, 1);
    first.setInt(kPropertyMute, 3, 1);
    // The gain value and scale go to the current channel, so the channel is selected before they
    // are set.
    first.setInt(kPropertyCurrentChannel, 1, 1);
    first.setReal(kPropertyGainValue, -12.0, 1);
    first.setInt(kPropertyGainScale, 1, 1);
    // Nothing has been asked of the second effect yet, so a message here could only stem from the
    // calls on the first.
    EXPECT_TRUE(second.host().messages().empty()) << "messages of one effect reached the other's host";

    EXPECT_EQ(second.getInt(kPropertyChannels), 2);
    EXPECT_EQ(second.getInt(kPropertyBypass), 0);
    EXPECT_EQ(second.getInt(kPropertyMute), 0);
    EXPECT_EQ(second.getInt(kPropertyCurrentChannel), 0);
    second.dataBlockA();
    ASSERT_EQ(second.host().messages().size(), 1u);
    EXPECT_EQ(second.host().messages()[0].record, concat({kUnityLinear, kUnityLinear}));

    first.dataBlockA();
    // Both effects still exist, so different addresses mean separate tables.
    EXPECT_NE(first.host().messages().back().pointer, second.host().messages().back().pointer);
    // Five channels of 16 bytes each make 80.
    EXPECT_EQ(first.host().messages().back().value, 80);
    for (const Message& message : first.host().messages()) EXPECT_EQ(message.effect, first.raw());
    for (const Message& message : second.host().messages()) EXPECT_EQ(message.effect, second.raw());
}

// One fresh effect of the loaded module.
class GainObjectTest : public EffectTest {};

// GetName --------------------------------------------------------------------------------------------

TEST_F(GainObjectTest, GetNameWritesExactlyTwelveBytes)
{
    // One fill value is not enough: over 0x00 the four closing zeros would look right even if
    // never written, while the other fills expose that.
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x5A}, std::uint8_t{0xFF}}) {
        std::array<std::uint8_t, 32> text;
        text.fill(fill);
        fx().getName(reinterpret_cast<char*>(text.data()));
        std::array<std::uint8_t, 32> expected;
        expected.fill(fill);
        // The length is explicit because the literal contains zeros: 8 letters and 4 zeros. Bytes
        // 12 to 31 keep the fill.
        std::memcpy(expected.data(), "Vorlanix\0\0\0\0", 12);
        EXPECT_EQ(text, expected);
    }
    fx().getName(nullptr);  // a null address makes the call do nothing
    EXPECT_TRUE(host().messages().empty());
}

// Defaults of a new effect --------------------------------------------------------------------------

TEST_F(GainObjectTest, NewEffectReportsItsDefaults)
{
    struct Row {
        std::int32_t id;
        std::int32_t value;
    };
    for (const Row row : {Row{kPropertyChannels, 2}, Row{kPropertyRepetitions, 1}, Row{kPropertyCurrentChannel, 0},
                          Row{kPropertyBypass, 0}, Row{kPropertyCoupling, 0}, Row{kPropertyMute, 0},
                          Row{kPropertyGainScale, 0}}) {
        // No row expects -99, so a call that returns 1 without storing a value fails.
        std::int32_t value = -99;
        EXPECT_EQ(fx().getProperty(row.id, &value), 1) << "id " << row.id;
        EXPECT_EQ(value, row.value) << "id " << row.id;
    }
    EXPECT_EQ(fx().getReal(kPropertyGainValue), 1.0);
    // A new effect has two channels, so this moves to the second one, whose gain must have the
    // same defaults as the first.
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), 1);
    EXPECT_EQ(fx().getReal(kPropertyGainValue), 1.0);
    EXPECT_EQ(fx().getInt(kPropertyGainScale), 0);
}

// The gain table byte block --------------------------------------------------------------------------

TEST_F(GainObjectTest, DataBlocksHandOverTheLiveTableWithItsExactBytes)
{
    fx().dataBlockA();
    fx().dataBlockB();
    fx().dataBlockA();
    const auto& messages = host().messages();
    ASSERT_EQ(messages.size(), 3u);
    // All three calls are expected to pass this one address, whichever of the two messages carries
    // it.
    const void* table = messages[0].pointer;
    ASSERT_NE(table, nullptr);
    // Two channels of 16 bytes each give the 32.
    const std::vector<Call> expected = {
        {M::TableBlockA, 32, table}, {M::TableBlockB, 32, table}, {M::TableBlockA, 32, table}};
    EXPECT_EQ(host().calls(), expected);
    for (const Message& message : messages) {
        EXPECT_EQ(message.record, concat({kUnityLinear, kUnityLinear}));
    }
}

TEST_F(GainObjectTest, DataBlockShowsTheCurrentGains)
{
    // Channel 0 is current in a new effect, so 0.5 lands there and keeps the default scale 0. The
    // -6.0 and scale 1 follow the switch to channel 1.
    fx().setReal(kPropertyGainValue, 0.5, 1);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setReal(kPropertyGainValue, -6.0, 1);
    fx().setInt(kPropertyGainScale, 1, 1);
    host().clear();
    fx().dataBlockB();
    ASSERT_EQ(host().messages().size(), 1u);
    EXPECT_EQ(host().messages()[0].record, concat({entryBytes(0.5, 0), entryBytes(-6.0, 1)}));
}

TEST_F(GainObjectTest, DataBlockAfterGrowingHoldsOldGainsThenUnityEntries)
{
    fx().setReal(kPropertyGainValue, 0.5, 1);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setReal(kPropertyGainValue, -6.0, 1);
    fx().setInt(kPropertyGainScale, 1, 1);
    fx().dataBlockA();
    // Kept for comparison only. It must not be read through once the channel count has changed.
    const void* oldTable = host().messages().back().pointer;
    fx().setInt(kPropertyChannels, 5, 1);
    host().clear();
    fx().dataBlockB();
    ASSERT_EQ(host().messages().size(), 1u);
    const Message& message = host().messages()[0];
    EXPECT_EQ(message.message(), M::TableBlockB);
    EXPECT_EQ(message.value, 80);
    // Growing from 2 to 5 channels moves the table, so a host has to take the address from a new
    // data block afterwards.
    EXPECT_NE(message.pointer, oldTable);
    EXPECT_EQ(message.record, concat({entryBytes(0.5, 0), entryBytes(-6.0, 1), kUnityLinear, kUnityLinear,
                                      kUnityLinear}));
}

TEST_F(GainObjectTest, WhatTheHostWritesIntoTheBlockBecomesTheGains)
{
    // During TableBlockA the host makes channel 1 a -20 dB entry and channel 0 a factor of 3.
    host().onMessage = [](const Message& message) {
        if (message.message() != M::TableBlockA) return;
        auto* table = static_cast<ChannelGain*>(message.pointer);
        // Channel 0 keeps its scale of 0, so 3.0 acts as a linear factor.
        table[0].value = 3.0;
        table[1].value = -20.0;
        table[1].scale = 1;
    };
    fx().dataBlockA();
    host().onMessage = nullptr;

    // No property was set in between: the getters read the same table the host has just written
    // into.
    EXPECT_EQ(fx().getReal(kPropertyGainValue), 3.0);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    EXPECT_EQ(fx().getReal(kPropertyGainValue), -20.0);
    EXPECT_EQ(fx().getInt(kPropertyGainScale), 1);

    // Processing uses the written entries.
    host().setBlockLength(2);
    // Comes after the block length is set, because the work buffers follow the host's format.
    fx().prepareProcessing();
    double in0[2] = {1.0, -2.0};
    double in1[2] = {1.0, 4.0};
    double out0[2] = {};
    double out1[2] = {};
    PinFormat inputs[2] = {pinRecord(in0, kTypeNative, 2), pinRecord(in1, kTypeNative, 2)};
    PinFormat outputs[2] = {pinRecord(out0, kTypeNative, 2), pinRecord(out1, kTypeNative, 2)};
    // One input and one output per channel, as a new effect has a single repetition.
    PinFormat* inputList[2] = {&inputs[0], &inputs[1]};
    PinFormat* outputList[2] = {&outputs[0], &outputs[1]};
    EXPECT_EQ(fx().process(inputList, outputList), 1);
    // 10^(-20/20) is 0.1. The comparisons below are exact, so the module's factor has to be the
    // very double nearest to 0.1.
    const double tenth = 0.1;  // -20 dB
    EXPECT_EQ(out0[0], 3.0);
    EXPECT_EQ(out0[1], -6.0);
    EXPECT_EQ(out1[0], tenth * 1.0);
    EXPECT_EQ(out1[1], tenth * 4.0);

    // And the next block hands over the same table, holding what the host wrote.
    host().clear();
    fx().dataBlockB();
    EXPECT_EQ(host().messages()[0].record, concat({entryBytes(3.0, 0), entryBytes(-20.0, 1)}));
}

TEST_F(GainObjectTest, ADecibelEntryTheHostRewritesBetweenBlocksActsFromTheNextBlock)
{
    // The host keeps the table's address from TableBlockA and writes entries between blocks: the same
    // value, another one, NaN, and the same bits as a linear factor.
    ChannelGain* table = nullptr;
    // The handler refers to a local variable, so it is removed again as soon as the address has
    // been caught.
    host().onMessage = [&table](const Message& message) {
        if (message.message() == M::TableBlockA) table = static_cast<ChannelGain*>(message.pointer);
    };
    fx().dataBlockA();
    host().onMessage = nullptr;
    ASSERT_NE(table, nullptr);
    host().setBlockLength(1);
    fx().prepareProcessing();
    double in[2] = {2.0, 2.0};
    double out[2] = {};
    // The two channels use neighbouring elements of one array, each as a block of a single sample.
    PinFormat inputs[2] = {pinRecord(&in[0], kTypeNative, 1), pinRecord(&in[1], kTypeNative, 1)};
    PinFormat outputs[2] = {pinRecord(&out[0], kTypeNative, 1), pinRecord(&out[1], kTypeNative, 1)};
    PinFormat* inputList[2] = {&inputs[0], &inputs[1]};
    PinFormat* outputList[2] = {&outputs[0], &outputs[1]};

    struct Row {
        double value;
        std::int32_t scale;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The order matters, as each row meets the state left by the one before: -6 repeated, 0.0 then
    // -0.0, which compare equal but differ in bits, a NaN, which equals nothing, and -12 changing
    // only its scale. That last step turns the output from about 0.5 into -24.
    for (const Row row : {Row{-6.0, 1}, Row{-6.0, 1}, Row{-12.0, 1}, Row{0.0, 1}, Row{-0.0, 1}, Row{nan, 1},
                          Row{-12.0, 1}, Row{-12.0, 0}, Row{40.0, 1}}) {
        // Writes straight through the kept address without any call to the effect, so process
        // itself has to notice the change. The address stays good because the channel count does
        // not change.
        table[0] = {row.value, row.scale, {}};
        ASSERT_EQ(fx().process(inputList, outputList), 1);
        // For example 40 dB is a factor of 100, so the input 2.0 gives 200.
        const double gain = row.scale == 1 ? decibelsToGain(row.value) : row.value;
        // A NaN is unequal even to itself, so this case needs its own check.
        if (std::isnan(gain)) {
            EXPECT_TRUE(std::isnan(out[0])) << row.value;
        } else {
            EXPECT_EQ(out[0], gain * 2.0) << row.value << " scale " << row.scale;
        }
        EXPECT_EQ(out[1], 2.0);  // channel 1 keeps its unity entry
    }
}

// SetBlockSize and SetSampleRate ---------------------------------------------------------------------

TEST_F(GainObjectTest, SetBlockSizeAndSetSampleRateActOnlyOnFlagOne)
{
    struct Row {
        int slot;  // SetSampleRate or SetBlockSize
        std::int32_t value;
        std::int32_t flag;
        std::vector<Call> messages;
    };
    // The pin type property is what gets announced, with no pointer attached.
    const std::vector<Call> changed = {{M::PropertyChanged, kPropertyPinType, nullptr}};
    // Only a flag of exactly 1 acts, so 2 and -1 count as no. The size itself is not checked: 0
    // and -5 are announced like 512. The sample rate sends nothing whatever its flag.
    const std::vector<Row> rows = {
        {kSlotSetBlockSize, 512, 1, changed},  // unchanged size: still announced
        {kSlotSetBlockSize, 512, 1, changed},  // every call
        {kSlotSetBlockSize, 0, 1, changed},
        {kSlotSetBlockSize, -5, 1, changed},
        {kSlotSetBlockSize, 256, 0, {}},
        {kSlotSetBlockSize, 256, 2, {}},
        {kSlotSetBlockSize, 256, -1, {}},
        {kSlotSetSampleRate, 44100, 1, {}},
        {kSlotSetSampleRate, 0, 1, {}},
        {kSlotSetSampleRate, -1, 1, {}},
        {kSlotSetSampleRate, 96000, 0, {}},
        {kSlotSetSampleRate, 96000, 2, {}},
    };
    for (const Row& row : rows) {
        // Each row must see only the messages of its own call.
        host().clear();
        // Calling by slot number lets one table of rows drive both methods.
        fx().call<void>(row.slot, row.value, row.flag);
        EXPECT_EQ(host().calls(), row.messages) << "slot " << row.slot << " value " << row.value << " flag "
                                                << row.flag;
    }

    // Neither value reaches processing: the work buffers follow the host's default format, not the block
    // size, and a native block passes through unchanged at unity gain.
    fx().setBlockSize(2, 1);
    fx().setSampleRate(1, 1);
    host().setBlockLength(6);
    fx().prepareProcessing();
    double in[6] = {1, 2, 3, 4, 5, 6};
    double out[6] = {};
    // Channel 1 has null buffers on both sides, which must not keep channel 0 from being
    // processed.
    PinFormat inputs[2] = {pinRecord(in, kTypeNative, 6), pinRecord(nullptr, kTypeNative, 6)};
    PinFormat outputs[2] = {pinRecord(out, kTypeNative, 6), pinRecord(nullptr, kTypeNative, 6)};
    PinFormat* inputList[2] = {&inputs[0], &inputs[1]};
    PinFormat* outputList[2] = {&outputs[0], &outputs[1]};
    fx().process(inputList, outputList);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(out[j], in[j]) << j;
}

}  // namespace
}  // namespace vorlanix::testing
