// Storage that cannot be had, injected into the module's own allocations one at a time, at every
// allocation an operation makes (and, in a second pass, at every one from there on). Whatever fails, the
// effect loses nothing it owned, never keeps a partly built work-buffer set (a block is then processed
// either completely or not at all), keeps its limits, and works again as soon as storage can be had.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/AllocationFixture.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

namespace hook = allocation;

constexpr long kMostAllocations = 256;  // far more than any single operation makes
constexpr double kUntouched = -12345.5;

// Blocks that the module allocated since the last reset and has not released.
std::size_t unreleasedBlocks()
{
    std::multiset<void*> live;
    for (const hook::Event& event : hook::events()) {
        if (event.kind == hook::Event::Allocate && event.address != nullptr) {
            live.insert(event.address);
        } else if (event.kind == hook::Event::Release) {
            const auto found = live.find(event.address);
            if (found != live.end()) live.erase(found);
        }
    }
    return live.size();
}

// Stops injecting failures, keeping the events recorded so far.
void allocationsSucceedAgain() { hook::failAt(-1); }

enum class Outcome { Complete, Nothing, Partial };

std::string describe(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Complete: return "complete";
    case Outcome::Nothing: return "nothing written";
    case Outcome::Partial: return "partly written";
    }
    return "?";
}

// One native block of `length` samples on every pin. With unity gains every output must equal its
// channel's input; an output still holding its fill was not written.
Outcome processBlock(EffectInstance& fx, std::int32_t length)
{
    const std::int32_t channels = fx.getInt(kPropertyChannels);
    const std::int32_t outputs = channels * fx.getInt(kPropertyRepetitions);
    const auto samples = static_cast<std::size_t>(length);
    std::vector<std::vector<double>> in(static_cast<std::size_t>(channels), std::vector<double>(samples));
    std::vector<std::vector<double>> out(static_cast<std::size_t>(outputs), std::vector<double>(samples, kUntouched));
    std::vector<PinFormat> inPins;
    std::vector<PinFormat> outPins;
    for (std::int32_t c = 0; c < channels; ++c) {
        auto& buffer = in[static_cast<std::size_t>(c)];
        for (std::size_t j = 0; j < samples; ++j) buffer[j] = (c + 1) * 1000.0 + static_cast<double>(j);
        inPins.push_back(pinRecord(buffer.data(), kTypeNative, length));
    }
    for (auto& buffer : out) outPins.push_back(pinRecord(buffer.data(), kTypeNative, length));
    std::vector<PinFormat*> inputs;
    std::vector<PinFormat*> outputPointers;
    for (auto& pin : inPins) inputs.push_back(&pin);
    for (auto& pin : outPins) outputPointers.push_back(&pin);

    const std::size_t allocationsBefore = hook::allocationCount();
    EXPECT_EQ(fx.process(inputs.data(), outputPointers.data()), 1);
    EXPECT_EQ(hook::allocationCount(), allocationsBefore) << "Process allocated";

    std::size_t complete = 0;
    std::size_t untouched = 0;
    for (std::int32_t k = 0; k < outputs; ++k) {
        const auto& buffer = out[static_cast<std::size_t>(k)];
        if (buffer == in[static_cast<std::size_t>(k % channels)]) ++complete;
        if (std::all_of(buffer.begin(), buffer.end(), [](double x) { return x == kUntouched; })) ++untouched;
    }
    if (length > 0 && complete == static_cast<std::size_t>(outputs)) return Outcome::Complete;
    if (untouched == static_cast<std::size_t>(outputs)) return Outcome::Nothing;
    return Outcome::Partial;
}

// The limits, and the gain table of 16 bytes per channel, as the interface shows them.
void expectConsistent(EffectInstance& fx)
{
    const std::int32_t channels = fx.getInt(kPropertyChannels);
    const std::int32_t repetitions = fx.getInt(kPropertyRepetitions);
    const std::int32_t current = fx.getInt(kPropertyCurrentChannel);
    EXPECT_GE(channels, 1);
    EXPECT_LE(channels, kMaxChannels);
    EXPECT_GE(repetitions, 1);
    EXPECT_LE(channels * repetitions, kMaxChannels);
    if (fx.getInt(kPropertyCoupling) == 1) {
        EXPECT_EQ(current, -1);
    } else {
        EXPECT_GE(current, 0);
        EXPECT_LT(current, channels);
    }
    fx.host().clear();
    fx.dataBlockA();
    ASSERT_EQ(fx.host().messages().size(), 1u);
    EXPECT_EQ(fx.host().messages()[0].value, channels * 16);
    fx.host().clear();
}

class AllocationFailureTest : public ModuleAllocationTest {
protected:

    // Runs `operation` on a fresh effect made ready by `setUp`, with the module's allocation number k
    // failing (and, if sticky, every one after it), for every k that the operation reaches. After each
    // run `check` sees the effect with allocations succeeding again and whether a failure was reached;
    // once the effect is gone, every block allocated since the operation began has been released.
    template <class SetUp, class Operation, class Check>
    void forEveryFailure(SetUp setUp, Operation operation, Check check)
    {
        for (const bool sticky : {false, true}) {
            long k = 0;
            for (; k < kMostAllocations; ++k) {
                SCOPED_TRACE("allocation " + std::to_string(k) + (sticky ? " and every later one" : "") + " fails");
                bool reached = false;
                {
                    EffectInstance fx(module());
                    fx.host().setBlockLength(64);
                    setUp(fx);
                    fx.host().clear();
                    hook::reset();
                    hook::failAt(k, sticky);
                    operation(fx);
                    reached = hook::allocationCount() > static_cast<std::size_t>(k);
                    sent_ = fx.host().messages().size();
                    allocationsSucceedAgain();
                    expectConsistent(fx);
                    check(fx, reached);
                }
                EXPECT_EQ(unreleasedBlocks(), 0u) << "blocks leaked";
                if (!reached) break;
            }
            EXPECT_GT(k, 0) << "the operation allocated nothing";
            EXPECT_LT(k, kMostAllocations);
        }
    }

    std::size_t sent_ = 0;  // messages of the operation in the present run
};

TEST_F(AllocationFailureTest, LoadEffectReturnsNullAndKeepsNothing)
{
    for (const bool sticky : {false, true}) {
        long k = 0;
        for (; k < kMostAllocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + (sticky ? " and every later one" : "") + " fails");
            hook::reset();
            hook::failAt(k, sticky);
            ZQEffect* effect = module().loadEffect(&hosting::RecordingHost::callback, 0, 0);
            const bool reached = hook::allocationCount() > static_cast<std::size_t>(k);
            allocationsSucceedAgain();
            if (!reached) {
                ASSERT_NE(effect, nullptr);
                module().unloadEffect(effect);
                EXPECT_EQ(unreleasedBlocks(), 0u);
                break;
            }
            EXPECT_EQ(effect, nullptr);
            EXPECT_EQ(unreleasedBlocks(), 0u) << "a failed LoadEffect kept storage";
        }
        EXPECT_EQ(k, 2) << "the effect object and its gain table";
    }
}

TEST_F(AllocationFailureTest, PrepareProcessingBuildsAWholeSetOrNone)
{
    for (const std::int32_t channels : {1, 4, 64}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        forEveryFailure([&](EffectInstance& fx) { fx.setInt(kPropertyChannels, channels); },
                        [](EffectInstance& fx) { fx.prepareProcessing(); },
                        [](EffectInstance& fx, bool reached) {
                            const Outcome outcome = processBlock(fx, 64);
                            EXPECT_EQ(describe(outcome), describe(reached ? Outcome::Nothing : Outcome::Complete));
                            fx.prepareProcessing();
                            EXPECT_EQ(describe(processBlock(fx, 64)), describe(Outcome::Complete));
                        });
    }
}

TEST_F(AllocationFailureTest, ChannelChangeWithoutStorage)
{
    struct Case {
        std::int32_t from;
        std::int32_t to;
        bool prepared;
    };
    for (const Case& change : {Case{2, 5, true}, Case{2, 5, false}, Case{64, 3, true}, Case{8, 1, false},
                               Case{1, 0, false}}) {
        SCOPED_TRACE(std::to_string(change.from) + " to " + std::to_string(change.to) + " channels" +
                     (change.prepared ? ", prepared" : ""));
        std::vector<std::uint8_t> tableBefore;
        Outcome before = Outcome::Nothing;
        forEveryFailure(
            [&](EffectInstance& fx) {
                fx.setInt(kPropertyChannels, change.from);  // builds a set unless the count stays
                fx.setInt(kPropertyCurrentChannel, change.from - 1);
                fx.setReal(kPropertyGainValue, 1.0);
                if (change.prepared) fx.prepareProcessing();
                before = processBlock(fx, 64);
                fx.host().clear();
                fx.dataBlockA();
                tableBefore = fx.host().messages().at(0).record;
            },
            [&](EffectInstance& fx) { fx.setInt(kPropertyChannels, change.to, 1); },  // quiet: no echo
            [&](EffectInstance& fx, bool reached) {
                if (sent_ == 0) {
                    // No new gain table: the effect is exactly as it was (its table, its set) and said nothing.
                    EXPECT_TRUE(reached);
                    EXPECT_EQ(fx.getInt(kPropertyChannels), change.from);
                    fx.dataBlockA();
                    EXPECT_EQ(fx.host().messages().at(0).record, tableBefore);
                    fx.host().clear();
                    EXPECT_EQ(describe(processBlock(fx, 64)), describe(before));
                } else {
                    EXPECT_EQ(fx.getInt(kPropertyChannels), std::clamp(change.to, 1, kMaxChannels));
                    EXPECT_EQ(describe(processBlock(fx, 64)), describe(reached ? Outcome::Nothing : Outcome::Complete));
                }
                // Storage again: the next change or preparation works in full.
                fx.prepareProcessing();
                EXPECT_EQ(describe(processBlock(fx, 64)), describe(Outcome::Complete));
                fx.setInt(kPropertyChannels, 7);
                EXPECT_EQ(fx.getInt(kPropertyChannels), 7);
                EXPECT_EQ(describe(processBlock(fx, 64)), describe(Outcome::Complete));
            });
    }
}

TEST_F(AllocationFailureTest, PinFormatChangeResizesTheWholeSetOrLeavesNone)
{
    // Through ApplyPinFormat and through SetProperty of "Pin Type".
    for (const bool throughProperty : {false, true}) {
        SCOPED_TRACE(throughProperty ? "SetProperty" : "ApplyPinFormat");
        PinFormat format = pinRecord(nullptr, kTypeNative, 128);
        forEveryFailure(
            [](EffectInstance& fx) {
                fx.setInt(kPropertyChannels, 3);
                fx.setInt(kPropertyRepetitions, 2);
                fx.prepareProcessing();
            },
            [&](EffectInstance& fx) {
                if (throughProperty) {
                    fx.setProperty(kPropertyPinType, &format);
                } else {
                    fx.applyPinFormat(0, 0, &format);
                }
            },
            [](EffectInstance& fx, bool reached) {
                EXPECT_EQ(describe(processBlock(fx, 128)), describe(reached ? Outcome::Nothing : Outcome::Complete));
                fx.prepareProcessing();  // back to the host's 64 samples
                EXPECT_EQ(describe(processBlock(fx, 64)), describe(Outcome::Complete));
            });
    }
}

TEST_F(AllocationFailureTest, RepetitionChangeNeedsNoStorage)
{
    for (const bool prepared : {true, false}) {
        hook::reset();
        EffectInstance fx(module());
        fx.host().setBlockLength(32);
        if (prepared) {
            fx.setInt(kPropertyChannels, 3);
            fx.prepareProcessing();
        }
        hook::reset();
        hook::failAt(0, true);
        fx.setInt(kPropertyRepetitions, 21);
        fx.setInt(kPropertyRepetitions, 0);
        fx.setInt(kPropertyRepetitions, 5);
        EXPECT_EQ(hook::allocationCount(), 0u);
        EXPECT_EQ(fx.getInt(kPropertyRepetitions), 5);
        expectConsistent(fx);
        EXPECT_EQ(describe(processBlock(fx, 32)), describe(prepared ? Outcome::Complete : Outcome::Nothing));
    }
}

// With no storage at all, every operation of the table still leaves a consistent effect that processes
// completely or not at all; once storage returns, preparing makes it whole.
TEST_F(AllocationFailureTest, EveryOperationWithoutAnyStorage)
{
    EffectInstance fx(module());
    fx.host().setBlockLength(48);
    fx.prepareProcessing();
    hook::reset();
    hook::failAt(0, true);

    char text[64] = {};
    double real = 1.0;
    std::int32_t integer = 9;
    PinFormat format = pinRecord(nullptr, kTypeNative, 16);
    PinFormat refused = pinRecord(nullptr, kTypeInt16, 16);
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"GetName", [&] { fx.getName(text); }},
        {"GetPinName", [&] { fx.getPinName(70, 1, text); }},
        {"NotifyHostA", [&] { fx.notifyHostA(); }},
        {"OutputCountHook", [&] { fx.outputCountHook(3, nullptr); }},
        {"RegisterProperties", [&] { fx.registerProperties(); }},
        {"GetProperty Pin Type", [&] { fx.getProperty(kPropertyPinType, &format); }},
        {"GetDefaultPinFormat", [&] { fx.getDefaultPinFormat(0, 1, &format); }},
        {"DataBlockB", [&] { fx.dataBlockB(); }},
        {"SetSampleRate", [&] { fx.setSampleRate(44100, 1); }},
        {"SetBlockSize", [&] { fx.setBlockSize(256, 1); }},
        {"StepValue", [&] { fx.stepValue(kPropertyGainValue, 1, 2, &real); }},
        {"gain, scale, coupling, bypass, mute", [&] {
             fx.setReal(kPropertyGainValue, 1.0);
             fx.setInt(kPropertyGainScale, 0);
             fx.setInt(kPropertyCoupling, 1);
             fx.setInt(kPropertyCoupling, 0);
             fx.setInt(kPropertyBypass, 1);
             fx.setInt(kPropertyMute, 0);
         }},
        {"current channel", [&] { fx.setInt(kPropertyCurrentChannel, integer); }},
        {"repetitions", [&] { fx.setInt(kPropertyRepetitions, 4); }},
        {"refused pin format", [&] { fx.applyPinFormat(0, 0, &refused); }},
        {"pin format", [&] { fx.applyPinFormat(0, 0, &format); }},
        {"channels", [&] { fx.setInt(kPropertyChannels, 6); }},
        {"PrepareProcessing", [&] { fx.prepareProcessing(); }},
        {"EndProcessing", [&] { fx.endProcessing(); }},
        {"channels again", [&] { fx.setInt(kPropertyChannels, 64); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        operation();
        expectConsistent(fx);
        const Outcome outcome = processBlock(fx, 16);
        EXPECT_NE(describe(outcome), describe(Outcome::Partial));
    }

    allocationsSucceedAgain();
    fx.setInt(kPropertyChannels, 5);
    EXPECT_EQ(fx.getInt(kPropertyChannels), 5);
    fx.setInt(kPropertyRepetitions, 2);
    fx.prepareProcessing();
    EXPECT_EQ(describe(processBlock(fx, 48)), describe(Outcome::Complete));
}

// A host that loads and unloads the module again and again must not pay for it in storage: the module's
// own runtime keeps nothing behind (a statically linked C++ exception runtime would allocate an emergency
// pool of some 70 KB on every load). Each load is of a fresh copy of the file, so that the loader really
// maps and initialises it anew, even where it keeps unloaded modules mapped.
TEST(ModuleStorageTest, LoadingAndUnloadingKeepsNoStorage)
{
    namespace fs = std::filesystem;
    const fs::path directory = fs::temp_directory_path() / ("vorlanix-copies-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    auto loadCopy = [&](int n) {
        const fs::path copy = directory / ("copy" + std::to_string(n) + ".so");
        fs::copy_file(module().path(), copy, fs::copy_options::overwrite_existing);
        {
            const Module loaded(copy.string());
            ZQEffect* effect = loaded.loadEffect(&hosting::RecordingHost::callback, 0, 0);
            ASSERT_NE(effect, nullptr);
            loaded.unloadEffect(effect);
        }
        fs::remove(copy);
    };
    loadCopy(0);  // the loader's own first-time storage
    constexpr int kLoads = 8;
    const std::size_t before = mallinfo2().uordblks;
    for (int n = 1; n <= kLoads; ++n) loadCopy(n);
    const std::size_t after = mallinfo2().uordblks;
    fs::remove_all(directory);
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown / kLoads, 16u * 1024u) << grown << " bytes kept after " << kLoads << " loads";
}

}  // namespace
}  // namespace vorlanix::testing
