// The 26 table slots, called raw as a C host calls them: slot n does what position n of the interface does.
//
// The defaults are proven on a bare effect compiled into this test (it derives from ZQEffect and
// overrides nothing); PlugIn's overrides and kept defaults on the real module.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hosting/RecordingHost.h"
#include "hosting/Slots.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using hosting::callSlot;
using hosting::RecordingHost;

// An effect class that overrides nothing: every slot holds the interface's default.
class BareEffect final : public ZQEffect {
public:
    using ZQEffect::ZQEffect;
    ~BareEffect() = default;
};

constexpr std::int32_t kHostValueA = 0x11223344;
constexpr std::int32_t kHostValueB = -7;
constexpr std::uint8_t kScratchFill = 0xA5;
constexpr std::uint8_t kStorageFill = 0xCD;

// The host's answer to every message except QuerySampleCount, distinct per code.
std::int32_t answerTo(std::int32_t code) { return 1000 + code; }

// An address that no default may read through: any access faults.
template <class T>
T unreadable()
{
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(0x10));
}

class BareEffectTest : public ::testing::Test {
public:  // the case table reaches in
    BareEffectTest()
    {
        std::memset(storage, kStorageFill, sizeof storage);
        effect = new (storage) BareEffect(&RecordingHost::callback, kHostValueA, kHostValueB);
        host.attach(effect);
        host.answerFor = answerTo;
        scratch.fill(kScratchFill);
    }
    ~BareEffectTest() override
    {
        host.detach(effect);
        effect->~BareEffect();
    }

    std::vector<std::uint8_t> objectBytes() const { return {storage, storage + sizeof storage}; }
    bool scratchUntouched() const
    {
        for (std::uint8_t byte : scratch) {
            if (byte != kScratchFill) return false;
        }
        return true;
    }
    template <class T>
    T scratchAs()
    {
        return reinterpret_cast<T>(scratch.data());
    }

    RecordingHost host;
    alignas(BareEffect) unsigned char storage[sizeof(BareEffect)];
    BareEffect* effect = nullptr;
    alignas(std::max_align_t) std::array<std::uint8_t, 256> scratch{};
};

TEST_F(BareEffectTest, BasePartHoldsTheConstructionValues)
{
    EXPECT_EQ(effect->hostCallback, &RecordingHost::callback);
    EXPECT_EQ(effect->reservedFlag, 0);
    EXPECT_EQ(effect->hostValueA, kHostValueA);
    EXPECT_EQ(effect->reservedWordA, 0);
    EXPECT_EQ(effect->reservedWordB, 0);
    EXPECT_EQ(effect->hostValueB, kHostValueB);
    EXPECT_EQ(effect->reservedWordC, 2);
    EXPECT_TRUE(host.messages().empty());  // construction sends nothing
}

// One row per position: the call through the raw slot, its result (none for operations without one)
// and the messages it sends. Every call gets addresses of the scratch block (or unreadable ones), so
// that any read or write through them shows.
struct DefaultCase {
    int slot;
    const char* operation;
    std::function<std::optional<std::int32_t>(BareEffectTest&)> call;
    std::optional<std::int32_t> result;
    std::function<std::vector<Call>(BareEffectTest&)> messages;
};

std::vector<Call> none(BareEffectTest&) { return {}; }

const std::vector<DefaultCase>& defaultCases()
{
    using R = std::optional<std::int32_t>;
    using T = BareEffectTest;
    static const std::vector<DefaultCase> cases = {
        {0, "Destroy", [](T& t) -> R { callSlot<void>(t.effect, 0); return {}; }, {}, none},
        {1, "GetName", [](T& t) -> R { callSlot<void>(t.effect, 1, t.scratchAs<char*>()); return {}; }, {}, none},
        {2, "PrepareProcessing", [](T& t) -> R { callSlot<void>(t.effect, 2); return {}; }, {}, none},
        {3, "Process",
         [](T& t) -> R {
             return callSlot<std::int32_t>(t.effect, 3, unreadable<PinFormat**>(), unreadable<PinFormat**>(),
                                           std::int32_t{77});
         },
         1, none},
        {4, "EndProcessing", [](T& t) -> R { callSlot<void>(t.effect, 4); return {}; }, {}, none},
        {5, "GetPinName",
         [](T& t) -> R {
             return callSlot<bool>(t.effect, 5, std::int32_t{0}, std::int32_t{1}, t.scratchAs<char*>()) ? 1 : 0;
         },
         0, none},
        {6, "NotifyHostA", [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 6); }, answerTo(129),
         [](T&) { return std::vector<Call>{{M::HostNoticeA, 0, nullptr}}; }},
        {7, "NotifyHostB", [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 7); }, answerTo(130),
         [](T&) { return std::vector<Call>{{M::HostNoticeB, 0, nullptr}}; }},
        {8, "InputCountHook",
         [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 8, std::int32_t{3}, t.scratchAs<void*>()); },
         answerTo(2), [](T& t) { return std::vector<Call>{{M::SetInputCount, 3, t.scratch.data()}}; }},
        {9, "OutputCountHook",
         [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 9, std::int32_t{-9}, t.scratchAs<void*>()); },
         answerTo(3), [](T& t) { return std::vector<Call>{{M::SetOutputCount, -9, t.scratch.data()}}; }},
        {10, "SetProperty",
         [](T& t) -> R {
             callSlot<void>(t.effect, 10, std::int32_t{4}, t.scratchAs<void*>(), std::int32_t{0});
             return {};
         },
         {}, none},
        {11, "GetProperty",
         [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 11, std::int32_t{0}, t.scratchAs<void*>()); }, 0,
         none},
        {12, "GetDefaultPinFormat",
         [](T& t) -> R {
             return callSlot<std::int32_t>(t.effect, 12, std::int32_t{5}, std::int32_t{1}, t.scratchAs<PinFormat*>());
         },
         0, none},
        {13, "Reserved13", [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 13); }, 0, none},
        {14, "Reserved14", [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 14, std::int32_t{-1}); }, 0,
         none},
        {15, "Reserved15",
         [](T& t) -> R {
             return callSlot<std::int32_t>(t.effect, 15, std::int32_t{1}, std::int32_t{2}, std::int32_t{3},
                                           std::int32_t{4}, std::int32_t{5}, std::int32_t{6}, std::int32_t{7});
         },
         1, none},
        {16, "Reserved16",
         [](T& t) -> R { return callSlot<std::int32_t>(t.effect, 16, std::int32_t{0}, std::int32_t{0}); }, 1,
         none},
        {17, "DataBlockA", [](T& t) -> R { callSlot<void>(t.effect, 17); return {}; }, {}, none},
        {18, "DataBlockB", [](T& t) -> R { callSlot<void>(t.effect, 18); return {}; }, {}, none},
        {19, "SetSampleRate",
         [](T& t) -> R { callSlot<void>(t.effect, 19, std::int32_t{44100}, std::int32_t{1}); return {}; }, {},
         none},
        {20, "SetBlockSize",
         [](T& t) -> R { callSlot<void>(t.effect, 20, std::int32_t{256}, std::int32_t{1}); return {}; }, {},
         none},
        {21, "Reserved21",
         [](T& t) -> R {
             callSlot<void>(t.effect, 21, std::int32_t{1}, std::int32_t{2}, std::int32_t{3});
             return {};
         },
         {}, none},
        {22, "ApplyPinFormat",
         [](T& t) -> R {
             return callSlot<std::int32_t>(t.effect, 22, std::int32_t{0}, std::int32_t{0}, t.scratchAs<PinFormat*>());
         },
         0, none},
        {23, "Reserved23",
         [](T& t) -> R {
             return callSlot<std::int32_t>(t.effect, 23, std::int32_t{1}, std::int32_t{2}, std::int32_t{3},
                                           std::int32_t{4}, std::int32_t{5}, std::int32_t{6}, std::int32_t{7},
                                           std::int32_t{8}, std::int32_t{9}, std::int32_t{10}, std::int32_t{11});
         },
         0, none},
        {24, "StepValue",
         [](T& t) -> R {
             return callSlot<std::int32_t>(t.effect, 24, std::int32_t{2}, std::int32_t{1}, std::int32_t{0},
                                           t.scratchAs<double*>());
         },
         0, none},
        {25, "RegisterProperties", [](T& t) -> R { callSlot<void>(t.effect, 25); return {}; }, {}, none},
    };
    return cases;
}

TEST_F(BareEffectTest, TableCoversEveryPositionOnce)
{
    const auto& cases = defaultCases();
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(kOperationCount));
    for (std::size_t n = 0; n < cases.size(); ++n) {
        EXPECT_EQ(cases[n].slot, static_cast<int>(n));
    }
}

TEST_F(BareEffectTest, EverySlotDoesWhatItsDefaultSays)
{
    const std::vector<std::uint8_t> before = objectBytes();
    for (const DefaultCase& row : defaultCases()) {
        SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.operation);
        host.clear();
        scratch.fill(kScratchFill);

        const std::optional<std::int32_t> result = row.call(*this);

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(host.calls(), row.messages(*this));
        for (const Message& message : host.messages()) {
            EXPECT_EQ(message.effect, effect);
        }
        EXPECT_TRUE(scratchUntouched()) << "a default wrote through an address it was given";
        EXPECT_EQ(objectBytes(), before) << "a default changed the object";
    }
    // The base part keeps its values whatever was called.
    EXPECT_EQ(effect->hostValueA, kHostValueA);
    EXPECT_EQ(effect->hostValueB, kHostValueB);
    EXPECT_EQ(effect->reservedWordC, 2);
}

TEST_F(BareEffectTest, NoticesGoOutOncePerCall)
{
    callSlot<std::int32_t>(effect, kSlotNotifyHostB);
    callSlot<std::int32_t>(effect, kSlotNotifyHostB);
    callSlot<std::int32_t>(effect, kSlotNotifyHostA);
    const std::vector<Call> expected = {
        {M::HostNoticeB, 0, nullptr}, {M::HostNoticeB, 0, nullptr}, {M::HostNoticeA, 0, nullptr}};
    EXPECT_EQ(host.calls(), expected);
}

TEST_F(BareEffectTest, HooksPassTheHostsAnswerUnexamined)
{
    for (const std::int32_t answer : {0, -1, 1, 0x7fffffff, static_cast<std::int32_t>(0x80000000u)}) {
        host.answerFor = [answer](std::int32_t) { return answer; };
        for (const int slot : {6, 7, 8, 9}) {
            std::int32_t result = 0;
            if (slot < 8) {
                result = callSlot<std::int32_t>(effect, slot);
            } else {
                result = callSlot<std::int32_t>(effect, slot, std::int32_t{0}, static_cast<void*>(nullptr));
            }
            EXPECT_EQ(result, answer) << "slot " << slot;
        }
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
// Under the Itanium C++ ABI a pointer to a virtual member holds 1 + its byte offset in the table (on ARM the
// byte offset itself, the mark of a virtual member being in the adjustment): the declaration itself puts
// position n in slot n, and position 0 takes one slot only.
template <class Pmf>
std::ptrdiff_t slotOf(Pmf member)
{
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    } representation;
    static_assert(sizeof(Pmf) == sizeof(Representation));
    std::memcpy(&representation, &member, sizeof representation);
#if defined(__aarch64__)
    return static_cast<std::ptrdiff_t>(representation.pointer / sizeof(void*));
#else
    return static_cast<std::ptrdiff_t>((representation.pointer - 1) / sizeof(void*));
#endif
}

TEST(SlotLayout, DeclarationOrderIsTheContract)
{
    const std::vector<std::ptrdiff_t> slots = {
        slotOf(&ZQEffect::Destroy),           slotOf(&ZQEffect::GetName),
        slotOf(&ZQEffect::PrepareProcessing), slotOf(&ZQEffect::Process),
        slotOf(&ZQEffect::EndProcessing),     slotOf(&ZQEffect::GetPinName),
        slotOf(&ZQEffect::NotifyHostA),       slotOf(&ZQEffect::NotifyHostB),
        slotOf(&ZQEffect::InputCountHook),    slotOf(&ZQEffect::OutputCountHook),
        slotOf(&ZQEffect::SetProperty),       slotOf(&ZQEffect::GetProperty),
        slotOf(&ZQEffect::GetDefaultPinFormat), slotOf(&ZQEffect::Reserved13),
        slotOf(&ZQEffect::Reserved14),        slotOf(&ZQEffect::Reserved15),
        slotOf(&ZQEffect::Reserved16),        slotOf(&ZQEffect::DataBlockA),
        slotOf(&ZQEffect::DataBlockB),        slotOf(&ZQEffect::SetSampleRate),
        slotOf(&ZQEffect::SetBlockSize),      slotOf(&ZQEffect::Reserved21),
        slotOf(&ZQEffect::ApplyPinFormat),    slotOf(&ZQEffect::Reserved23),
        slotOf(&ZQEffect::StepValue),         slotOf(&ZQEffect::RegisterProperties),
    };
    // The contract's slot list, operation by operation in the same order.
    const std::vector<OperationSlot> listed = {
        kSlotDestroy,              kSlotGetName,
        kSlotPrepareProcessing,    kSlotProcess,
        kSlotEndProcessing,        kSlotGetPinName,
        kSlotNotifyHostA,          kSlotNotifyHostB,
        kSlotInputCountHook,       kSlotOutputCountHook,
        kSlotSetProperty,          kSlotGetProperty,
        kSlotGetDefaultPinFormat,  kSlotReserved13,
        kSlotReserved14,           kSlotReserved15,
        kSlotReserved16,           kSlotDataBlockA,
        kSlotDataBlockB,           kSlotSetSampleRate,
        kSlotSetBlockSize,         kSlotReserved21,
        kSlotApplyPinFormat,       kSlotReserved23,
        kSlotStepValue,            kSlotRegisterProperties,
    };
    ASSERT_EQ(slots.size(), static_cast<std::size_t>(kOperationCount));
    ASSERT_EQ(listed.size(), slots.size());
    for (std::size_t n = 0; n < slots.size(); ++n) {
        EXPECT_EQ(slots[n], static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(slots[n], static_cast<std::ptrdiff_t>(listed[n])) << "the slot list disagrees at position " << n;
    }
}
#endif

// PlugIn through the real module's table: its overrides of positions 0, 1, 8 and 9 and the defaults it
// keeps (6, 7, 13 to 16, 21, 23).
class PlugInSlotTest : public EffectTest {
protected:
    PlugInSlotTest() { host().answerFor = answerTo; }
};

TEST_F(PlugInSlotTest, SlotOneIsGetNameSoSlotZeroIsASingleSlot)
{
    std::array<char, 16> text;
    text.fill('\x7f');
    callSlot<void>(fx().raw(), 1, text.data());
    EXPECT_EQ(std::string(text.data(), 12), std::string("Vorlanix\0\0\0\0", 12));
    EXPECT_TRUE(host().messages().empty());
}

struct PlugInCase {
    int slot;
    const char* operation;
    std::function<std::optional<std::int32_t>(EffectInstance&, void* marker)> call;
    std::optional<std::int32_t> result;
    std::vector<Call> messages;
};

TEST_F(PlugInSlotTest, KeptDefaultsAndHookOverrides)
{
    using R = std::optional<std::int32_t>;
    const std::vector<PlugInCase> cases = {
        {6, "NotifyHostA", [](EffectInstance& e, void*) -> R { return e.call<std::int32_t>(6); }, answerTo(129),
         {{M::HostNoticeA, 0, nullptr}}},
        {7, "NotifyHostB", [](EffectInstance& e, void*) -> R { return e.call<std::int32_t>(7); }, answerTo(130),
         {{M::HostNoticeB, 0, nullptr}}},
        // The count hooks never pass their arguments on: they send the notices, through slots 6 and 7.
        {8, "InputCountHook",
         [](EffectInstance& e, void* p) -> R { return e.call<std::int32_t>(8, std::int32_t{4}, p); }, answerTo(129),
         {{M::HostNoticeA, 0, nullptr}}},
        {8, "InputCountHook(3)",
         [](EffectInstance& e, void* p) -> R { return e.call<std::int32_t>(8, std::int32_t{3}, p); }, answerTo(129),
         {{M::HostNoticeA, 0, nullptr}}},
        {9, "OutputCountHook",
         [](EffectInstance& e, void* p) -> R { return e.call<std::int32_t>(9, std::int32_t{4}, p); }, answerTo(130),
         {{M::HostNoticeB, 0, nullptr}}},
        {13, "Reserved13", [](EffectInstance& e, void*) -> R { return e.call<std::int32_t>(13); }, 0, {}},
        {14, "Reserved14", [](EffectInstance& e, void*) -> R { return e.call<std::int32_t>(14, std::int32_t{9}); }, 0,
         {}},
        {15, "Reserved15",
         [](EffectInstance& e, void*) -> R {
             return e.call<std::int32_t>(15, std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4},
                                         std::int32_t{5}, std::int32_t{6}, std::int32_t{7});
         },
         1, {}},
        {16, "Reserved16",
         [](EffectInstance& e, void*) -> R { return e.call<std::int32_t>(16, std::int32_t{1}, std::int32_t{2}); }, 1,
         {}},
        {21, "Reserved21",
         [](EffectInstance& e, void*) -> R {
             e.call<void>(21, std::int32_t{1}, std::int32_t{2}, std::int32_t{3});
             return {};
         },
         {}, {}},
        {23, "Reserved23",
         [](EffectInstance& e, void*) -> R {
             return e.call<std::int32_t>(23, std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4},
                                         std::int32_t{5}, std::int32_t{6}, std::int32_t{7}, std::int32_t{8},
                                         std::int32_t{9}, std::int32_t{10}, std::int32_t{11});
         },
         0, {}},
    };
    std::array<std::uint8_t, 64> marker;
    for (const PlugInCase& row : cases) {
        SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.operation);
        host().clear();
        marker.fill(kScratchFill);
        EXPECT_EQ(row.call(fx(), marker.data()), row.result);
        EXPECT_EQ(host().calls(), row.messages);
        for (const std::uint8_t byte : marker) {
            ASSERT_EQ(byte, kScratchFill);
        }
    }
}

TEST_F(PlugInSlotTest, HooksReturnWhateverTheHostAnswers)
{
    for (const std::int32_t answer : {0, -1, 42, static_cast<std::int32_t>(0x80000000u)}) {
        host().answerFor = [answer](std::int32_t) { return answer; };
        EXPECT_EQ(fx().inputCountHook(4, nullptr), answer);
        EXPECT_EQ(fx().outputCountHook(4, nullptr), answer);
    }
    for (const Message& message : host().messages()) {
        EXPECT_NE(message.message(), M::SetInputCount);
        EXPECT_NE(message.message(), M::SetOutputCount);
    }
}

// The host reads the base part by offset, not through this project's header: each field at the offset
// of the contract (after the table pointer), read from the bytes of a loaded effect.
TEST(PlugInBasePart, HoldsEachFieldAtItsContractOffset)
{
    EffectInstance effect(module(), kHostValueA, kHostValueB);
    const auto* bytes = reinterpret_cast<const unsigned char*>(effect.raw());
    const bool wide = sizeof(void*) == 8;

    hostCallback callback = nullptr;
    std::memcpy(&callback, bytes + (wide ? 8 : 4), sizeof callback);
    EXPECT_EQ(callback, &RecordingHost::callback);
    EXPECT_EQ(bytes[wide ? 28 : 20], 0) << "reservedFlag";

    struct Field {
        const char* name;
        std::size_t offset32;
        std::size_t offset64;
        std::int32_t value;
    };
    const Field fields[] = {
        {"hostValueA", 24, 32, kHostValueA},  {"reservedWordA", 28, 36, 0}, {"reservedWordB", 32, 40, 0},
        {"hostValueB", 36, 44, kHostValueB}, {"reservedWordC", 40, 48, 2},
    };
    for (const Field& field : fields) {
        std::int32_t value = 0;
        std::memcpy(&value, bytes + (wide ? field.offset64 : field.offset32), sizeof value);
        EXPECT_EQ(value, field.value) << field.name;
    }
}

TEST(PlugInBasePart, HoldsTheLoadValuesWhateverIsCalled)
{
    EffectInstance effect(module(), kHostValueA, kHostValueB);
    const auto check = [&] {
        EXPECT_EQ(effect.raw()->hostValueA, kHostValueA);
        EXPECT_EQ(effect.raw()->hostValueB, kHostValueB);
        EXPECT_EQ(effect.raw()->reservedWordC, 2);
        EXPECT_EQ(effect.raw()->reservedWordA, 0);
        EXPECT_EQ(effect.raw()->reservedWordB, 0);
        EXPECT_EQ(effect.raw()->reservedFlag, 0);
    };
    check();
    effect.prepareProcessing();
    effect.setInt(kPropertyChannels, 5, 1);
    effect.setInt(kPropertyRepetitions, 3, 1);
    effect.setReal(kPropertyGainValue, -3.0);
    effect.setSampleRate(96000, 1);
    effect.setBlockSize(64, 1);
    effect.dataBlockA();
    effect.registerProperties();
    effect.inputCountHook(1, nullptr);
    effect.endProcessing();
    check();
}

}  // namespace
}  // namespace vorlanix::testing
