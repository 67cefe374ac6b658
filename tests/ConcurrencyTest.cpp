// Many effects on many threads at once, as hosts run them: every effect is driven by one thread at a
// time, through its own random sequence of reconfigurations and blocks, and is handed from one thread to
// another halfway. Everything each effect produces (every output sample, every message with the record
// it carried) is recorded and compared with a replay of the same sequence on one thread. Effects share
// nothing, so the two must agree byte for byte; under ThreadSanitizer the run also shows that nothing in
// the module or in the host's effect registry races.
#include <barrier>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

constexpr int kThreads = 4;
constexpr int kEffectsPerThread = 2;
constexpr int kEffects = kThreads * kEffectsPerThread;
constexpr std::size_t kStepsPerHalf = 400;
constexpr std::int32_t kHostBlock = 96;

struct Step {
    enum Kind { SetInt, SetReal, ApplyFormat, Prepare, End, Block } kind;
    std::int32_t id = 0;
    std::int32_t value = 0;
    double real = 0.0;
    std::int32_t flags = kTypeNative;  // Block: the encoding of every pin
    std::int32_t count = 0;            // Block: samples per pin; ApplyFormat: the format's block length
    std::uint32_t seed = 0;            // Block: the input samples
};

std::vector<Step> makeSequence(std::uint32_t seed, std::size_t length)
{
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    static constexpr std::int32_t kIntProperties[] = {kPropertyBypass, kPropertyGainScale, kPropertyChannels,
                                                      kPropertyCurrentChannel, kPropertyCoupling,
                                                      kPropertyRepetitions, kPropertyMute};
    static constexpr std::int32_t kEncodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32,
                                                  kTypeFloat64, kTypeInt16 | kTypeFloat32};
    static constexpr double kGains[] = {1.0, 0.5, -2.0, 6.0, -20.0, 0.0, 3.25};
    std::vector<Step> steps;
    while (steps.size() < length) {
        Step step{};
        const int roll = pick(0, 99);
        if (roll < 40) {
            step.kind = Step::Block;
            step.flags = kEncodings[pick(0, static_cast<int>(std::size(kEncodings)) - 1)];
            step.count = pick(0, 3) == 0 ? pick(kHostBlock, kHostBlock + 20) : pick(0, kHostBlock);
            step.seed = static_cast<std::uint32_t>(random());
        } else if (roll < 70) {
            step.kind = Step::SetInt;
            step.id = kIntProperties[pick(0, static_cast<int>(std::size(kIntProperties)) - 1)];
            switch (step.id) {
            case kPropertyChannels: step.value = pick(0, 9) == 0 ? pick(9, 70) : pick(1, 8); break;
            case kPropertyRepetitions: step.value = pick(0, 5); break;
            case kPropertyCurrentChannel: step.value = pick(-1, 9); break;
            default: step.value = pick(0, 2); break;
            }
        } else if (roll < 80) {
            step.kind = Step::SetReal;
            step.id = kPropertyGainValue;
            step.real = kGains[pick(0, static_cast<int>(std::size(kGains)) - 1)];
        } else if (roll < 86) {
            step.kind = Step::ApplyFormat;
            step.count = pick(0, 4) == 0 ? -1 : pick(8, 128);
        } else if (roll < 96) {
            step.kind = Step::Prepare;
        } else {
            step.kind = Step::End;
        }
        steps.push_back(step);
    }
    return steps;
}

std::size_t widthOf(std::int32_t flags)
{
    if ((flags & kTypeNative) != 0 || (flags & kTypeFloat64) != 0) return 8;
    if ((flags & kTypeInt32) != 0 || (flags & kTypeFloat32) != 0) return 4;
    if ((flags & kTypeInt16) != 0) return 2;
    return 1;
}

// Everything one effect produced, in order.
struct Trace {
    std::vector<std::uint8_t> bytes;

    template <class T>
    void add(const T& value)
    {
        const auto* first = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), first, first + sizeof(T));
    }
    void add(const std::vector<std::uint8_t>& block) { bytes.insert(bytes.end(), block.begin(), block.end()); }
};

// Drives one effect through steps [first, last) of its sequence and records what it produced.
class Driver {
public:
    explicit Driver(std::vector<Step> steps) : steps_(std::move(steps)) {}

    void start()
    {
        effect_ = std::make_unique<EffectInstance>(module());
        effect_->host().setBlockLength(kHostBlock);
    }
    void run(std::size_t first, std::size_t last)
    {
        for (std::size_t i = first; i < last; ++i) perform(steps_[i]);
    }
    void finish() { effect_.reset(); }

    const Trace& trace() const { return trace_; }
    std::size_t length() const { return steps_.size(); }

private:
    void perform(const Step& step)
    {
        EffectInstance& fx = *effect_;
        switch (step.kind) {
        case Step::SetInt: fx.setInt(step.id, step.value); break;
        case Step::SetReal: fx.setReal(step.id, step.real); break;
        case Step::ApplyFormat: {
            PinFormat format = pinRecord(nullptr, kTypeNative, step.count);
            fx.applyPinFormat(0, 0, &format);
            break;
        }
        case Step::Prepare: fx.prepareProcessing(); break;
        case Step::End: fx.endProcessing(); break;
        case Step::Block: block(step); break;
        }
        // The messages, with the records they carried (addresses differ from run to run; contents don't).
        for (const Message& message : fx.host().messages()) {
            trace_.add(message.code);
            trace_.add(message.value);
            trace_.add(message.record);
        }
        fx.host().clear();
        trace_.add(fx.getInt(kPropertyChannels));
        trace_.add(fx.getInt(kPropertyRepetitions));
        trace_.add(fx.getInt(kPropertyCurrentChannel));
    }

    void block(const Step& step)
    {
        EffectInstance& fx = *effect_;
        const std::int32_t channels = fx.getInt(kPropertyChannels);
        const std::int32_t outputs = channels * fx.getInt(kPropertyRepetitions);
        const std::size_t bytes = static_cast<std::size_t>(step.count) * widthOf(step.flags);
        std::mt19937 random(step.seed);
        std::vector<std::vector<std::uint8_t>> in(static_cast<std::size_t>(channels), std::vector<std::uint8_t>(bytes));
        for (auto& buffer : in) {
            if ((step.flags & (kTypeNative | kTypeFloat64 | kTypeFloat32)) != 0) {
                // Real samples that are numbers, so that every run forms the same products.
                for (std::size_t at = 0; at + widthOf(step.flags) <= bytes; at += widthOf(step.flags)) {
                    const double sample = std::uniform_real_distribution<double>(-40000.0, 40000.0)(random);
                    const float narrow = static_cast<float>(sample);
                    if (widthOf(step.flags) == 8) {
                        std::memcpy(&buffer[at], &sample, sizeof sample);
                    } else {
                        std::memcpy(&buffer[at], &narrow, sizeof narrow);
                    }
                }
            } else {
                for (auto& byte : buffer) byte = static_cast<std::uint8_t>(random());
            }
        }
        std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(outputs),
                                                   std::vector<std::uint8_t>(bytes, 0xA5));
        std::vector<PinFormat> pins;
        pins.reserve(static_cast<std::size_t>(channels + outputs));
        std::vector<PinFormat*> inputs;
        std::vector<PinFormat*> outputPins;
        for (auto& buffer : in) {
            pins.push_back(pinRecord(buffer.data(), step.flags, step.count));
            inputs.push_back(&pins.back());
        }
        for (auto& buffer : out) {
            pins.push_back(pinRecord(buffer.data(), step.flags, step.count));
            outputPins.push_back(&pins.back());
        }
        trace_.add(fx.process(inputs.data(), outputPins.data()));
        for (const auto& buffer : out) trace_.add(buffer);
    }

    std::vector<Step> steps_;
    std::unique_ptr<EffectInstance> effect_;
    Trace trace_;
};

TEST(ConcurrencyTest, EffectsOnManyThreadsMatchTheirReplayOnOne)
{
    module();  // loaded once, before the threads start
    std::vector<std::unique_ptr<Driver>> concurrent;
    std::vector<std::unique_ptr<Driver>> replayed;
    for (int e = 0; e < kEffects; ++e) {
        const auto seed = static_cast<std::uint32_t>(7919 * (e + 1));
        concurrent.push_back(std::make_unique<Driver>(makeSequence(seed, 2 * kStepsPerHalf)));
        replayed.push_back(std::make_unique<Driver>(makeSequence(seed, 2 * kStepsPerHalf)));
    }

    // Thread t creates and drives effects t, t + kThreads, ... for the first half of their sequences;
    // after the barrier it takes over its neighbour's, finishes their sequences and unloads them.
    std::barrier handOver(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int e = t; e < kEffects; e += kThreads) concurrent[static_cast<std::size_t>(e)]->start();
            for (std::size_t i = 0; i < kStepsPerHalf; ++i) {  // interleaved, step by step
                for (int e = t; e < kEffects; e += kThreads) concurrent[static_cast<std::size_t>(e)]->run(i, i + 1);
            }
            handOver.arrive_and_wait();
            const int neighbour = (t + 1) % kThreads;
            for (int e = neighbour; e < kEffects; e += kThreads) {
                Driver& driver = *concurrent[static_cast<std::size_t>(e)];
                driver.run(kStepsPerHalf, driver.length());
                driver.finish();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (int e = 0; e < kEffects; ++e) {
        Driver& driver = *replayed[static_cast<std::size_t>(e)];
        driver.start();
        driver.run(0, driver.length());
        driver.finish();
        const Trace& expected = driver.trace();
        const Trace& actual = concurrent[static_cast<std::size_t>(e)]->trace();
        ASSERT_GT(expected.bytes.size(), 0u);
        EXPECT_EQ(actual.bytes.size(), expected.bytes.size()) << "effect " << e;
        EXPECT_TRUE(actual.bytes == expected.bytes) << "effect " << e << " differs from its replay";
    }
}

// Loading and unloading on many threads at once while other effects of the same module process blocks:
// no effect sees another's messages or state.
TEST(ConcurrencyTest, LoadAndUnloadWhileOthersProcess)
{
    module();
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                EffectInstance fx(module(), t, round);
                const std::int32_t channels = 1 + (t + round) % 8;
                fx.setInt(kPropertyChannels, channels, 1);
                fx.setReal(kPropertyGainValue, static_cast<double>(t + 1), 1);
                fx.host().clear();
                fx.prepareProcessing();
                std::vector<double> in(16, 1.0);
                std::vector<double> out(16, 0.0);
                PinFormat inPin = pinRecord(in.data(), kTypeNative, 16);
                PinFormat outPin = pinRecord(out.data(), kTypeNative, 16);
                std::vector<PinFormat*> inputs(static_cast<std::size_t>(channels), &inPin);
                std::vector<PinFormat*> outputs(static_cast<std::size_t>(channels), &outPin);
                fx.process(inputs.data(), outputs.data());
                // Channel 0 is the current channel with the thread's own gain; the last output written
                // is channel channels-1, which has that gain only when it is channel 0.
                const double expected = channels == 1 ? static_cast<double>(t + 1) : 1.0;
                for (double sample : out) {
                    if (sample != expected) ++failures[static_cast<std::size_t>(t)];
                }
                for (const Message& message : fx.host().messages()) {
                    if (message.effect != fx.raw()) ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace vorlanix::testing
