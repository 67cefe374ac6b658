// The module's Process against the plain reference loop (reference/ReferenceKernel.h), bit for bit, over
// randomised configurations: channels, repetitions, block lengths around every vector and stretch
// boundary, gains (linear and dB, zero, huge, infinite, NaN with payloads), bypass, coupling, mute, every
// encoding and combinations of encoding bits, samples that are NaN (with payloads), infinite or beyond the
// 32-bit range, null pins,
// counts outside [0, N], and buffer layouts from all-apart through in place, an output over a later
// channel's input, to partial and unaligned overlaps. All pins of one call live in one arena; the arena
// of the module and that of the reference must be equal byte for byte after every block, and blocks
// follow one another so that the work buffers' history counts too, over the same buffers (as hosts hand
// them, which the module remembers the layout of), with a pin moved, or over new ones.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference/ReferenceKernel.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// How the pins of a call are laid out and filled, with the share of each kind of pin.
struct Scenario {
    const char* name;
    double apart;          // a region of its own
    double sameStart;      // starts where an earlier pin starts (in place, or over another channel's input)
    double nearby;         // starts a few samples or bytes away from an earlier pin: partial overlap
    double nullBuffer;     // no buffer
    double oddCount;       // a sample count other than N: shorter, 0, negative or beyond N
    std::int32_t mostChannels;
    int trials;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

constexpr Scenario kScenarios[] = {
    {"AllApart", 1.0, 0.0, 0.0, 0.0, 0.0, 64, 400},
    {"AllApartOddCounts", 1.0, 0.0, 0.0, 0.05, 0.3, 16, 400},
    {"InPlaceAndOverLaterInputs", 0.4, 0.6, 0.0, 0.0, 0.1, 16, 500},
    {"PartialAndUnalignedOverlaps", 0.3, 0.2, 0.5, 0.05, 0.2, 8, 600},
    {"Everything", 0.4, 0.25, 0.25, 0.1, 0.3, 64, 600},
};

constexpr std::int32_t kLengths[] = {0,   1,   2,   3,   4,   5,   7,   8,   9,    15,   16,  17,
                                     31,  32,  33,  63,  64,  65,  100, 255, 256,  257,  511, 512,
                                     513, 600, 767, 1023, 1024, 1025, 1100};

// Encodings of input pins: the single ones most of the time, and combinations of bits.
constexpr std::int32_t kSingleEncodings[] = {kTypeNative, kTypeInt32,   kTypeInt16,
                                             kTypeInt8,   kTypeFloat32, kTypeFloat64};
constexpr std::int32_t kCombinedEncodings[] = {
    kTypeNative | kTypeInt32,
    kTypeNative | kTypeFloat64 | kTypeInt8,
    kTypeInt32 | kTypeInt16,
    kTypeInt16 | kTypeInt8,
    kTypeInt8 | kTypeFloat32,
    kTypeFloat32 | kTypeFloat64,
    kTypeInt32 | kTypeFloat64,
    kTypeInt16 | kTypeFloat32,
    kTypeInt32 | kTypeInt16 | kTypeInt8 | kTypeFloat32 | kTypeFloat64,
    kTypeNoEncodingA,
    kTypeNoEncodingB,
    kTypeNoEncodingA | kTypeNoEncodingB,
    0,
    kTypeNoEncodingA | kTypeInt32,
    kTypeNoEncodingB | kTypeInt16,
    kTypeNoEncodingA | kTypeNative,
    kTypeNative | kTypeNoEncodingB,
};

// Reals that meet the edges of the conversions.
const double kSpecialReals[] = {
    0.0, -0.0, 0.5, -0.5, 1.5, -2.5, 127.9, -128.9, 255.0, 32767.5, -32768.5, 65535.0, 2147483647.0,
    2147483647.99, 2147483648.0, -2147483648.0, -2147483648.99, -2147483649.0, 4294967296.0, 1e300, -1e300,
    4.9e-324, -2.2e-308, 3.4028235677973366e38, 3.4028236e38, 1.4e-45, std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(), std::bit_cast<double>(std::uint64_t{0x7FF8000000012345}),
    std::bit_cast<double>(std::uint64_t{0xFFF0000000000321}), std::bit_cast<double>(std::uint64_t{0x7FF4000000000001}),
};

// NaN gains: quiet and signalling, of either sign, with payloads, so that a NaN sample times a NaN gain
// shows which of the two a loop keeps.
const double kNanGains[] = {
    std::numeric_limits<double>::quiet_NaN(),
    std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}),
    std::bit_cast<double>(std::uint64_t{0x7FF80000000ABCDE}),
    std::bit_cast<double>(std::uint64_t{0xFFF0000000000777}),
    std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
};

class Random {
public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}
    double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
    bool chance(double p) { return unit() < p; }
    std::int64_t between(std::int64_t low, std::int64_t high)  // inclusive
    {
        return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
    }
    template <class T, std::size_t n>
    T pick(const T (&values)[n])
    {
        return values[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(n) - 1))];
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(between(0, 255)); }

private:
    std::mt19937 engine_;
};

// Words of every kind: random bits, reals of moderate size, integers, and the special reals.
void fillArena(Bytes& arena, Random& random)
{
    for (std::size_t at = 0; at + 8 <= arena.size(); at += 8) {
        const double kind = random.unit();
        if (kind < 0.35) {
            for (std::size_t b = 0; b < 8; ++b) arena[at + b] = random.byte();
        } else if (kind < 0.7) {
            const double value = (random.unit() - 0.5) * std::pow(10.0, static_cast<double>(random.between(-3, 6)));
            std::memcpy(&arena[at], &value, 8);
        } else if (kind < 0.85) {
            const float pair[2] = {static_cast<float>((random.unit() - 0.5) * 1e4),
                                   static_cast<float>(random.pick(kSpecialReals))};
            std::memcpy(&arena[at], pair, 8);
        } else {
            const double value = random.pick(kSpecialReals);
            std::memcpy(&arena[at], &value, 8);
        }
    }
}

ChannelGain randomGain(Random& random)
{
    ChannelGain gain{};
    const double kind = random.unit();
    const std::int32_t scale = random.chance(0.4) ? kScaleDecibels : (random.chance(0.9) ? kScaleLinear : 7);
    if (scale == kScaleDecibels) {
        gain.value = kind < 0.1 ? 0.0 : (random.unit() - 0.7) * 150.0;  // about -105 dB to +45 dB
    } else if (kind < 0.08) {
        gain.value = 0.0;
    } else if (kind < 0.12) {
        gain.value = -0.0;
    } else if (kind < 0.17) {
        gain.value = random.chance(0.5) ? 1e300 : -1e-300;
    } else if (kind < 0.2) {
        gain.value = random.chance(0.5) ? std::numeric_limits<double>::infinity() : 1e10;
    } else if (kind < 0.25) {
        gain.value = random.pick(kNanGains);
    } else {
        gain.value = (random.unit() - 0.3) * 8.0;
    }
    gain.scale = scale;
    return gain;
}

struct Configuration {
    std::int32_t channels = 1;
    std::int32_t repetitions = 1;
    std::int32_t length = 0;
    std::int32_t bypass = 0;
    std::int32_t coupling = 0;
    std::int32_t currentChannel = 0;
    std::int32_t mute = 0;
    std::vector<ChannelGain> gains;
};

Configuration randomConfiguration(const Scenario& scenario, Random& random)
{
    Configuration config;
    const std::int32_t most = scenario.mostChannels;
    config.channels = static_cast<std::int32_t>(random.chance(0.7) ? random.between(1, std::min(most, 8))
                                                                   : random.between(1, most));
    const std::int32_t mostRepetitions = kMaxChannels / config.channels;
    config.repetitions = static_cast<std::int32_t>(random.chance(0.6) ? 1 : random.between(1, std::min(mostRepetitions, 6)));
    if (random.chance(0.1)) config.repetitions = mostRepetitions;
    config.length = random.pick(kLengths);
    config.bypass = random.chance(0.15) ? static_cast<std::int32_t>(random.between(1, 2)) : 0;
    config.coupling = random.chance(0.15) ? static_cast<std::int32_t>(random.between(1, 2)) : 0;
    config.currentChannel = static_cast<std::int32_t>(random.between(0, config.channels - 1));
    config.mute = random.chance(0.15) ? static_cast<std::int32_t>(random.between(1, 3)) : 0;
    for (std::int32_t c = 0; c < config.channels; ++c) config.gains.push_back(randomGain(random));
    return config;
}

std::string describe(const Configuration& config)
{
    std::ostringstream text;
    text << "channels " << config.channels << ", repetitions " << config.repetitions << ", N " << config.length
         << ", bypass " << config.bypass << ", coupling " << config.coupling << " (current " << config.currentChannel
         << "), mute " << config.mute;
    return text.str();
}

// Sets the effect up as the configuration says, through its properties, and prepares it.
void setUp(EffectInstance& effect, const Configuration& config)
{
    effect.host().recording = false;
    effect.host().setBlockLength(config.length);
    effect.setInt(kPropertyChannels, config.channels);
    effect.setInt(kPropertyRepetitions, config.repetitions);
    for (std::int32_t c = 0; c < config.channels; ++c) {
        effect.setInt(kPropertyCurrentChannel, c);
        effect.setReal(kPropertyGainValue, config.gains[static_cast<std::size_t>(c)].value);
        effect.setInt(kPropertyGainScale, config.gains[static_cast<std::size_t>(c)].scale);
    }
    effect.setInt(kPropertyCurrentChannel, config.currentChannel);
    effect.setInt(kPropertyBypass, config.bypass);
    effect.setInt(kPropertyCoupling, config.coupling);
    effect.setInt(kPropertyMute, config.mute);
    effect.prepareProcessing();
}

reference::GainEffectState referenceOf(const Configuration& config)
{
    reference::GainEffectState state;
    state.channelCount = config.channels;
    state.repetitions = config.repetitions;
    state.bypass = config.bypass;
    state.coupling = config.coupling;
    state.currentChannel = config.currentChannel;
    state.mute = config.mute;
    state.gains = config.gains;
    state.buildWork(config.length);
    return state;
}

// One pin of a call: where in the arena it starts (or none), its encoding and its count.
struct PinPlan {
    bool null = false;
    std::size_t offset = 0;
    std::int32_t typeFlags = 0;
    std::int32_t sampleCount = 0;
};

struct CallPlan {
    std::vector<PinPlan> inputs;
    std::vector<PinPlan> outputs;
    std::size_t arenaSize = 0;
};

std::int32_t randomCount(const Scenario& scenario, std::int32_t length, Random& random)
{
    if (!random.chance(scenario.oddCount)) return length;
    const std::int32_t counts[] = {0,
                                   -1,
                                   -1000,
                                   1,
                                   length - 1,
                                   length + 1,
                                   length + 1000,
                                   static_cast<std::int32_t>(random.between(0, std::max(length, 0))),
                                   std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min()};
    return random.pick(counts);
}

CallPlan randomCall(const Scenario& scenario, const Configuration& config, Random& random)
{
    CallPlan call;
    const std::size_t region = static_cast<std::size_t>(config.length) * 8;  // wide enough for any encoding
    std::size_t cursor = 0;
    std::vector<std::size_t> placed;
    const bool oneEncoding = random.chance(0.5);
    const std::int32_t common = random.pick(kSingleEncodings);

    auto place = [&](PinPlan& pin) {
        pin.null = random.chance(scenario.nullBuffer);
        const double kind = random.unit() * (scenario.apart + scenario.sameStart + scenario.nearby);
        if (placed.empty() || kind < scenario.apart) {
            cursor += random.chance(0.7) ? 0 : static_cast<std::size_t>(random.between(1, 15));  // unaligned too
            pin.offset = cursor;
            cursor += region + static_cast<std::size_t>(random.between(0, 2)) * 8;
        } else {
            const std::size_t base = placed[static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(placed.size()) - 1))];
            if (kind < scenario.apart + scenario.sameStart) {
                pin.offset = base;
            } else {
                const std::int64_t step = random.chance(0.5) ? random.between(1, 7) : 8 * random.between(1, 40);
                const std::int64_t shifted = static_cast<std::int64_t>(base) + (random.chance(0.5) ? step : -step);
                pin.offset = static_cast<std::size_t>(std::clamp<std::int64_t>(shifted, 0, static_cast<std::int64_t>(cursor)));
            }
        }
        placed.push_back(pin.offset);
    };

    for (std::int32_t c = 0; c < config.channels; ++c) {
        PinPlan pin;
        pin.typeFlags = oneEncoding || random.chance(0.6) ? common
                        : random.chance(0.5)              ? random.pick(kSingleEncodings)
                                                          : random.pick(kCombinedEncodings);
        pin.sampleCount = randomCount(scenario, config.length, random);
        place(pin);
        call.inputs.push_back(pin);
    }
    for (std::int32_t k = 0; k < config.channels * config.repetitions; ++k) {
        PinPlan pin;
        pin.typeFlags = random.pick(kSingleEncodings);  // never read
        pin.sampleCount = randomCount(scenario, config.length, random);
        place(pin);
        call.outputs.push_back(pin);
    }
    call.arenaSize = cursor + region + 16;
    return call;
}

std::string describe(const CallPlan& call)
{
    std::ostringstream text;
    auto pins = [&](const char* what, const std::vector<PinPlan>& list) {
        text << what << ":";
        for (const PinPlan& pin : list) {
            text << " [";
            if (pin.null) text << "null";
            else text << "@" << pin.offset;
            text << " flags " << pin.typeFlags << " count " << pin.sampleCount << "]";
        }
        text << "\n";
    };
    pins("inputs", call.inputs);
    pins("outputs", call.outputs);
    return text.str();
}

// Pin records over an arena, and the arrays of pointers to them that Process takes.
struct Records {
    Records(const CallPlan& call, Bytes& arena)
    {
        auto add = [&](const PinPlan& plan) {
            records.push_back(pinRecord(plan.null ? nullptr : arena.data() + plan.offset, plan.typeFlags,
                                        plan.sampleCount));
        };
        for (const PinPlan& pin : call.inputs) add(pin);
        for (const PinPlan& pin : call.outputs) add(pin);
        for (PinFormat& record : records) pointers.push_back(&record);
        inputCount = call.inputs.size();
    }
    PinFormat** inputs() { return pointers.data(); }
    PinFormat** outputs() { return pointers.data() + inputCount; }

    std::vector<PinFormat> records;
    std::vector<PinFormat*> pointers;
    std::size_t inputCount = 0;
};

std::string firstDifference(const Bytes& actual, const Bytes& expected)
{
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (mismatch.first == actual.end()) return "none";
    const auto at = static_cast<std::size_t>(mismatch.first - actual.begin());
    std::ostringstream text;
    text << "arena byte " << at << ": module " << int{*mismatch.first} << ", reference " << int{*mismatch.second};
    return text.str();
}

class KernelEquivalenceTest : public ::testing::TestWithParam<Scenario> {};

// The same layout with one pin moved within the arena: onto where another pin starts, or a little away
// from where it was, and perhaps with another count.
CallPlan withOnePinMoved(const CallPlan& call, const Scenario& scenario, const Configuration& config, Random& random)
{
    CallPlan moved = call;
    const std::size_t pins = moved.inputs.size() + moved.outputs.size();
    auto pinAt = [&](std::size_t i) -> PinPlan& {
        return i < moved.inputs.size() ? moved.inputs[i] : moved.outputs[i - moved.inputs.size()];
    };
    PinPlan& pin = pinAt(static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(pins) - 1)));
    const std::size_t region = static_cast<std::size_t>(config.length) * 8;
    const auto last = static_cast<std::int64_t>(moved.arenaSize - region - 16);  // the furthest a pin may start
    if (random.chance(0.5)) {
        pin.offset = pinAt(static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(pins) - 1))).offset;
    } else {
        const std::int64_t step = random.chance(0.5) ? random.between(1, 7) : 8 * random.between(1, 40);
        const std::int64_t shifted = static_cast<std::int64_t>(pin.offset) + (random.chance(0.5) ? step : -step);
        pin.offset = static_cast<std::size_t>(std::clamp<std::int64_t>(shifted, 0, last));
    }
    if (random.chance(0.3)) pin.sampleCount = randomCount(scenario, config.length, random);
    if (random.chance(0.3)) {  // another encoding (only an input's is read)
        pin.typeFlags = random.chance(0.7) ? random.pick(kSingleEncodings) : random.pick(kCombinedEncodings);
    }
    return moved;
}

TEST_P(KernelEquivalenceTest, ProcessMatchesTheReferenceLoopBitForBit)
{
    // Blocks follow one another over the same buffers as a host hands them (the layout as it was), with
    // one pin moved, or over new ones.
    const Scenario& scenario = GetParam();
    constexpr int kBlocksPerTrial = 5;
    for (int trial = 0; trial < scenario.trials; ++trial) {
        Random random(static_cast<std::uint32_t>(trial * 7919 + static_cast<int>(scenario.name[0])));
        const Configuration config = randomConfiguration(scenario, random);
        EffectInstance effect(module());
        setUp(effect, config);
        reference::GainEffectState expected = referenceOf(config);
        CallPlan call = randomCall(scenario, config, random);
        Bytes moduleArena(call.arenaSize);
        for (int block = 0; block < kBlocksPerTrial; ++block) {
            const double next = random.unit();
            if (block > 0 && next >= 0.4) {
                if (next < 0.7) {
                    call = withOnePinMoved(call, scenario, config, random);
                } else if (next < 0.8) {
                    // The same records after the mute is switched, a gain is changed, or the effect is
                    // prepared anew for shorter blocks.
                    const double change = random.unit();
                    if (change < 0.33) {
                        expected.mute = expected.mute != 0 ? 0 : 1;
                        effect.setInt(kPropertyMute, expected.mute);
                    } else if (change < 0.67) {
                        const auto c = static_cast<std::int32_t>(random.between(0, config.channels - 1));
                        const ChannelGain gain = randomGain(random);
                        // The effect takes a value only if it differs (-0.0 equals 0.0, a NaN differs).
                        ChannelGain& entry = expected.gains[static_cast<std::size_t>(c)];
                        if (!(gain.value == entry.value)) entry.value = gain.value;
                        entry.scale = gain.scale;
                        effect.setInt(kPropertyCurrentChannel, c);
                        effect.setInt(kPropertyGainScale, kScaleLinear);  // as set up: the value, then its scale
                        effect.setReal(kPropertyGainValue, gain.value);
                        effect.setInt(kPropertyGainScale, gain.scale);
                        effect.setInt(kPropertyCurrentChannel, config.currentChannel);
                    } else {
                        const auto shorter = static_cast<std::int32_t>(random.between(0, config.length));
                        effect.host().setBlockLength(shorter);
                        effect.prepareProcessing();
                        expected.buildWork(shorter);
                    }
                } else {
                    call = randomCall(scenario, config, random);
                    moduleArena = Bytes(call.arenaSize);
                }
            }
            fillArena(moduleArena, random);
            Bytes referenceArena = moduleArena;
            Records moduleRecords(call, moduleArena);
            Records referenceRecords(call, referenceArena);

            ASSERT_EQ(effect.process(moduleRecords.inputs(), moduleRecords.outputs()), 1);
            reference::process(expected, referenceRecords.inputs(), referenceRecords.outputs());
            ASSERT_TRUE(moduleArena == referenceArena)
                << scenario.name << " trial " << trial << " block " << block << ": " << describe(config) << "\n"
                << describe(call) << firstDifference(moduleArena, referenceArena);
        }
    }
}

// Where a channel's repetitions lie: each in a region of its own, the first over the input, all of them
// in one region, all over the input, alternately over the input and over one region, or every output of
// every channel in one region (the later channels' outputs then written over the earlier ones').
enum class FanOut { Apart, FirstInPlace, OneRegion, AllInPlace, Alternating, AcrossChannels };

struct FanOutCase {
    const char* name;
    FanOut layout;
    bool variedCounts;  // outputs shorter and longer than the input, some empty
};

constexpr FanOutCase kFanOutCases[] = {
    {"Apart", FanOut::Apart, false},
    {"ApartVariedCounts", FanOut::Apart, true},
    {"FirstInPlace", FanOut::FirstInPlace, false},
    {"FirstInPlaceVariedCounts", FanOut::FirstInPlace, true},
    {"OneRegion", FanOut::OneRegion, false},
    {"OneRegionVariedCounts", FanOut::OneRegion, true},
    {"AllInPlace", FanOut::AllInPlace, false},
    {"AllInPlaceVariedCounts", FanOut::AllInPlace, true},
    {"Alternating", FanOut::Alternating, true},
    {"AcrossChannels", FanOut::AcrossChannels, true},
};

void PrintTo(const FanOutCase& layout, std::ostream* out) { *out << layout.name; }

CallPlan fanOutCall(const FanOutCase& layout, const Configuration& config, std::int32_t typeFlags, Random& random)
{
    CallPlan call;
    const std::size_t region = static_cast<std::size_t>(config.length) * 8 + 8;
    std::size_t cursor = 0;
    auto fresh = [&] {
        const std::size_t at = cursor + static_cast<std::size_t>(random.between(0, 1)) * 4;  // unaligned too
        cursor = at + region;
        return at;
    };
    const std::int32_t length = config.length;
    auto count = [&](std::int32_t k) {
        if (!layout.variedCounts) return length;
        const std::int32_t counts[] = {length, length - 1, length / 2, 0, length, 1, length - 9, length};
        return std::max(counts[static_cast<std::size_t>(k) % (sizeof counts / sizeof counts[0])], 0);
    };
    for (std::int32_t c = 0; c < config.channels; ++c) {
        PinPlan pin;
        pin.offset = fresh();
        pin.typeFlags = typeFlags;
        pin.sampleCount = layout.variedCounts && c % 2 == 1 ? std::max(length - 5, 0) : length;
        call.inputs.push_back(pin);
    }
    std::vector<std::size_t> shared(static_cast<std::size_t>(config.channels));
    for (std::size_t& at : shared) at = fresh();
    const std::size_t everyChannel = fresh();
    for (std::int32_t r = 0; r < config.repetitions; ++r) {
        for (std::int32_t c = 0; c < config.channels; ++c) {
            const std::size_t input = call.inputs[static_cast<std::size_t>(c)].offset;
            const std::size_t one = shared[static_cast<std::size_t>(c)];
            PinPlan pin;
            pin.typeFlags = kTypeInt16;  // never read
            pin.sampleCount = count(r * config.channels + c + r);
            switch (layout.layout) {
            case FanOut::Apart: pin.offset = fresh(); break;
            case FanOut::FirstInPlace: pin.offset = r == 0 ? input : fresh(); break;
            case FanOut::OneRegion: pin.offset = one; break;
            case FanOut::AllInPlace: pin.offset = input; break;
            case FanOut::Alternating: pin.offset = r % 2 == 0 ? input : one; break;
            case FanOut::AcrossChannels: pin.offset = everyChannel; break;
            }
            call.outputs.push_back(pin);
        }
    }
    call.arenaSize = cursor + region + 16;
    return call;
}

class FanOutEquivalenceTest : public ::testing::TestWithParam<FanOutCase> {
protected:
    // Every encoding and combination of encoding bits (or the single encodings only), 1, 2 and 8 channels
    // (or those of `channelCounts`), 2, 4 and 16 repetitions, over blocks of each of `lengths` samples, two
    // blocks each (the second from the remembered plan).
    static void checkLengths(const FanOutCase& layout, std::initializer_list<std::int32_t> lengths, std::uint32_t seed,
                             std::initializer_list<std::int32_t> channelCounts = {1, 2, 8}, bool combined = true)
    {
        std::vector<std::int32_t> encodings(std::begin(kSingleEncodings), std::end(kSingleEncodings));
        if (combined) encodings.insert(encodings.end(), std::begin(kCombinedEncodings), std::end(kCombinedEncodings));
        Random random(seed);
        for (const std::int32_t channels : channelCounts) {
            for (const std::int32_t repetitions : {2, 4, 16}) {
                for (const std::int32_t length : lengths) {
                    for (const std::int32_t typeFlags : encodings) {
                        Configuration config;
                        config.channels = channels;
                        config.repetitions = std::min(repetitions, kMaxChannels / channels);
                        config.length = length;
                        config.mute = random.chance(0.2) ? 1 : 0;
                        for (std::int32_t c = 0; c < channels; ++c) config.gains.push_back(randomGain(random));
                        EffectInstance effect(module());
                        setUp(effect, config);
                        reference::GainEffectState expected = referenceOf(config);
                        const CallPlan call = fanOutCall(layout, config, typeFlags, random);
                        Bytes moduleArena(call.arenaSize);
                        for (int block = 0; block < 2; ++block) {  // the second from the remembered plan
                            fillArena(moduleArena, random);
                            Bytes referenceArena = moduleArena;
                            Records moduleRecords(call, moduleArena);
                            Records referenceRecords(call, referenceArena);
                            ASSERT_EQ(effect.process(moduleRecords.inputs(), moduleRecords.outputs()), 1);
                            reference::process(expected, referenceRecords.inputs(), referenceRecords.outputs());
                            ASSERT_TRUE(moduleArena == referenceArena)
                                << layout.name << " flags " << typeFlags << " block " << block << ": "
                                << describe(config) << "\n"
                                << describe(call) << firstDifference(moduleArena, referenceArena);
                        }
                    }
                }
            }
        }
    }
};

// A channel's repetitions receive the same bytes however they share memory with each other and with the
// inputs, in every encoding and combination of encoding bits, over blocks that span several stretches.
TEST_P(FanOutEquivalenceTest, RepetitionsMatchTheReferenceLoopBitForBit)
{
    const FanOutCase& layout = GetParam();
    checkLengths(layout, {64, 257, 512, 1025},
                 static_cast<std::uint32_t>(static_cast<int>(layout.layout) * 31 + (layout.variedCounts ? 7 : 0)));
}

// The same over short blocks, which a channel runs in one sweep over its first output or over all of its
// outputs at once: lengths around the vector width, the stretch and the longest such sweep.
TEST_P(FanOutEquivalenceTest, RepetitionsOfShortBlocksMatchTheReferenceLoopBitForBit)
{
    const FanOutCase& layout = GetParam();
    checkLengths(layout, {1, 7, 8, 9, 31, 63, 65, 255, 256, 511, 513},
                 static_cast<std::uint32_t>(static_cast<int>(layout.layout) * 37 + (layout.variedCounts ? 11 : 3)));
}

// The same around the longest block that a channel with several outputs runs in one sweep, through its
// first output and block-long copies of it, and the shortest that runs in stretches. Only a single
// encoding runs in one sweep; one and two channels, to keep the long blocks' arenas small.
TEST_P(FanOutEquivalenceTest, RepetitionsAroundTheLongestSweepMatchTheReferenceLoopBitForBit)
{
    const FanOutCase& layout = GetParam();
    checkLengths(layout, {4095, 4096, 4097},
                 static_cast<std::uint32_t>(static_cast<int>(layout.layout) * 41 + (layout.variedCounts ? 13 : 5)), {1, 2},
                 false);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FanOutEquivalenceTest, ::testing::ValuesIn(kFanOutCases),
                         [](const ::testing::TestParamInfo<FanOutCase>& layout) { return std::string(layout.param.name); });

INSTANTIATE_TEST_SUITE_P(Layouts, KernelEquivalenceTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& scenario) { return std::string(scenario.param.name); });

}  // namespace
}  // namespace vorlanix::testing
