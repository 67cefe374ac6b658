// Hosts call back into the effect from inside its messages: on "PropertyChanged" a host reads the property
// to refresh its display, on a pin announcement it reads the pin names, while it answers "GetDefaultFormat"
// it may read or set properties or prepare. The contract forbids only Process during a reconfiguration.
//
// The table at the end calls every operation that a host may call outside Process from inside every
// message that the effect sends, nested two deep, while a script of host operations makes the effect send
// each of its messages. At every message the effect's state must satisfy its invariants as the interface
// shows them; after every operation of the script a block must come out right from a complete set of work
// buffers, or not at all. In the AddressSanitizer build (CI), any access outside the gain table or the work
// buffers and any leaked set fail the case too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORLANIX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLANIX_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VORLANIX_TEST_ADDRESS_SANITIZER
// The runtime's own record of a block's requested size (declared here as the runtime exports it).
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
extern "C" int __sanitizer_get_ownership(const volatile void* pointer);
#endif

namespace vorlanix::testing {
namespace {

using Calls = std::vector<Call>;
using ZQ = ZQEffect;

constexpr std::int32_t kBlock = 16;  // the host's block length in these tests
constexpr double kUntouched = -99.0;

PinFormat nativeFormat(std::int32_t samples)
{
    PinFormat format;
    std::memset(&format, 0, sizeof format);
    format.typeFlags = kTypeNative;
    format.sampleCount = samples;
    format.auxCount = samples;
    return format;
}

// Native pins for one block of the layout given, each array and record on the heap at its exact size, so
// that the sanitizers see any access beyond the layout the host was told. Input c holds 100 (c + 1) + j.
class Block {
public:
    Block(std::int32_t channels, std::int32_t outputs)
        : in(static_cast<std::size_t>(channels), std::vector<double>(kBlock)),
          out(static_cast<std::size_t>(outputs), std::vector<double>(kBlock, kUntouched)),
          inRecords(in.size()),
          outRecords(out.size()),
          inputs(in.size()),
          outputs_(out.size())
    {
        for (std::size_t c = 0; c < in.size(); ++c) {
            for (std::size_t j = 0; j < kBlock; ++j) in[c][j] = 100.0 * static_cast<double>(c + 1) + static_cast<double>(j);
            inRecords[c] = pinRecord(in[c].data(), kTypeNative, kBlock);
            inputs[c] = &inRecords[c];
        }
        for (std::size_t k = 0; k < out.size(); ++k) {
            outRecords[k] = pinRecord(out[k].data(), kTypeNative, kBlock);
            outputs_[k] = &outRecords[k];
        }
    }

    std::int32_t run(EffectInstance& fx) { return fx.process(inputs.data(), outputs_.data()); }
    bool untouched() const
    {
        for (const auto& samples : out)
            for (double sample : samples)
                if (sample != kUntouched) return false;
        return true;
    }

    std::vector<std::vector<double>> in;
    std::vector<std::vector<double>> out;

private:
    std::vector<PinFormat> inRecords;
    std::vector<PinFormat> outRecords;
    std::vector<PinFormat*> inputs;
    std::vector<PinFormat*> outputs_;
};

// What a host can read of the effect without changing it.
struct Seen {
    std::int32_t channels = 0;
    std::int32_t repetitions = 0;
    std::int32_t current = 0;  // -1 while coupled
    std::int32_t coupling = 0;
    std::int32_t bypass = 0;
    std::int32_t mute = 0;
    double gain = 0.0;         // of the current (or coupled) channel's entry
    std::int32_t scale = 0;
    std::vector<ChannelGain> table;
};

// Reads the effect as a host does and checks the invariants that must hold whenever the effect sends a
// message: 1..64 channels, channels x repetitions <= 64, the current channel in range (or -1 while
// coupled), a gain table of 16 bytes per channel that can be read in full. The table's TableBlockA goes
// through the host's callback unrecorded; `inCheck` tells the host's actions to leave it alone.
class Inspector {
public:
    explicit Inspector(EffectInstance& fx) : fx_(fx) {}

    bool inCheck() const { return inCheck_; }

    // For the host's onMessage: notes the table of a TableBlockA that the inspector asked for.
    void note(const Message& message)
    {
        if (inCheck_ && message.message() == M::TableBlockA) {
            tableValue_ = message.value;
            tablePointer_ = message.pointer;
            tableRecord_ = message.record;
        }
    }

    Seen read()
    {
        Seen seen;
        inCheck_ = true;
        seen.channels = fx_.getInt(kPropertyChannels);
        seen.repetitions = fx_.getInt(kPropertyRepetitions);
        seen.current = fx_.getInt(kPropertyCurrentChannel);
        seen.coupling = fx_.getInt(kPropertyCoupling);
        seen.bypass = fx_.getInt(kPropertyBypass);
        seen.mute = fx_.getInt(kPropertyMute);
        seen.gain = fx_.getReal(kPropertyGainValue);  // reads the current channel's entry
        seen.scale = fx_.getInt(kPropertyGainScale);
        const bool recording = fx_.host().recording;
        fx_.host().recording = false;
        tableRecord_.clear();
        tableValue_ = -1;
        fx_.dataBlockA();
        fx_.host().recording = recording;
        inCheck_ = false;
        if (tableRecord_.size() % sizeof(ChannelGain) == 0) {
            seen.table.resize(tableRecord_.size() / sizeof(ChannelGain));
            if (!tableRecord_.empty()) std::memcpy(seen.table.data(), tableRecord_.data(), tableRecord_.size());
        }
        return seen;
    }

    Seen check(const std::string& where)
    {
        const Seen seen = read();
        EXPECT_GE(seen.channels, 1) << where;
        EXPECT_LE(seen.channels, 64) << where;
        EXPECT_GE(seen.repetitions, 1) << where;
        EXPECT_LE(seen.channels * seen.repetitions, 64) << where;
        if (seen.coupling == 1) {
            EXPECT_EQ(seen.current, -1) << where;
        } else {
            EXPECT_GE(seen.current, 0) << where;
            EXPECT_LT(seen.current, seen.channels) << where;
        }
        EXPECT_EQ(tableValue_, seen.channels * 16) << where;
        EXPECT_EQ(tableRecord_.size(), static_cast<std::size_t>(seen.channels) * 16) << where;
#ifdef VORLANIX_TEST_ADDRESS_SANITIZER
        // Exactly channelCount entries: no more storage behind them either.
        if (__sanitizer_get_ownership(tablePointer_) != 0) {
            EXPECT_EQ(__sanitizer_get_allocated_size(tablePointer_), static_cast<std::size_t>(seen.channels) * 16)
                << where;
        }
#endif
        return seen;
    }

private:
    EffectInstance& fx_;
    bool inCheck_ = false;
    std::int32_t tableValue_ = -1;
    const void* tablePointer_ = nullptr;
    std::vector<std::uint8_t> tableRecord_;
};

double gainOf(const Seen& seen, std::int32_t channel)
{
    if (seen.bypass == 1) return 1.0;
    double value = seen.gain;
    std::int32_t scale = seen.scale;
    if (seen.coupling != 1) {
        value = seen.table.at(static_cast<std::size_t>(channel)).value;
        scale = seen.table.at(static_cast<std::size_t>(channel)).scale;
    }
    return scale == kScaleDecibels ? std::pow(10.0, value / 20.0) : value;
}

// Runs a block of the present layout. Either nothing is written (no work buffers), or every output holds
// its channel's input times the channel's gain over one common length and is untouched beyond it: a
// complete set of work buffers, all of one length.
void expectBlockFromCompleteSetOrNone(EffectInstance& fx, Inspector& inspector, const std::string& where,
                                      bool setRequired = false)
{
    const Seen seen = inspector.read();
    if (seen.channels < 1 || seen.channels * seen.repetitions > 64 ||
        seen.table.size() != static_cast<std::size_t>(seen.channels)) {
        ADD_FAILURE() << where << ": no block run over a broken layout";
        return;
    }
    Block block(seen.channels, seen.channels * seen.repetitions);
    EXPECT_EQ(block.run(fx), 1) << where;
    if (block.untouched()) {
        EXPECT_FALSE(setRequired) << where << ": no work buffers";
        return;
    }
    std::size_t length = 0;
    while (length < kBlock && block.out[0][length] != kUntouched) ++length;
    for (std::size_t k = 0; k < block.out.size(); ++k) {
        const auto c = static_cast<std::int32_t>(k % static_cast<std::size_t>(seen.channels));
        const double gain = gainOf(seen, c);
        for (std::size_t j = 0; j < kBlock; ++j) {
            const double wanted = j >= length ? kUntouched
                                  : seen.mute != 0 ? 0.0
                                                   : block.in[static_cast<std::size_t>(c)][j] * gain;
            if (std::fabs(block.out[k][j] - wanted) > 1e-9 * std::fabs(wanted)) {
                ADD_FAILURE() << where << ": output " << k << " sample " << j << " is " << block.out[k][j]
                              << ", expected " << wanted << " (length " << length << ")";
                return;
            }
        }
    }
    if (setRequired) {
        EXPECT_EQ(length, static_cast<std::size_t>(kBlock)) << where;
    }
}

class ReentrancyTest : public EffectTest {
protected:
    ReentrancyTest() : inspector(fx())
    {
        host().setBlockLength(kBlock);
        host().onMessage = [this](const Message& message) { inspector.note(message); };
    }

    // Runs `action` from inside the first message with `code` (once).
    void once(M code, std::function<void()> action)
    {
        host().onCode(code, [this, code, action](ZQ*, const Message&) {
            if (inspector.inCheck()) return;
            host().onCode(code, nullptr);
            action();
        });
    }

    Inspector inspector;
};

// --- Calls from inside the messages of a reconfiguration ------------------------------------------

// A channel decrease stores the smaller table, the count and the corrected current channel before its
// first message: inside it, the current channel is the last one that remains and its gain is that
// channel's entry, which the host can read, write and step.
TEST_F(ReentrancyTest, ChannelDecreaseShowsTheCorrectedCurrentChannelInsideItsFirstMessage)
{
    fx().setInt(kPropertyChannels, 8, 1);
    fx().setInt(kPropertyCurrentChannel, 6, 1);
    fx().setReal(kPropertyGainValue, 2.0, 1);
    fx().setInt(kPropertyCurrentChannel, 3, 1);
    fx().setInt(kPropertyGainScale, kScaleDecibels, 1);
    fx().setReal(kPropertyGainValue, 6.0, 1);
    fx().setInt(kPropertyCurrentChannel, 6, 1);
    host().clear();

    Seen inside;
    double stepped = 1.0;
    std::int32_t stepResult = -1;
    once(M::GetDefaultFormat, [&] {
        inside = inspector.check("inside GetDefaultFormat");
        host().recording = false;  // the record keeps the change's own messages
        stepResult = fx().stepValue(kPropertyGainValue, 1, 2, &stepped);
        fx().setReal(kPropertyGainValue, 9.0, 1);
        fx().setInt(kPropertyGainScale, 7, 1);
        host().recording = true;
    });
    fx().setInt(kPropertyChannels, 4, 1);

    EXPECT_EQ(inside.channels, 4);
    EXPECT_EQ(inside.current, 3);
    EXPECT_EQ(inside.gain, 6.0);  // entry 3's, not the old current channel's
    EXPECT_EQ(inside.scale, kScaleDecibels);
    EXPECT_EQ(stepResult, 1);
    EXPECT_EQ(stepped, 7.0);
    const Seen after = inspector.check("after");
    ASSERT_EQ(after.table.size(), 4u);
    EXPECT_EQ(after.table[3].value, 9.0);
    EXPECT_EQ(after.table[3].scale, 7);
    // The messages are those of the change alone, the corrections' notices included.
    const Calls calls = host().calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
              (Calls{{M::GetDefaultFormat, 0, kAnyPointer},
                     {M::PropertyChanged, kPropertyCurrentChannel, nullptr},
                     {M::PropertyChanged, kPropertyGainValue, nullptr},
                     {M::PropertyChanged, kPropertyGainScale, nullptr}}));
}

// A preparation or a channel change made from inside the GetDefaultFormat of another one builds the set
// that stays: the outer call keeps it and stacks none over it (the sanitizer build sees any leak; the
// allocation tests count the blocks in the others). The set is complete for the count in force.
struct NestedBuild {
    const char* name;
    std::function<void(EffectInstance&)> outer;
    std::function<void(EffectInstance&)> nested;
    std::int32_t channels;  // afterwards
};

class NestedBuildTest : public ReentrancyTest, public ::testing::WithParamInterface<NestedBuild> {};

TEST_P(NestedBuildTest, LeavesOneCompleteSetForTheCountInForce)
{
    fx().setInt(kPropertyChannels, 8, 1);
    fx().prepareProcessing();
    host().clear();
    once(M::GetDefaultFormat, [this] { GetParam().nested(fx()); });
    GetParam().outer(fx());
    const Seen after = inspector.check("after");
    EXPECT_EQ(after.channels, GetParam().channels);
    expectBlockFromCompleteSetOrNone(fx(), inspector, "after", true);
}

const NestedBuild kNestedBuilds[] = {
    {"PrepareInPrepare", [](EffectInstance& fx) { fx.prepareProcessing(); },
     [](EffectInstance& fx) { fx.prepareProcessing(); }, 8},
    {"PrepareInChannelChange", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 4, 1); },
     [](EffectInstance& fx) { fx.prepareProcessing(); }, 4},
    {"ChannelChangeInPrepare", [](EffectInstance& fx) { fx.prepareProcessing(); },
     [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 3, 1); }, 3},
    {"ChannelChangeInChannelChange", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 4, 1); },
     [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 16, 1); }, 16},
    {"ThreeDeep", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 2, 1); },
     [](EffectInstance& fx) {
         fx.host().onCode(M::GetDefaultFormat, [&fx](ZQ*, const Message&) {
             fx.host().onCode(M::GetDefaultFormat, nullptr);
             fx.prepareProcessing();
         });
         fx.setInt(kPropertyChannels, 5, 1);
     },
     5},
};
INSTANTIATE_TEST_SUITE_P(Builds, NestedBuildTest, ::testing::ValuesIn(kNestedBuilds),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The outer change finishes from the state that a nested one left: its announcement shows the nested
// change's layout, not its own, and every pin number stays below the count last announced.
TEST_F(ReentrancyTest, OuterChannelChangeAnnouncesTheLayoutThatANestedChangeLeft)
{
    once(M::GetDefaultFormat, [this] { fx().setInt(kPropertyChannels, 3, 1); });
    fx().setInt(kPropertyChannels, 8, 1);
    const Calls calls = host().calls();
    std::int32_t inputs = -1;
    std::int32_t outputs = -1;
    for (const Call& call : calls) {
        if (call.code == M::SetInputCount) inputs = call.value;
        if (call.code == M::SetOutputCount) outputs = call.value;
        if (call.code == M::SetInputFormat) {
            EXPECT_LT(call.value, inputs);
        }
        if (call.code == M::SetOutputFormat) {
            EXPECT_LT(call.value, outputs);
        }
    }
    EXPECT_EQ(inputs, 3);
    EXPECT_EQ(outputs, 3);
    EXPECT_EQ(calls.back(), (Call{M::PropertyChanged, kPropertyChannels, nullptr}));
    EXPECT_EQ(inspector.check("after").channels, 3);
}

// A channel increase that forces the repetitions down stores both counts before its first message: the
// host never sees more than 64 outputs, neither in the counts it reads nor in a nested announcement.
TEST_F(ReentrancyTest, ChannelIncreaseNeverShowsMoreThanSixtyFourOutputs)
{
    fx().setInt(kPropertyRepetitions, 32, 1);
    host().clear();
    Seen inside;
    std::vector<std::int32_t> nestedOutputCounts;
    once(M::GetDefaultFormat, [&] {
        inside = inspector.check("inside GetDefaultFormat");
        host().onCode(M::SetOutputCount,
                      [&](ZQ*, const Message& message) { nestedOutputCounts.push_back(message.value); });
        PinFormat format = nativeFormat(kBlock);
        fx().applyPinFormat(0, 0, &format);
        char name[32];
        fx().getPinName(63, 1, name);
        EXPECT_STREQ(name, "Gain[63]");
    });
    fx().setInt(kPropertyChannels, 64, 1);
    EXPECT_EQ(inside.channels, 64);
    EXPECT_EQ(inside.repetitions, 1);
    // Both announcements that followed (the forced repetition change's and the channel change's) count 64.
    EXPECT_EQ(nestedOutputCounts, (std::vector<std::int32_t>{64, 64}));
    std::int32_t formats = 0;
    for (const Call& call : host().calls()) {
        if (call.code == M::SetOutputFormat) {
            EXPECT_LT(call.value, 64);
            ++formats;
        }
    }
    EXPECT_EQ(formats, 64 + 64 + 64);  // the nested update's, then both announcements'
}

// Process from inside a reconfiguration (a host's breach) returns 1 and writes nothing, whatever the
// layout the host's arrays were made for: the effect may already hold counts that the host has not been
// told yet. Here the arrays are those of the layout before the change, each at its exact size.
struct Reconfiguration {
    const char* name;
    std::function<void(EffectInstance&)> change;
};

class ProcessInsideReconfigurationTest : public ReentrancyTest,
                                         public ::testing::WithParamInterface<Reconfiguration> {};

TEST_P(ProcessInsideReconfigurationTest, ReturnsOneAndWritesNothingInsideEveryMessage)
{
    fx().setInt(kPropertyRepetitions, 16, 1);  // 2 channels x 16 outputs
    fx().prepareProcessing();
    host().clear();
    const Seen before = inspector.read();
    int blocks = 0;
    int depth = 0;
    auto breach = [&](ZQ*, const Message& message) {
        if (inspector.inCheck() || depth >= 2) return;
        ++depth;
        Block block(before.channels, before.channels * before.repetitions);
        EXPECT_EQ(block.run(fx()), 1) << hostMessageName(message.code);
        EXPECT_TRUE(block.untouched()) << "inside " << hostMessageName(message.code) << " " << message.value
                                       << " at depth " << depth;
        ++blocks;
        // Also from inside the notice of a gain change that the host makes inside the reconfiguration.
        if (depth == 1) fx().setReal(kPropertyGainValue, 3.0 + blocks, 1);
        --depth;
    };
    for (const M code : {M::GetDefaultFormat, M::PropertyChanged, M::SetInputCount, M::SetInputFormat,
                         M::SetOutputCount, M::SetOutputFormat, M::BeginPinUpdate, M::EndPinUpdate,
                         M::ReportPropertyValue}) {
        host().onCode(code, breach);
    }
    GetParam().change(fx());
    host().clearHooks();
    EXPECT_GT(blocks, 0);
    inspector.check("after");
    expectBlockFromCompleteSetOrNone(fx(), inspector, "after");
}

const Reconfiguration kReconfigurations[] = {
    {"ChannelIncreaseForcingRepetitions", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 64); }},
    {"ChannelDecrease", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 1); }},
    {"RepetitionChange", [](EffectInstance& fx) { fx.setInt(kPropertyRepetitions, 3); }},
    {"PinFormat",
     [](EffectInstance& fx) {
         PinFormat format = nativeFormat(kBlock);
         fx.applyPinFormat(0, 0, &format);
     }},
    {"PinTypeProperty",
     [](EffectInstance& fx) {
         PinFormat format = nativeFormat(kBlock);
         fx.setProperty(kPropertyPinType, &format);
     }},
    {"PrepareProcessing", [](EffectInstance& fx) { fx.prepareProcessing(); }},
};
INSTANTIATE_TEST_SUITE_P(Changes, ProcessInsideReconfigurationTest, ::testing::ValuesIn(kReconfigurations),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Outside a reconfiguration the state is the one the host was told, and a block from inside a message (a
// gain change's notice, here) is processed against it.
TEST_F(ReentrancyTest, ProcessInsideAGainNoticeUsesTheNewGain)
{
    fx().prepareProcessing();
    Block block(2, 2);
    std::int32_t result = 0;
    once(M::PropertyChanged, [&] { result = block.run(fx()); });
    fx().setReal(kPropertyGainValue, 0.5, 1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(block.out[0][3], block.in[0][3] * 0.5);
    EXPECT_EQ(block.out[1][3], block.in[1][3]);
}

// --- Every operation from inside every message ------------------------------------------------------

struct Operation {
    const char* name;
    void (*run)(EffectInstance& fx);
};

std::int32_t outputsOf(EffectInstance& fx) { return fx.getInt(kPropertyChannels) * fx.getInt(kPropertyRepetitions); }

// Every operation that a host may call outside Process, each in a form that does something, and Process.
const Operation kOperations[] = {
    {"GetName", [](EffectInstance& fx) { (void)fx.name(); }},
    {"PrepareProcessing", [](EffectInstance& fx) { fx.prepareProcessing(); }},
    {"EndProcessing", [](EffectInstance& fx) { fx.endProcessing(); }},
    {"GetPinName",
     [](EffectInstance& fx) {
         char text[32];
         fx.getPinName(fx.getInt(kPropertyChannels) - 1, 0, text);
         fx.getPinName(outputsOf(fx) - 1, 1, text);
     }},
    {"NotifyHostA", [](EffectInstance& fx) { fx.notifyHostA(); }},
    {"NotifyHostB", [](EffectInstance& fx) { fx.notifyHostB(); }},
    {"InputCountHook", [](EffectInstance& fx) { fx.inputCountHook(1, nullptr); }},
    {"OutputCountHook", [](EffectInstance& fx) { fx.outputCountHook(1, nullptr); }},
    {"SetBypass", [](EffectInstance& fx) { fx.setInt(kPropertyBypass, 1 - fx.getInt(kPropertyBypass)); }},
    {"SetPinType",
     [](EffectInstance& fx) {
         PinFormat format = nativeFormat(kBlock / 2);
         fx.setProperty(kPropertyPinType, &format);
     }},
    {"SetGainValue", [](EffectInstance& fx) { fx.setReal(kPropertyGainValue, fx.getReal(kPropertyGainValue) + 0.25); }},
    {"SetGainScale", [](EffectInstance& fx) { fx.setInt(kPropertyGainScale, 1 - fx.getInt(kPropertyGainScale)); }},
    {"SetFewerChannels", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 3); }},
    {"SetMoreChannels", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 64); }},
    {"SetCurrentChannel", [](EffectInstance& fx) { fx.setInt(kPropertyCurrentChannel, 63); }},
    {"SetCoupling", [](EffectInstance& fx) { fx.setInt(kPropertyCoupling, 1 - fx.getInt(kPropertyCoupling)); }},
    {"SetRepetitions", [](EffectInstance& fx) { fx.setInt(kPropertyRepetitions, 64); }},
    {"SetMute", [](EffectInstance& fx) { fx.setInt(kPropertyMute, 1 - fx.getInt(kPropertyMute)); }},
    {"GetEveryProperty",
     [](EffectInstance& fx) {
         PinFormat format;
         fx.getProperty(kPropertyPinType, &format);
         for (const std::int32_t id : {kPropertyBypass, kPropertyGainScale, kPropertyChannels, kPropertyCurrentChannel,
                                       kPropertyCoupling, kPropertyRepetitions, kPropertyMute}) {
             (void)fx.getInt(id);
         }
         (void)fx.getReal(kPropertyGainValue);
     }},
    {"GetDefaultPinFormat",
     [](EffectInstance& fx) {
         PinFormat format;
         fx.getDefaultPinFormat(0, 0, &format);
         fx.getDefaultPinFormat(0, 1, &format);
     }},
    {"ReservedSlots",
     [](EffectInstance& fx) {
         fx.call<std::int32_t>(kSlotReserved13);
         fx.call<std::int32_t>(kSlotReserved14, 1);
         fx.call<std::int32_t>(kSlotReserved15, 1, 2, 3, 4, 5, 6, 7);
         fx.call<std::int32_t>(kSlotReserved16, 1, 2);
         fx.call<void>(kSlotReserved21, 1, 2, 3);
         fx.call<std::int32_t>(kSlotReserved23, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
     }},
    {"DataBlockA", [](EffectInstance& fx) { fx.dataBlockA(); }},
    {"DataBlockB", [](EffectInstance& fx) { fx.dataBlockB(); }},
    {"SetSampleRate", [](EffectInstance& fx) { fx.setSampleRate(44100, 1); }},
    {"SetBlockSize", [](EffectInstance& fx) { fx.setBlockSize(256, 1); }},
    {"ApplyPinFormat",
     [](EffectInstance& fx) {
         PinFormat format = nativeFormat(kBlock / 4);
         fx.applyPinFormat(0, 0, &format);
     }},
    {"StepValue",
     [](EffectInstance& fx) {
         double direction = 1.0;
         fx.stepValue(kPropertyGainValue, 1, 2, &direction);
     }},
    {"RegisterProperties", [](EffectInstance& fx) { fx.registerProperties(); }},
    // The host's breach: a block over arrays of the layout that the effect reports at that moment. It returns
    // 1 and stays within them (and writes nothing while a reconfiguration is in progress).
    {"ProcessAsABreach",
     [](EffectInstance& fx) {
         const std::int32_t channels = fx.getInt(kPropertyChannels);
         Block block(channels, outputsOf(fx));
         EXPECT_EQ(block.run(fx), 1);
     }},
};

// Every message that the effect sends.
const M kMessages[] = {M::SetInputCount,    M::SetOutputCount,   M::SetInputFormat,   M::SetOutputFormat,
                       M::GetDefaultFormat, M::QuerySampleCount, M::TableBlockA,      M::TableBlockB,
                       M::RegisterProperty, M::PropertyChanged,  M::UpdatePropertyState, M::HostNoticeA,
                       M::HostNoticeB,      M::BeginPinUpdate,   M::EndPinUpdate,     M::ReportPropertyValue};

// The host's script: operations that together make the effect send every message, the reconfigurations
// first from a state where they correct the current channel and force the repetitions down.
const Operation kScript[] = {
    {"fewer channels below the current channel", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 4); }},
    {"more repetitions", [](EffectInstance& fx) { fx.setInt(kPropertyRepetitions, 16); }},
    {"more channels forcing the repetitions down", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 16); }},
    {"PrepareProcessing", [](EffectInstance& fx) { fx.prepareProcessing(); }},
    {"ApplyPinFormat",
     [](EffectInstance& fx) {
         PinFormat format = nativeFormat(kBlock);
         fx.applyPinFormat(0, 0, &format);
     }},
    {"Pin Type",
     [](EffectInstance& fx) {
         PinFormat format = nativeFormat(kBlock);
         fx.setProperty(kPropertyPinType, &format);
     }},
    {"gain value", [](EffectInstance& fx) { fx.setReal(kPropertyGainValue, 2.0); }},
    {"gain scale", [](EffectInstance& fx) { fx.setInt(kPropertyGainScale, kScaleDecibels); }},
    {"current channel", [](EffectInstance& fx) { fx.setInt(kPropertyCurrentChannel, 1); }},
    {"coupling on", [](EffectInstance& fx) { fx.setInt(kPropertyCoupling, 1); }},
    {"coupling off", [](EffectInstance& fx) { fx.setInt(kPropertyCoupling, 0); }},
    {"bypass", [](EffectInstance& fx) { fx.setInt(kPropertyBypass, 0); }},
    {"mute", [](EffectInstance& fx) { fx.setInt(kPropertyMute, 0); }},
    {"reading Pin Type",
     [](EffectInstance& fx) {
         PinFormat format;
         fx.getProperty(kPropertyPinType, &format);
     }},
    {"DataBlockA", [](EffectInstance& fx) { fx.dataBlockA(); }},
    {"DataBlockB", [](EffectInstance& fx) { fx.dataBlockB(); }},
    {"RegisterProperties", [](EffectInstance& fx) { fx.registerProperties(); }},
    {"NotifyHostA", [](EffectInstance& fx) { fx.notifyHostA(); }},
    {"OutputCountHook", [](EffectInstance& fx) { fx.outputCountHook(0, nullptr); }},
    {"GetDefaultPinFormat",
     [](EffectInstance& fx) {
         PinFormat format;
         fx.getDefaultPinFormat(0, 1, &format);
     }},
    {"SetBlockSize", [](EffectInstance& fx) { fx.setBlockSize(kBlock, 1); }},
    {"fewer channels to one", [](EffectInstance& fx) { fx.setInt(kPropertyChannels, 1); }},
    {"EndProcessing", [](EffectInstance& fx) { fx.endProcessing(); }},
};

using Pair = std::tuple<M, std::size_t>;

class CallbackTableTest : public ReentrancyTest, public ::testing::WithParamInterface<Pair> {
protected:
    // The hook of the message under test: the operation, from inside every message with that code that the
    // script's operations send, and once more from inside the first such message of each of those nested
    // calls; never deeper.
    void arm()
    {
        const auto [code, index] = GetParam();
        const Operation& operation = kOperations[index];
        host().onCode(code, [this, &operation](ZQ*, const Message& message) {
            if (inspector.inCheck() || depth_ >= 2 || (depth_ == 1 && nestedOnce_)) return;
            if (depth_ == 1) nestedOnce_ = true;
            if (depth_ == 0) nestedOnce_ = false;
            ++depth_;
            ++calls_;
            operation.run(fx());
            --depth_;
            inspector.check(std::string("after ") + operation.name + " inside " + hostMessageName(message.code));
        });
        host().onMessage = [this](const Message& message) {
            inspector.note(message);
            if (inspector.inCheck() || ::testing::Test::HasFailure()) return;
            inspector.check(std::string("inside ") + hostMessageName(message.code) + " " +
                            std::to_string(message.value) + " at depth " + std::to_string(depth_));
        };
    }

    int depth_ = 0;
    bool nestedOnce_ = false;
    int calls_ = 0;
};

TEST_P(CallbackTableTest, OperationInsideMessageKeepsTheEffectConsistent)
{
    fx().setInt(kPropertyChannels, 8, 1);
    fx().setInt(kPropertyRepetitions, 4, 1);
    fx().setInt(kPropertyCurrentChannel, 6, 1);
    fx().prepareProcessing();
    arm();
    for (const Operation& step : kScript) {
        step.run(fx());
        host().clear();
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "stopped after \"" << step.name << "\"";
            return;
        }
        host().clearHooks();
        expectBlockFromCompleteSetOrNone(fx(), inspector, std::string("after \"") + step.name + "\"");
        arm();
    }
    host().clearHooks();
    EXPECT_GT(calls_, 0) << "the script sent no such message";
    fx().prepareProcessing();
    expectBlockFromCompleteSetOrNone(fx(), inspector, "after preparing again", true);
}

std::string pairName(const ::testing::TestParamInfo<Pair>& info)
{
    const auto [code, index] = info.param;
    return std::string(kOperations[index].name) + "Inside" + hostMessageName(static_cast<std::int32_t>(code));
}

INSTANTIATE_TEST_SUITE_P(EveryPair, CallbackTableTest,
                         ::testing::Combine(::testing::ValuesIn(kMessages),
                                            ::testing::Range<std::size_t>(0, std::size(kOperations))),
                         pairName);

}  // namespace
}  // namespace vorlanix::testing
