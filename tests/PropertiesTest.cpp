// Reading and writing properties as a host does: the notices and the echo of every SetProperty, the
// value every GetProperty writes, and the one-decibel step of StepValue.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "host/PropertyDescriptor.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<Call>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Bytes intValue(std::int32_t value) { return bytesOf(value); }
Bytes realValue(double value) { return bytesOf(value); }
Bytes formatValue(std::int32_t typeFlags)
{
    PinFormat format = pinRecord(nullptr, typeFlags, 32);
    std::memset(format.unused1, 0x6B, sizeof format.unused1);
    return bytesOf(format);
}

// Leaves nonzero bytes on the stack below the caller, where the effect's records will lie, so that a
// byte the effect leaves unwritten shows.
[[gnu::noinline]] void dirtyStack()
{
    volatile std::uint8_t junk[16384];
    for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}

// Stands for the caller's own value address in a table of expected calls.
const void* const kCallerValue = reinterpret_cast<const void*>(std::uintptr_t{0x10});

void announce(Calls& calls, std::int32_t inputs, std::int32_t outputs)
{
    calls.push_back({M::SetInputCount, inputs, nullptr});
    for (std::int32_t i = 0; i < inputs; ++i) calls.push_back({M::SetInputFormat, i, kAnyPointer});
    calls.push_back({M::SetOutputCount, outputs, nullptr});
    for (std::int32_t k = 0; k < outputs; ++k) calls.push_back({M::SetOutputFormat, k, kAnyPointer});
}

Calls channelChange(std::int32_t channels)
{
    Calls calls{{M::GetDefaultFormat, 0, kAnyPointer}};
    announce(calls, channels, channels);
    calls.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    return calls;
}

Calls repetitionChange(std::int32_t repetitions)
{
    Calls calls{{M::GetDefaultFormat, 0, kAnyPointer}};
    announce(calls, 2, 2 * repetitions);
    calls.push_back({M::PropertyChanged, kPropertyRepetitions, nullptr});
    return calls;
}

Calls pinUpdate()
{
    return {{M::BeginPinUpdate, 0, nullptr},       {M::SetInputFormat, 0, kCallerValue},
            {M::SetInputFormat, 1, kCallerValue},  {M::SetOutputFormat, 0, kCallerValue},
            {M::SetOutputFormat, 1, kCallerValue}, {M::EndPinUpdate, 0, nullptr},
            {M::PropertyChanged, kPropertyPinType, nullptr}};
}

Calls changed(std::initializer_list<std::int32_t> ids)
{
    Calls calls;
    for (const std::int32_t id : ids) calls.push_back({M::PropertyChanged, id, nullptr});
    return calls;
}

Calls couplingNotices()
{
    return {{M::PropertyChanged, kPropertyCoupling, nullptr},
            {M::PropertyChanged, kPropertyCurrentChannel, nullptr},
            {M::UpdatePropertyState, 2, kAnyPointer}};
}

// Property cases that need no table of their own.
class PropertyAccessTest : public EffectTest {};

// --- SetProperty ------------------------------------------------------------------------------------

// One row of the SetProperty table, applied to a new effect (2 channels, 1 repetition, current channel
// 0, gains 1.0 linear, switches 0).
struct SetCase {
    const char* name;
    std::int32_t id;
    Bytes value;
    Calls notices;  // everything before the echo
    bool echoed;    // unless quiet
    Bytes stored;   // what GetProperty reads afterwards; empty: not read back
};

// Each row runs with quiet 0 (echo), 1 and 2 (no echo).
class SetPropertyTest : public EffectTest,
                        public ::testing::WithParamInterface<std::tuple<SetCase, std::int32_t>> {};

TEST_P(SetPropertyTest, SendsTheNoticesOfItsRowThenTheEchoUnlessQuiet)
{
    const auto& [row, quiet] = GetParam();
    alignas(8) std::uint8_t value[sizeof(PinFormat)] = {};
    std::memcpy(value, row.value.data(), row.value.size());

    fx().setProperty(row.id, value, quiet);

    Calls expected = row.notices;
    for (Call& call : expected) {
        if (call.pointer == kCallerValue) call.pointer = value;
    }
    const bool echo = row.echoed && quiet == 0;
    if (echo) expected.push_back({M::ReportPropertyValue, row.id, value});
    EXPECT_EQ(host().calls(), expected);
    if (echo && !host().messages().empty()) {
        EXPECT_EQ(host().messages().back().record, row.value) << "the echo shows what was asked";
    }
    EXPECT_EQ(Bytes(value, value + row.value.size()), row.value) << "the caller's value is never written";

    if (!row.stored.empty()) {
        alignas(8) std::uint8_t read[8] = {};
        EXPECT_EQ(fx().getProperty(row.id, read), 1);
        EXPECT_EQ(Bytes(read, read + row.stored.size()), row.stored);
    }
}

const SetCase kSetCases[] = {
    {"BypassOn", kPropertyBypass, intValue(1), changed({0}), true, intValue(1)},
    {"BypassUnchanged", kPropertyBypass, intValue(0), changed({0}), true, intValue(0)},
    {"BypassStoredAsSent", kPropertyBypass, intValue(2), changed({0}), true, intValue(2)},
    {"PinTypeAccepted", kPropertyPinType, formatValue(kTypeNative | kTypeNoEncodingB), pinUpdate(), false, {}},
    {"PinTypeRefused", kPropertyPinType, formatValue(kTypeInt16), {}, false, {}},
    {"GainValueChanged", kPropertyGainValue, realValue(2.5), changed({2}), true, realValue(2.5)},
    {"GainValueUnchanged", kPropertyGainValue, realValue(1.0), {}, true, realValue(1.0)},
    {"GainValueNegative", kPropertyGainValue, realValue(-1e300), changed({2}), true, realValue(-1e300)},
    {"GainScaleDecibels", kPropertyGainScale, intValue(1), changed({3}), true, intValue(1)},
    {"GainScaleUnchanged", kPropertyGainScale, intValue(0), {}, true, intValue(0)},
    {"GainScaleOtherCode", kPropertyGainScale, intValue(7), changed({3}), true, intValue(7)},
    {"ChannelsUnchanged", kPropertyChannels, intValue(2), {}, true, intValue(2)},
    {"ChannelsMore", kPropertyChannels, intValue(3), channelChange(3), true, intValue(3)},
    {"ChannelsClamped", kPropertyChannels, intValue(100), channelChange(64), true, intValue(64)},
    {"CurrentChannelChanged", kPropertyCurrentChannel, intValue(1), changed({5, 2, 3}), true, intValue(1)},
    {"CurrentChannelUnchanged", kPropertyCurrentChannel, intValue(0), {}, true, intValue(0)},
    {"CurrentChannelClamped", kPropertyCurrentChannel, intValue(9), changed({5, 2, 3}), true, intValue(1)},
    {"CouplingOn", kPropertyCoupling, intValue(1), couplingNotices(), true, intValue(1)},
    {"CouplingUnchanged", kPropertyCoupling, intValue(0), couplingNotices(), true, intValue(0)},
    {"RepetitionsUnchanged", kPropertyRepetitions, intValue(1), {}, true, intValue(1)},
    {"RepetitionsMore", kPropertyRepetitions, intValue(2), repetitionChange(2), true, intValue(2)},
    {"RepetitionsClamped", kPropertyRepetitions, intValue(40), repetitionChange(32), true, intValue(32)},
    {"MuteOn", kPropertyMute, intValue(1), changed({32}), false, intValue(1)},
    {"MuteUnchanged", kPropertyMute, intValue(0), changed({32}), false, intValue(0)},
    {"UnknownEight", 8, intValue(1), {}, false, {}},
    {"UnknownThirtyThree", 33, intValue(1), {}, false, {}},
    {"UnknownNegative", -1, intValue(1), {}, false, {}},
};

std::string setCaseName(const ::testing::TestParamInfo<std::tuple<SetCase, std::int32_t>>& info)
{
    return std::string(std::get<0>(info.param).name) + "Quiet" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, SetPropertyTest,
                         ::testing::Combine(::testing::ValuesIn(kSetCases), ::testing::Values(0, 1, 2)),
                         setCaseName);

// The gain value compares as an IEEE real: -0.0 equals 0.0, a NaN equals nothing, itself included.
TEST_F(PropertyAccessTest, GainValueComparesAsIeeeReals)
{
    struct Step {
        double requested;
        bool notified;
        double stored;
    };
    const Step steps[] = {
        {0.0, true, 0.0},   {-0.0, false, 0.0}, {kNaN, true, kNaN}, {kNaN, true, kNaN},
        {1.0, true, 1.0},   {1.0, false, 1.0},  {-0.0, true, -0.0}, {0.0, false, -0.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "request " << step.requested);
        host().clear();
        fx().setReal(kPropertyGainValue, step.requested, 1);
        EXPECT_EQ(host().calls(), step.notified ? changed({2}) : Calls{});
        EXPECT_EQ(bytesOf(fx().getReal(kPropertyGainValue)), bytesOf(step.stored));
    }
}

// The request is compared as passed with the current channel; only if it differs is it clamped,
// stored and notified, also when the clamped value is the old one.
struct CurrentChannelCase {
    std::int32_t channels;
    std::int32_t start;
    std::int32_t requested;
    std::int32_t stored;
    bool notified;
};

class CurrentChannelTest : public EffectTest, public ::testing::WithParamInterface<CurrentChannelCase> {};

TEST_P(CurrentChannelTest, IsHeldToTheChannelsWithNotices)
{
    const CurrentChannelCase& row = GetParam();
    fx().setInt(kPropertyChannels, row.channels, 1);
    fx().setInt(kPropertyCurrentChannel, row.start, 1);
    ASSERT_EQ(fx().getInt(kPropertyCurrentChannel), row.start);
    host().clear();

    std::int32_t requested = row.requested;
    fx().setProperty(kPropertyCurrentChannel, &requested, 0);
    Calls expected = row.notified ? changed({5, 2, 3}) : Calls{};
    expected.push_back({M::ReportPropertyValue, kPropertyCurrentChannel, &requested});
    EXPECT_EQ(host().calls(), expected);
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), row.stored);
}

INSTANTIATE_TEST_SUITE_P(Examples, CurrentChannelTest,
                         ::testing::Values(CurrentChannelCase{4, 3, 9, 3, true}, CurrentChannelCase{4, 2, -4, 0, true},
                                           CurrentChannelCase{4, 2, 2, 2, false}, CurrentChannelCase{8, 0, 7, 7, true},
                                           CurrentChannelCase{8, 5, 8, 7, true}, CurrentChannelCase{1, 0, -1, 0, true},
                                           CurrentChannelCase{64, 0, 2147483647, 63, true}));

// Properties 2 and 3 address the current channel's entry, and the current channel can be moved while
// coupling is on (it then reads -1).
TEST_F(PropertyAccessTest, GainPropertiesFollowTheCurrentChannelAlsoWhileCoupled)
{
    fx().setInt(kPropertyChannels, 3, 1);
    fx().setReal(kPropertyGainValue, 4.0, 1);
    fx().setInt(kPropertyCoupling, 1, 1);
    host().clear();
    fx().setInt(kPropertyCurrentChannel, 2, 1);
    EXPECT_EQ(host().calls(), changed({5, 2, 3}));
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), -1);
    EXPECT_EQ(fx().getReal(kPropertyGainValue), 1.0);
    fx().setReal(kPropertyGainValue, -2.0, 1);
    fx().setInt(kPropertyGainScale, 1, 1);

    fx().setInt(kPropertyCoupling, 0, 1);
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), 2);
    fx().setInt(kPropertyCurrentChannel, 0, 1);
    EXPECT_EQ(fx().getReal(kPropertyGainValue), 4.0);
    EXPECT_EQ(fx().getInt(kPropertyGainScale), 0);
    fx().setInt(kPropertyCurrentChannel, 2, 1);
    EXPECT_EQ(fx().getReal(kPropertyGainValue), -2.0);
    EXPECT_EQ(fx().getInt(kPropertyGainScale), 1);
}

// Every coupling write marks "Current Channel" enabled exactly when the new coupling is 0, with a
// descriptor that is zero but for its identifier and that flag. Only 1 makes it read -1.
struct CouplingCase {
    std::int32_t coupling;
    std::uint8_t enabled;
    std::int32_t currentReads;
};

class CouplingTest : public EffectTest, public ::testing::WithParamInterface<CouplingCase> {};

TEST_P(CouplingTest, SendsTheCurrentChannelStateNotice)
{
    const CouplingCase& row = GetParam();
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setInt(kPropertyCoupling, row.coupling == 0 ? 1 : 0, 1);  // so that every write is a change too
    host().clear();

    std::int32_t coupling = row.coupling;
    dirtyStack();
    fx().setProperty(kPropertyCoupling, &coupling, 0);
    Calls expected = couplingNotices();
    expected.push_back({M::ReportPropertyValue, kPropertyCoupling, &coupling});
    ASSERT_EQ(host().calls(), expected);

    const Message& notice = host().messages()[2];
    ASSERT_NE(notice.pointer, nullptr);
    Bytes descriptor(sizeof(PropertyDescriptor), 0);
    descriptor[280] = row.enabled;
    descriptor[292] = kPropertyCurrentChannel;
    EXPECT_EQ(notice.record, descriptor);
    EXPECT_TRUE(notice.companion.empty());
    EXPECT_EQ(fx().getInt(kPropertyCoupling), row.coupling);
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), row.currentReads);
}

INSTANTIATE_TEST_SUITE_P(Values, CouplingTest,
                         ::testing::Values(CouplingCase{1, 0, -1}, CouplingCase{0, 1, 1}, CouplingCase{2, 0, 1},
                                           CouplingCase{-1, 0, 1}));

// --- GetProperty ------------------------------------------------------------------------------------

enum class State { Fresh, Configured };

// The state of a configured effect: every property away from its default.
void configure(EffectInstance& fx)
{
    fx.setInt(kPropertyBypass, 1, 1);
    fx.setInt(kPropertyChannels, 4, 1);
    fx.setInt(kPropertyCurrentChannel, 2, 1);
    fx.setReal(kPropertyGainValue, -6.5, 1);
    fx.setInt(kPropertyGainScale, 1, 1);
    fx.setInt(kPropertyCoupling, 2, 1);
    fx.setInt(kPropertyRepetitions, 3, 1);
    fx.setInt(kPropertyMute, 5, 1);
}

struct GetCase {
    const char* name;
    State state;
    std::int32_t id;
    Bytes value;
};

class GetPropertyTest : public EffectTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetPropertyTest, WritesExactlyTheValueAndSendsNothing)
{
    const GetCase& row = GetParam();
    if (row.state == State::Configured) configure(fx());
    host().clear();

    alignas(8) std::uint8_t value[16];
    std::memset(value, 0xAB, sizeof value);
    EXPECT_EQ(fx().getProperty(row.id, value), 1);
    EXPECT_EQ(Bytes(value, value + row.value.size()), row.value);
    EXPECT_EQ(Bytes(value + row.value.size(), value + sizeof value), Bytes(sizeof value - row.value.size(), 0xAB));
    EXPECT_EQ(host().calls(), Calls{});
}

INSTANTIATE_TEST_SUITE_P(Rows, GetPropertyTest,
                         ::testing::Values(GetCase{"FreshBypass", State::Fresh, 0, intValue(0)},
                                           GetCase{"FreshGainValue", State::Fresh, 2, realValue(1.0)},
                                           GetCase{"FreshGainScale", State::Fresh, 3, intValue(0)},
                                           GetCase{"FreshChannels", State::Fresh, 4, intValue(2)},
                                           GetCase{"FreshCurrentChannel", State::Fresh, 5, intValue(0)},
                                           GetCase{"FreshCoupling", State::Fresh, 6, intValue(0)},
                                           GetCase{"FreshRepetitions", State::Fresh, 7, intValue(1)},
                                           GetCase{"FreshMute", State::Fresh, 32, intValue(0)},
                                           GetCase{"Bypass", State::Configured, 0, intValue(1)},
                                           GetCase{"GainValue", State::Configured, 2, realValue(-6.5)},
                                           GetCase{"GainScale", State::Configured, 3, intValue(1)},
                                           GetCase{"Channels", State::Configured, 4, intValue(4)},
                                           GetCase{"CurrentChannel", State::Configured, 5, intValue(2)},
                                           GetCase{"Coupling", State::Configured, 6, intValue(2)},
                                           GetCase{"Repetitions", State::Configured, 7, intValue(3)},
                                           GetCase{"Mute", State::Configured, 32, intValue(5)}),
                         [](const ::testing::TestParamInfo<GetCase>& row) { return std::string(row.param.name); });

class PinTypeReadTest : public EffectTest {
protected:
    PinTypeReadTest()
    {
        PinFormat& format = host().defaultFormat;
        for (std::size_t i = 0; i < sizeof format; ++i) {
            reinterpret_cast<std::uint8_t*>(&format)[i] = static_cast<std::uint8_t>(0x21 + 3 * i);
        }
        format.typeFlags = kTypeNative;
    }
};

// "Pin Type" is read by asking the host for its default format in a record of the effect's own and
// copying the whole record out.
TEST_F(PinTypeReadTest, AsksTheHostAndCopiesTheWholeRecord)
{
    alignas(8) std::uint8_t value[sizeof(PinFormat) + 8];
    std::memset(value, 0xEE, sizeof value);
    dirtyStack();
    EXPECT_EQ(fx().getProperty(kPropertyPinType, value), 1);

    ASSERT_EQ(host().calls(), (Calls{{M::GetDefaultFormat, 0, kAnyPointer}}));
    const Message& request = host().messages()[0];
    EXPECT_NE(request.pointer, nullptr);
    EXPECT_NE(request.pointer, static_cast<void*>(value)) << "the effect asks with a record of its own";
    EXPECT_EQ(request.record, Bytes(sizeof(PinFormat), 0)) << "no stale bytes reach the host";
    EXPECT_EQ(Bytes(value, value + sizeof(PinFormat)), bytesOf(host().defaultFormat));
    EXPECT_EQ(Bytes(value + sizeof(PinFormat), value + sizeof value), Bytes(8, 0xEE));
}

TEST_F(PinTypeReadTest, HostThatFillsNothingYieldsZeroedRecord)
{
    host().fillDefaultFormat = false;
    alignas(8) std::uint8_t value[sizeof(PinFormat)];
    std::memset(value, 0xEE, sizeof value);
    dirtyStack();
    EXPECT_EQ(fx().getProperty(kPropertyPinType, value), 1);
    EXPECT_EQ(Bytes(value, value + sizeof value), Bytes(sizeof(PinFormat), 0));
}

TEST_F(PropertyAccessTest, UnknownPropertiesReadAsNotHandled)
{
    for (const std::int32_t id : {8, 33, -1, 31, 64}) {
        SCOPED_TRACE(::testing::Message() << "id " << id);
        alignas(8) std::uint8_t value[sizeof(PinFormat)];
        std::memset(value, 0xAB, sizeof value);
        EXPECT_EQ(fx().getProperty(id, value), 0);
        EXPECT_EQ(Bytes(value, value + sizeof value), Bytes(sizeof value, 0xAB));
    }
    EXPECT_EQ(host().calls(), Calls{});
}

// --- StepValue --------------------------------------------------------------------------------------

struct StepCase {
    const char* name;
    std::int32_t scale;  // of the current channel's entry
    double gain;
    std::int32_t id;
    std::int32_t selectorA;
    std::int32_t selectorB;
    double incoming;
    std::int32_t result;
    double outgoing;  // compared bit for bit
};

class StepValueTest : public EffectTest, public ::testing::WithParamInterface<StepCase> {};

// The step starts from the stored gain of the current channel's entry (channel 1 here; entry 0 is a
// decibel entry of 10.0 that must not be used), changes nothing and sends nothing.
TEST_P(StepValueTest, StepsTheCurrentDecibelGain)
{
    const StepCase& row = GetParam();
    fx().setInt(kPropertyGainScale, 1, 1);
    fx().setReal(kPropertyGainValue, 10.0, 1);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setInt(kPropertyGainScale, row.scale, 1);
    fx().setReal(kPropertyGainValue, row.gain, 1);
    host().clear();

    double value = row.incoming;
    EXPECT_EQ(fx().stepValue(row.id, row.selectorA, row.selectorB, &value), row.result);
    EXPECT_EQ(bytesOf(value), bytesOf(row.outgoing)) << "got " << value;
    EXPECT_EQ(host().calls(), Calls{});
    EXPECT_EQ(bytesOf(fx().getReal(kPropertyGainValue)), bytesOf(row.gain));
    EXPECT_EQ(fx().getInt(kPropertyGainScale), row.scale);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, StepValueTest,
    ::testing::Values(StepCase{"Up", 1, 3.0, 2, 1, 2, 0.5, 1, 4.0}, StepCase{"Down", 1, 3.0, 2, 1, 2, -2.0, 1, 2.0},
                      StepCase{"ZeroSnapsToPositiveZero", 1, 3.0, 2, 1, 2, 0.0, 1, 0.0},
                      StepCase{"NegativeZeroBecomesPositiveZero", 1, 3.0, 2, 1, 2, -0.0, 1, 0.0},
                      StepCase{"NotANumberStays", 1, 3.0, 2, 1, 2, kNaN, 1, kNaN},
                      StepCase{"TinyDirectionStillSteps", 1, 3.0, 2, 1, 2, 1e-300, 1, 4.0},
                      StepCase{"InfiniteDirectionSteps", 1, 3.0, 2, 1, 2, -kInfinity, 1, 2.0},
                      StepCase{"NearZeroDownSnaps", 1, 0.9999995, 2, 1, 2, -1.0, 1, 0.0},
                      StepCase{"NearZeroUpSnaps", 1, -0.9999995, 2, 1, 2, 1.0, 1, 0.0},
                      StepCase{"BeyondSnapStays", 1, 0.999998, 2, 1, 2, -1.0, 1, 0.999998 - 1.0},
                      StepCase{"NegativeGainUp", 1, -4.0, 2, 1, 2, 7.0, 1, -3.0},
                      StepCase{"StoredNotANumber", 1, kNaN, 2, 1, 2, 1.0, 1, kNaN + 1.0},
                      StepCase{"LinearEntry", 0, 3.0, 2, 1, 2, 0.5, 0, 0.5},
                      StepCase{"OtherScaleCode", 7, 3.0, 2, 1, 2, 0.5, 0, 0.5},
                      StepCase{"SelectorBThree", 1, 3.0, 2, 1, 3, 0.5, 0, 0.5},
                      StepCase{"SelectorAZero", 1, 3.0, 2, 0, 2, 0.5, 0, 0.5},
                      StepCase{"SelectorsSwapped", 1, 3.0, 2, 2, 1, 0.5, 0, 0.5},
                      StepCase{"OtherProperty", 1, 3.0, 3, 1, 2, 0.5, 0, 0.5}),
    [](const ::testing::TestParamInfo<StepCase>& row) { return std::string(row.param.name); });

// --- Null value addresses ---------------------------------------------------------------------------

// What a host can read of the effect, to show that a call changed nothing.
std::vector<std::int32_t> observe(EffectInstance& fx)
{
    std::vector<std::int32_t> seen;
    for (const std::int32_t id : {kPropertyBypass, kPropertyGainScale, kPropertyChannels, kPropertyCurrentChannel,
                                  kPropertyCoupling, kPropertyRepetitions, kPropertyMute}) {
        seen.push_back(fx.getInt(id));
    }
    const double gain = fx.getReal(kPropertyGainValue);
    std::int32_t halves[2];
    std::memcpy(halves, &gain, sizeof gain);
    seen.insert(seen.end(), halves, halves + 2);
    return seen;
}

TEST_F(PropertyAccessTest, NullValueAddressMakesEveryValueOperationDoNothing)
{
    const std::vector<std::int32_t> before = observe(fx());
    host().clear();
    for (const std::int32_t id : {0, 1, 2, 3, 4, 5, 6, 7, 32, 8}) {
        SCOPED_TRACE(::testing::Message() << "id " << id);
        fx().setProperty(id, nullptr, 0);
        EXPECT_EQ(fx().getProperty(id, nullptr), 0);
    }
    EXPECT_EQ(host().calls(), Calls{});
    fx().setInt(kPropertyGainScale, 1, 1);
    host().clear();
    EXPECT_EQ(fx().stepValue(kPropertyGainValue, 1, 2, nullptr), 0);
    EXPECT_EQ(fx().applyPinFormat(0, 0, nullptr), 0);
    EXPECT_EQ(host().calls(), Calls{});
    fx().setInt(kPropertyGainScale, 0, 1);
    EXPECT_EQ(observe(fx()), before);
}

}  // namespace
}  // namespace vorlanix::testing
