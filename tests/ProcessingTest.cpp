// Block processing through the loaded module, compared byte for byte: every encoding in and
// out, gains, fan-out, aliasing, work-buffer history, mute and null pins (a host's breaches of
// contract are in BreachTest.cpp). Run under AddressSanitizer and UBSan in CI.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "effect/Decibels.h"
#include "tests/support/ProcessingFixture.h"
#include "tests/support/TestSupport.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vorlanix::testing {
namespace {

// Runs blocks through the loaded module and compares the output memory with expected bytes from
// tables or from a small reference. A test calls configure first, which sets the shape and
// prepares the work buffers, then sets gains, describes its memory in pin records and calls
// process. Each channel has one work buffer of 64-bit reals: the input is converted into it and
// multiplied by the gain, and the channel's repetitions are written from it in the input's
// encoding. The buffers keep their contents until the next preparation, so the order of blocks
// matters.
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Encodings in and out ----------------------------------------------------------------------------------

struct ConversionCase {
    const char* label;
    std::int32_t flags;
    double gain;
    // Counted in samples, not bytes. When several encoding bits are set, the input bytes are laid
    // out for the encoding that acts last.
    std::int32_t count;
    Bytes input;
    // Only the bytes that must be written. The output may be larger, and an empty list means that
    // nothing was written at all.
    Bytes expected;
};

// Kept as a float because its value differs slightly from the real 0.1; the expected product must
// start from the rounded value the module reads.
const float kFloatTenth = 0.1f;

// Bits 4|8 show how encodings stack. The 16-bit reading wins, so the first two halves, 3 and 5,
// are doubled to 6 and 10. The output is first written as two 32-bit integers, 8 bytes, and then
// as two 16-bit ones over the first 4 bytes. That leaves 6 and 10 in 16 bits, followed by the
// untouched 32-bit 10. These byte patterns rely on little-endian order.
const std::vector<ConversionCase>& conversionCases()
{
    // Wrapping: 20000 * 2 = 40000, and its low 16 bits read as signed are 40000 - 65536 = -25536.
    // Ties: 1 + 2^-24 lies halfway between 1 and 1 + 2^-23 and goes to 1, whose last bit is even,
    // while 1 + 3 * 2^-24 goes up to 1 + 2^-22 for the same reason.
    static const std::vector<ConversionCase> cases = {
        // Native and 64-bit reals: the exact IEEE product, sign of zero and subnormals included.
        {"native x0.5", kTypeNative, 0.5, 6, bytes<double>({1.0, -3.0, 0.1, kInf, -kInf, 4.9e-324}),
         bytes<double>({0.5, -1.5, 0.05, kInf, -kInf, 0.0})},
        {"native x-1", kTypeNative, -1.0, 2, bytes<double>({0.0, -2.5}), bytes<double>({-0.0, 2.5})},
        {"native x3", kTypeNative, 3.0, 2, bytes<double>({0.1, 1e308}), bytes<double>({3.0 * 0.1, kInf})},
        {"float64 x0.5", kTypeFloat64, 0.5, 6, bytes<double>({1.0, -3.0, 0.1, kInf, -kInf, 4.9e-324}),
         bytes<double>({0.5, -1.5, 0.05, kInf, -kInf, 0.0})},
        {"float64 x3", kTypeFloat64, 3.0, 2, bytes<double>({0.1, -1e308}), bytes<double>({3.0 * 0.1, -kInf})},
        // 32-bit integers: exact in, truncation toward zero out; out of range gives -2147483648.
        {"int32 x0.5", kTypeInt32, 0.5, 6, bytes<std::int32_t>({-7, 7, 3, -3, 1, -1}),
         bytes<std::int32_t>({-3, 3, 1, -1, 0, 0})},
        {"int32 x1 extremes", kTypeInt32, 1.0, 3, bytes<std::int32_t>({kInt32Max, kInt32Min, -1}),
         bytes<std::int32_t>({kInt32Max, kInt32Min, -1})},
        {"int32 x2 out of range", kTypeInt32, 2.0, 4,
         bytes<std::int32_t>({kInt32Max, kInt32Min, 1073741824, -1073741824}),
         bytes<std::int32_t>({kInt32Min, kInt32Min, kInt32Min, kInt32Min})},
        {"int32 x-1", kTypeInt32, -1.0, 2, bytes<std::int32_t>({kInt32Min, kInt32Max}),
         bytes<std::int32_t>({kInt32Min, -kInt32Max})},
        // 16-bit integers: the low 16 bits of the truncated value, no clipping.
        {"int16 x2 wraps", kTypeInt16, 2.0, 6, bytes<std::int16_t>({20000, -20000, 16384, 100, -1, 0}),
         bytes<std::int16_t>({-25536, 25536, -32768, 200, -2, 0})},
        {"int16 x1 extremes", kTypeInt16, 1.0, 2, bytes<std::int16_t>({32767, -32768}),
         bytes<std::int16_t>({32767, -32768})},
        {"int16 x-1", kTypeInt16, -1.0, 2, bytes<std::int16_t>({-32768, 5}), bytes<std::int16_t>({-32768, -5})},
        {"int16 x0.5", kTypeInt16, 0.5, 2, bytes<std::int16_t>({-7, 7}), bytes<std::int16_t>({-3, 3})},
        // 8-bit integers: the low 8 bits.
        {"int8 x2 wraps", kTypeInt8, 2.0, 5, bytes<std::int8_t>({100, -100, 64, -64, 1}),
         bytes<std::int8_t>({-56, 56, -128, -128, 2})},
        {"int8 x1 extremes", kTypeInt8, 1.0, 2, bytes<std::int8_t>({127, -128}), bytes<std::int8_t>({127, -128})},
        {"int8 x-1", kTypeInt8, -1.0, 2, bytes<std::int8_t>({-128, 3}), bytes<std::int8_t>({-128, -3})},
        {"int8 x0.5", kTypeInt8, 0.5, 2, bytes<std::int8_t>({-7, 7}), bytes<std::int8_t>({-3, 3})},
        // 32-bit reals: exact in, rounded to nearest (ties to even) out, overflow to infinity.
        {"float32 x1", kTypeFloat32, 1.0, 5, bytes<float>({kFloatTenth, -1e-45f, 3.4e38f, -0.0f, 1.0f}),
         bytes<float>({kFloatTenth, -1e-45f, 3.4e38f, -0.0f, 1.0f})},
        {"float32 x3", kTypeFloat32, 3.0, 1, bytes<float>({kFloatTenth}),
         bytes<float>({static_cast<float>(3.0 * static_cast<double>(kFloatTenth))})},
        {"float32 x2 overflows", kTypeFloat32, 2.0, 2, bytes<float>({3.4e38f, -3.4e38f}),
         bytes<float>({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})},
        {"float32 tie to even down", kTypeFloat32, 1.0 + 0x1p-24, 1, bytes<float>({1.0f}), bytes<float>({1.0f})},
        {"float32 tie to even up", kTypeFloat32, 1.0 + 3 * 0x1p-24, 1, bytes<float>({1.0f}),
         bytes<float>({1.0f + 0x1p-22f})},
        {"float32 underflow", kTypeFloat32, 1e-50, 1, bytes<float>({1.0f}), bytes<float>({0.0f})},
        // Several encoding bits: each acts in turn on input (the last wins) and on output (each writes over
        // the start of the same buffer).
        {"bits 4|8", kTypeInt32 | kTypeInt16, 2.0, 2, bytes<std::int32_t>({0x00050003, 0x7FFF0001}),
         concat({bytes<std::int16_t>({6, 10}), bytes<std::int32_t>({10})})},
        {"bits 4|16", kTypeInt32 | kTypeInt8, 1.0, 4, bytes<std::int32_t>({0x04030201, kInt32Max, -1, 5}),
         concat({bytes<std::int8_t>({1, 2, 3, 4}), bytes<std::int32_t>({2, 3, 4})})},
        {"bits 8|16", kTypeInt16 | kTypeInt8, -1.0, 2, bytes<std::int16_t>({0x0302, 0x0504}),
         concat({bytes<std::int8_t>({-2, -3}), bytes<std::int16_t>({-3})})},
        {"bits 4|64", kTypeInt32 | kTypeFloat64, 0.5, 2, bytes<double>({3.0, -5.0}), bytes<double>({1.5, -2.5})},
        {"bits 8|32", kTypeInt16 | kTypeFloat32, 2.0, 3, bytes<float>({1.5f, -0.25f, 1e30f}),
         bytes<float>({3.0f, -0.5f, 1e30f * 2.0f})},
        {"bits 4|8|16|32|64", kTypeInt32 | kTypeInt16 | kTypeInt8 | kTypeFloat32 | kTypeFloat64, 1.0, 2,
         bytes<double>({7.25, -1.0}), bytes<double>({7.25, -1.0})},
        // Bits 1 and 256 carry no encoding and change nothing beside one that does.
        {"bits 1|4", kTypeNoEncodingA | kTypeInt32, 1.0, 2, bytes<std::int32_t>({-5, 9}),
         bytes<std::int32_t>({-5, 9})},
        {"bits 256|16", kTypeNoEncodingB | kTypeInt8, 1.0, 2, bytes<std::int8_t>({-5, 9}),
         bytes<std::int8_t>({-5, 9})},
        {"bits 1|256|32", kTypeNoEncodingA | kTypeNoEncodingB | kTypeFloat32, 1.0, 1, bytes<float>({0.5f}),
         bytes<float>({0.5f})},
        // Bit 2 excludes every other bit: typeFlags 6 is native 64-bit reals.
        {"typeFlags 6", kTypeNative | kTypeInt32, 2.0, 2, bytes<double>({1.25, -3.0}), bytes<double>({2.5, -6.0})},
        {"bit 2 with all", 0x17F, 0.5, 2, bytes<double>({1.0, -8.0}), bytes<double>({0.5, -4.0})},
    };
    return cases;
}

TEST_F(ProcessingTest, EveryEncodingConvertsExactly)
{
    for (const ConversionCase& row : conversionCases()) {
        SCOPED_TRACE(row.label);
        // The row's label goes to expectHolds as well as to the trace, so a failure names the
        // encoding either way.
        const Block out = runOne(row.flags, row.gain, row.input, row.count);
        expectHolds(out, row.expected, row.label);
    }
}

// A real beyond the 32-bit range or not a number converts to -2147483648; 16 and 8 bits keep the low
// bits of that. Each gain multiplies the sample 1, so the product is the gain itself.
struct IntegerOutCase {
    // Used as the gain on a sample of 1. The three fields below hold what this one product becomes
    // in each integer width.
    double product;
    std::int32_t int32;
    std::int16_t int16;
    std::int8_t int8;
};

TEST_F(ProcessingTest, RealsOutsideTheIntegerRangeConvertWithoutUndefinedBehaviour)
{
    // Narrow results come from the 32-bit one, not from a range check of their own. 2147483647.9
    // truncates to 0x7FFFFFFF, whose low 16 and 8 bits are all ones, hence -1 and -1. Out of range
    // gives 0x80000000, whose low bits are all zero, hence 0 and 0. 128.7 truncates to 128, which
    // fits 16 bits but reads as -128 in 8.
    const std::vector<IntegerOutCase> cases = {
        {kNaN, kInt32Min, 0, 0},
        {-kNaN, kInt32Min, 0, 0},
        {kInf, kInt32Min, 0, 0},
        {-kInf, kInt32Min, 0, 0},
        {2147483648.0, kInt32Min, 0, 0},             // 2^31
        {-2147483649.0, kInt32Min, 0, 0},            // -2^31 - 1
        {-2147483648.5, kInt32Min, 0, 0},            // truncates to -2^31: in range
        {-2147483648.9, kInt32Min, 0, 0},
        {-2147483648.0, kInt32Min, 0, 0},
        {2147483647.9, kInt32Max, -1, -1},
        {2147483647.0, kInt32Max, -1, -1},
        {-2147483647.9, -kInt32Max, 1, 1},
        {4294967296.0, kInt32Min, 0, 0},
        {4294967297.0, kInt32Min, 0, 0},
        {1e300, kInt32Min, 0, 0},
        {-1e300, kInt32Min, 0, 0},
        {3.5, 3, 3, 3},
        {-3.5, -3, -3, -3},
        {0.9999, 0, 0, 0},
        {-0.9999, 0, 0, 0},
        {-0.0, 0, 0, 0},
        {65535.9, 65535, -1, -1},
        {32767.9, 32767, 32767, -1},
        {32768.0, 32768, -32768, 0},
        {-32769.0, -32769, 32767, -1},
        {128.7, 128, 128, -128},
        {200.0, 200, 200, -56},
        {255.0, 255, 255, -1},
        {256.0, 256, 256, 0},
        {-129.0, -129, -129, 127},
        {-200.0, -200, -200, 56},
    };
    for (const IntegerOutCase& row : cases) {
        SCOPED_TRACE("product " + std::to_string(row.product));
        // The same product goes through three separate blocks, since the input's encoding also
        // decides the output's.
        expectHolds(runOne(kTypeInt32, row.product, bytes<std::int32_t>({1}), 1), bytes<std::int32_t>({row.int32}),
                    "int32");
        expectHolds(runOne(kTypeInt16, row.product, bytes<std::int16_t>({1}), 1), bytes<std::int16_t>({row.int16}),
                    "int16");
        expectHolds(runOne(kTypeInt8, row.product, bytes<std::int8_t>({1}), 1), bytes<std::int8_t>({row.int8}),
                    "int8");
    }
    // 0 times infinity is not a number.
    expectHolds(runOne(kTypeInt32, kInf, bytes<std::int32_t>({0}), 1), bytes<std::int32_t>({kInt32Min}), "0 x inf");
    // A dB gain beyond the range of reals is infinite.
    expectHolds(runOne(kTypeInt16, 10000.0, bytes<std::int16_t>({1}), 1, 1), bytes<std::int16_t>({0}), "+10000 dB");
}

// Gains: bypass, coupling, linear and decibel scales ----------------------------------------------------

struct GainCase {
    const char* label;
    // Only the value 1 turns bypass on; the rows with 2 and -1 expect the ordinary gains. Bypass
    // also wins over coupling when both are 1.
    std::int32_t bypass;
    std::int32_t coupling;
    // Matters only while coupling is exactly 1: every channel then takes this channel's value
    // together with its scale, so coupling to a decibel entry gives its factor to the linear
    // channels too.
    std::int32_t currentChannel;
    // Scale 1 means decibels, and the other codes tested, 2, -1 and the largest integer, are
    // linear.
    std::vector<ChannelGain> entries;  // three channels
    std::vector<double> gains;         // the gain each channel must get
};

// The factor of a dB gain: the effect's decibel function, the same on every build (DecibelsTest pins it to
// the correctly rounded powers of ten).
double dB(double value) { return decibelsToGain(value); }

// Equal bytes are demanded, which tells -0.0 from 0.0, where == would not. Two NaNs count as equal
// whatever their sign and payload, since those bits are not part of what is tested.
bool sameReal(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(ProcessingTest, GainsFollowBypassCouplingAndScale)
{
    const std::vector<GainCase> cases = {
        {"defaults", 0, 0, 0, {{1.0, 0, {}}, {1.0, 0, {}}, {1.0, 0, {}}}, {1.0, 1.0, 1.0}},
        {"linear", 0, 0, 0, {{2.0, 0, {}}, {-20.0, 0, {}}, {0.0, 0, {}}}, {2.0, -20.0, 0.0}},
        {"decibels", 0, 0, 0, {{6.0, 1, {}}, {-20.0, 1, {}}, {0.0, 1, {}}}, {dB(6.0), dB(-20.0), 1.0}},
        {"other scale codes are linear", 0, 0, 0, {{6.0, 2, {}}, {3.0, -1, {}}, {0.5, kInt32Max, {}}},
         {6.0, 3.0, 0.5}},
        {"decibels beyond the reals", 0, 0, 0, {{10000.0, 1, {}}, {-10000.0, 1, {}}, {kNaN, 0, {}}},
         {kInf, 0.0, kNaN}},
        {"bypass 1", 1, 0, 0, {{6.0, 1, {}}, {-3.0, 0, {}}, {0.0, 0, {}}}, {1.0, 1.0, 1.0}},
        {"bypass 2 is off", 2, 0, 0, {{6.0, 1, {}}, {-3.0, 0, {}}, {0.0, 0, {}}}, {dB(6.0), -3.0, 0.0}},
        {"bypass -1 is off", -1, 0, 0, {{2.0, 0, {}}, {-3.0, 0, {}}, {4.0, 0, {}}}, {2.0, -3.0, 4.0}},
        {"coupling 1 to channel 1", 0, 1, 1, {{2.0, 0, {}}, {6.0, 1, {}}, {3.0, 0, {}}}, {dB(6.0), dB(6.0), dB(6.0)}},
        {"coupling 1 to channel 2", 0, 1, 2, {{2.0, 1, {}}, {6.0, 1, {}}, {-0.5, 0, {}}}, {-0.5, -0.5, -0.5}},
        {"coupling 2 is off", 0, 2, 1, {{2.0, 0, {}}, {6.0, 1, {}}, {3.0, 0, {}}}, {2.0, dB(6.0), 3.0}},
        {"bypass over coupling", 1, 1, 1, {{2.0, 0, {}}, {6.0, 1, {}}, {3.0, 0, {}}}, {1.0, 1.0, 1.0}},
    };
    // The negative sample shows the sign of zero: a gain of 0.0 times -2.0 is -0.0. The tiny one
    // shows that an infinite gain still gives infinity and that small products are not flushed to
    // zero.
    const std::vector<double> samples = {1.0, -2.0, 0.25, 1e-300};
    for (const GainCase& row : cases) {
        SCOPED_TRACE(row.label);
        configure(3, 1, 4);
        // Values written through this pointer reach the module without a property call, so the
        // table can hold gains and scales of any value, NaN included.
        ChannelGain* gains = table();
        for (std::int32_t c = 0; c < 3; ++c) {
            gains[c].value = row.entries[static_cast<std::size_t>(c)].value;
            gains[c].scale = row.entries[static_cast<std::size_t>(c)].scale;
        }
        fx().setInt(kPropertyCurrentChannel, row.currentChannel, 1);
        fx().setInt(kPropertyBypass, row.bypass, 1);
        fx().setInt(kPropertyCoupling, row.coupling, 1);

        std::vector<Block> ins;
        std::vector<Block> outs;
        for (int c = 0; c < 3; ++c) {
            ins.emplace_back(bytes<double>({samples[0], samples[1], samples[2], samples[3]}));
            // 32 bytes, exactly four 64-bit samples.
            outs.emplace_back(Bytes{}, 32);
        }
        std::vector<PinFormat> inputs;
        std::vector<PinFormat> outputs;
        // A second loop, run once ins and outs have stopped growing, so that no Block is moved
        // after its address went into a record.
        for (int c = 0; c < 3; ++c) {
            inputs.push_back(pinRecord(ins[static_cast<std::size_t>(c)].data(), kTypeNative, 4));
            // The output record's own flags do not choose the output's encoding. The channel's
            // input does, which is why the same kOutputRecordFlags serve tests of every encoding.
            outputs.push_back(pinRecord(outs[static_cast<std::size_t>(c)].data(), kOutputRecordFlags, 4));
        }
        process(inputs, outputs);
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t j = 0; j < samples.size(); ++j) {
                double got;
                // Copied out of the byte memory, as a cast pointer could break the alignment and
                // aliasing rules for reals.
                std::memcpy(&got, outs[c].memory.data() + 8 * j, sizeof got);
                EXPECT_TRUE(sameReal(got, row.gains[c] * samples[j]))
                    << "channel " << c << " sample " << j << ": " << got << " vs " << row.gains[c] * samples[j];
            }
        }
        // Process reads the state and changes none of it.
        EXPECT_EQ(fx().getInt(kPropertyBypass), row.bypass);
        EXPECT_EQ(fx().getInt(kPropertyCoupling), row.coupling);
    }
}

// Fan-out: output k = r * channelCount + c carries repetition r of channel c ------------------------

TEST_F(ProcessingTest, EveryOutputCarriesItsChannelInPinOrder)
{
    struct Shape {
        std::int32_t channels;
        std::int32_t repetitions;
    };
    // The shapes cover a single channel, a single repetition and mixtures of the two, up to 64
    // outputs. Having both 2 by 3 and 3 by 2 catches a module that swaps the two factors, since
    // both have six pins.
    for (const Shape shape : {Shape{2, 3}, Shape{3, 2}, Shape{1, 4}, Shape{4, 1}, Shape{1, 64}, Shape{64, 1},
                              Shape{8, 8}, Shape{5, 12}}) {
        SCOPED_TRACE(std::to_string(shape.channels) + " channels x " + std::to_string(shape.repetitions));
        configure(shape.channels, shape.repetitions, 3);
        ChannelGain* gains = table();
        std::vector<Block> ins;
        std::vector<PinFormat> inputs;
        for (std::int32_t c = 0; c < shape.channels; ++c) {
            gains[c].value = c + 1.0;  // distinct gains too
            // The samples depend on the channel, so an output fed from the wrong input cannot
            // match by chance.
            ins.emplace_back(bytes<std::int16_t>({static_cast<std::int16_t>(c), static_cast<std::int16_t>(-c),
                                                  static_cast<std::int16_t>(100 + c)}));
        }
        for (std::int32_t c = 0; c < shape.channels; ++c) {
            inputs.push_back(pinRecord(ins[static_cast<std::size_t>(c)].data(), kTypeInt16, 3));
        }
        const std::int32_t pins = shape.channels * shape.repetitions;
        std::vector<Block> outs(static_cast<std::size_t>(pins), Block(Bytes{}, 6));
        std::vector<PinFormat> outputs;
        for (std::int32_t k = 0; k < pins; ++k) {
            outputs.push_back(pinRecord(outs[static_cast<std::size_t>(k)].data(), kOutputRecordFlags, 3));
        }
        process(inputs, outputs);
        for (std::int32_t k = 0; k < pins; ++k) {
            // In the 2 by 3 shape, output 5 belongs to channel 5 % 2 = 1 with gain 2, so 1, -1 and
            // 101 must arrive as 2, -2 and 202. Repetitions of a channel differ only in their pin
            // number.
            const std::int32_t c = k % shape.channels;
            // The largest product, for channel 63, is 163 * 64 = 10432. It fits in 16 bits, so
            // wrapping cannot hide a wrong gain.
            const auto g = static_cast<std::int16_t>(c + 1);
            expectHolds(outs[static_cast<std::size_t>(k)],
                        bytes<std::int16_t>({static_cast<std::int16_t>(c * g), static_cast<std::int16_t>(-c * g),
                                             static_cast<std::int16_t>((100 + c) * g)}),
                        "output " + std::to_string(k));
        }
    }
}

// Outputs sharing memory with inputs --------------------------------------------------------------------

TEST_F(ProcessingTest, OutputsMayShareMemoryWithAnyInput)
{
    // The two lists give the starting offsets, in samples, of the inputs and of the outputs in pin
    // order. In the swapped case output 0 lands at 8, where channel 1's input begins, so that
    // input must be read before output 0 is written. The 600-sample rows catch a module that works
    // through a block in pieces: with input 0 and output 3, writing one piece before reading the
    // next would change samples not yet read.
    const std::vector<AliasCase> cases = {
        {"each onto its own input", 2, 1, 4, {0, 8}, {0, 8}},
        {"swapped", 2, 1, 4, {0, 8}, {8, 0}},
        {"onto a later channel's input", 3, 1, 4, {0, 8, 16}, {16, 24, 32}},
        {"repetitions onto inputs", 2, 2, 4, {0, 8}, {24, 0, 8, 32}},
        {"repetition 0 onto its input, the later ones from the work buffer", 1, 3, 4, {0}, {0, 8, 16}},
        {"last output onto the first input", 2, 3, 4, {0, 8}, {20, 30, 40, 50, 60, 0}},
        {"one sample into its own input", 1, 1, 4, {1}, {0}},
        {"one sample behind its own input", 1, 1, 4, {0}, {1}},
        {"partly over a later channel's input", 2, 1, 4, {0, 8}, {6, 20}},
        {"partly over an earlier channel's input", 2, 1, 4, {0, 8}, {20, 2}},
        {"repetitions over each other", 1, 2, 4, {0}, {10, 11}},
        {"channels' outputs over each other", 2, 1, 4, {0, 4}, {10, 12}},
        {"everything in one place", 2, 2, 4, {0, 0}, {0, 0, 0, 0}},
        {"long blocks in place", 2, 1, 600, {0, 600}, {0, 600}},
        {"long block in place and apart", 1, 2, 600, {0}, {0, 700}},
        {"long block three samples on", 1, 1, 600, {0}, {3}},
        {"long block over the next input's tail", 2, 1, 600, {0, 600}, {1100, 1800}},
        {"long repetitions over each other", 1, 2, 600, {0}, {700, 701}},
        {"long block over the third channel's input", 3, 1, 600, {0, 600, 1200}, {1500, 2000, 2700}},
    };
    for (const AliasCase& row : cases) {
        SCOPED_TRACE(row.label);
        // Since offsets count samples, the four calls repeat each overlap at widths of 8, 2, 1 and
        // 4 bytes.
        checkAliasing<double>(kTypeNative, row);
        checkAliasing<std::int16_t>(kTypeInt16, row);
        checkAliasing<std::int8_t>(kTypeInt8, row);
        checkAliasing<float>(kTypeFloat32, row);
    }
}

TEST_F(ProcessingTest, NarrowOutputOverALaterChannelsWideInput)
{
    // Channel 0 is 16-bit and writes its output over the 32-bit input of channel 1, which was read first.
    configure(2, 1, 4);
    // Different gains and signs make it plain which channel's samples ended up where.
    setGain(0, 2.0);
    setGain(1, -1.0);
    Block in0(bytes<std::int16_t>({1, 2, 3, 4}));
    Block in1(bytes<std::int32_t>({10, 20, 30, 40}));
    Block out1(Bytes{}, 16);
    std::vector<PinFormat> inputs = {pinRecord(in0.data(), kTypeInt16, 4), pinRecord(in1.data(), kTypeInt32, 4)};
    std::vector<PinFormat> outputs = {pinRecord(in1.data(), kOutputRecordFlags, 4),
                                      pinRecord(out1.data(), kOutputRecordFlags, 4)};
    process(inputs, outputs);
    // Four 16-bit samples cover only the first 8 of the 16 bytes, so the 32-bit 30 and 40 remain
    // behind them. The next check expects -10 and -20 for channel 1, values whose bytes are gone
    // by now; they can only come from the work buffer.
    expectHolds(in1, concat({bytes<std::int16_t>({2, 4, 6, 8}), bytes<std::int32_t>({30, 40})}));
    expectHolds(out1, bytes<std::int32_t>({-10, -20, -30, -40}));
}

// Work buffers keep their contents between blocks ---------------------------------------------------------

TEST_F(ProcessingTest, OlderWorkBufferContentsReachALongerOutput)
{
    struct Step {
        const char* label;
        std::int32_t flags;
        bool nullInput;
        // Still matters when the input is null: it says how many samples of the work buffer are
        // silenced.
        std::int32_t inputCount;
        Bytes input;
        std::int32_t outputCount;
        Bytes expected;  // what the output holds afterwards; empty: nothing written
        // Last and with a default, so that rows which carry on with the same set can leave it out.
        bool prepareFirst = false;
    };
    // One channel, N = 6, gain 2. Each step is a block; the work buffer carries over.
    const std::vector<Step> steps = {
        {"fresh set is zero", kTypeNative, false, 2, bytes<double>({1.0, 2.0}), 6,
         bytes<double>({2.0, 4.0, 0, 0, 0, 0})},
        {"full block", kTypeInt16, false, 6, bytes<std::int16_t>({1, 2, 3, 4, 5, 6}), 6,
         bytes<std::int16_t>({2, 4, 6, 8, 10, 12})},
        {"shorter input", kTypeInt16, false, 2, bytes<std::int16_t>({10, 20}), 6,
         bytes<std::int16_t>({20, 40, 6, 8, 10, 12})},
        {"shorter native input", kTypeNative, false, 1, bytes<double>({-0.5}), 5,
         bytes<double>({-1.0, 40.0, 6.0, 8.0, 10.0})},
        {"input of 0 samples", kTypeInt8, false, 0, bytes<std::int8_t>({99}), 6,
         bytes<std::int8_t>({-1, 40, 6, 8, 10, 12})},
        {"null input silences its count", kTypeInt32, true, 3, {}, 6,
         bytes<std::int32_t>({0, 0, 0, 8, 10, 12})},
        {"no-encoding input leaves the buffer and writes no output", kTypeNoEncodingA, false, 6,
         bytes<double>({7, 7, 7, 7, 7, 7}), 6, {}},
        {"still there", kTypeFloat32, false, 0, {}, 6, bytes<float>({0, 0, 0, 8, 10, 12})},
        {"null no-encoding input still silences, writing no output", kTypeNoEncodingB, true, 4, {}, 6, {}},
        {"silenced", kTypeFloat64, false, 0, {}, 6, bytes<double>({0, 0, 0, 0, 10, 12})},
        {"a new PrepareProcessing gives a zero set", kTypeNative, false, 0, {}, 6,
         bytes<double>({0, 0, 0, 0, 0, 0}), true},
    };
    configure(1, 1, 6);
    setGain(0, 2.0);
    // The buffer holds products, so old samples are not multiplied again. After the full block it
    // is 2, 4, 6, 8, 10, 12. The shorter input replaces two of them, giving 20, 40, 6, 8, 10, 12,
    // and -0.5 then turns the 20 into -1. The null input clears three samples and the later one
    // four, leaving 0, 0, 0, 0, 10, 12. The steps therefore depend on their order: one that is
    // moved or removed changes what the following rows must expect.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        if (step.prepareFirst) fx().prepareProcessing();
        Block in(step.input);
        // A new output for each step, so a sample can only be there because this block wrote it.
        // 48 bytes hold six samples of the widest encoding.
        Block out(Bytes{}, 48);
        std::vector<PinFormat> inputs = {pinRecord(step.nullInput ? nullptr : in.data(), step.flags, step.inputCount)};
        std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, step.outputCount)};
        process(inputs, outputs);
        expectHolds(out, step.expected, step.label);
    }
}

// typeFlags without encoding, mute, null pins ---------------------------------------------------------

TEST_F(ProcessingTest, InputsWithoutEncodingLeaveTheirOutputsAsTheHostHadThem)
{
    // 128, 512 and the sign bit stand for no encoding either, so they must behave like 0 and like
    // the two named bits, alone or together.
    for (const std::int32_t flags : std::initializer_list<std::int32_t>{0, kTypeNoEncodingA, kTypeNoEncodingB, kTypeNoEncodingA | kTypeNoEncodingB, 128,
                                     512, static_cast<std::int32_t>(0x80000000u)}) {
        SCOPED_TRACE("typeFlags " + std::to_string(flags));
        configure(1, 2, 4);
        const Bytes hostBytes = bytes<double>({9.0, 9.0, 9.0, 9.0});
        Block in(bytes<double>({1, 2, 3, 4}));
        Block out0(hostBytes);
        Block out1(hostBytes);
        std::vector<PinFormat> inputs = {pinRecord(in.data(), flags, 4)};
        // The output records name native reals, yet nothing may be written: an input without
        // encoding silences neither the buffers nor the pins, and the host's 9.0 values stay.
        std::vector<PinFormat> outputs = {pinRecord(out0.data(), kTypeNative, 4), pinRecord(out1.data(), kTypeNative, 4)};
        process(inputs, outputs);
        expectUntouched(out0, hostBytes);
        expectUntouched(out1, hostBytes);
    }
}

TEST_F(ProcessingTest, MuteSilencesOnlyNativeOutputs)
{
    struct MuteCase {
        std::int32_t flags;
        Bytes input;   // 3, -4
        Bytes gained;  // times 2
    };
    // The native bit decides even beside others, so the second and third rows hold 64-bit reals
    // and are muted like the first. A plain kTypeFloat64 input has the same layout but is not
    // muted.
    const std::vector<MuteCase> cases = {
        {kTypeNative, bytes<double>({3, -4}), bytes<double>({6, -8})},
        {kTypeNative | kTypeInt16, bytes<double>({3, -4}), bytes<double>({6, -8})},
        {kTypeNative | kTypeFloat64, bytes<double>({3, -4}), bytes<double>({6, -8})},
        {kTypeInt32, bytes<std::int32_t>({3, -4}), bytes<std::int32_t>({6, -8})},
        {kTypeInt16, bytes<std::int16_t>({3, -4}), bytes<std::int16_t>({6, -8})},
        {kTypeInt8, bytes<std::int8_t>({3, -4}), bytes<std::int8_t>({6, -8})},
        {kTypeFloat32, bytes<float>({3, -4}), bytes<float>({6, -8})},
        {kTypeFloat64, bytes<double>({3, -4}), bytes<double>({6, -8})},
    };
    // Any of the nonzero values mutes, unlike bypass and coupling, which act only on exactly 1.
    for (const std::int32_t mute : {0, 1, -1, 32}) {
        for (const MuteCase& row : cases) {
            SCOPED_TRACE("mute " + std::to_string(mute) + " typeFlags " + std::to_string(row.flags));
            // Run again for each row because the unmuted case expects zeros after the two input
            // samples, and only a newly prepared work buffer has them there.
            configure(1, 2, 4);
            setGain(0, 2.0);
            fx().setInt(kPropertyMute, mute, 1);
            Block in(row.input);
            // 32 bytes hold four samples of the widest encoding, enough for the longer of the two
            // outputs.
            Block out0(Bytes{}, 32);
            Block out1(Bytes{}, 32);
            std::vector<PinFormat> inputs = {pinRecord(in.data(), row.flags, 2)};
            // The second output asks for more than the input gave: muted, all of its count is zero.
            std::vector<PinFormat> outputs = {pinRecord(out0.data(), kOutputRecordFlags, 2),
                                              pinRecord(out1.data(), kOutputRecordFlags, 4)};
            process(inputs, outputs);
            const bool native = (row.flags & kTypeNative) != 0;
            if (native && mute != 0) {
                // Two native samples take 16 bytes and four take 32. The second output is zero
                // over its own count, not just over the input's.
                expectHolds(out0, repeatByte(0, 16));
                expectHolds(out1, repeatByte(0, 32));
            } else {
                expectHolds(out0, row.gained);
                // The other two samples come from the work buffer. In 16 bits that is 4 bytes of
                // gained samples, then 2 * 2 = 4 zero bytes.
                expectHolds(out1, concat({row.gained, repeatByte(0, 2 * widthOf(row.flags))}));
            }
        }
    }
}

TEST_F(ProcessingTest, NullInputIsSilenceInItsEncoding)
{
    for (const std::int32_t flags : std::initializer_list<std::int32_t>{kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64,
                                     kTypeNative | kTypeInt8}) {
        SCOPED_TRACE("typeFlags " + std::to_string(flags));
        configure(2, 1, 3);
        Block in1(encode(kTypeNative, {5, 6, 7}));
        Block out0(Bytes{}, 24);
        Block out1(Bytes{}, 24);
        // The channels use different encodings in one block, so silence on the first must not
        // affect how the second is read or written.
        std::vector<PinFormat> inputs = {pinRecord(nullptr, flags, 3), pinRecord(in1.data(), kTypeNative, 3)};
        std::vector<PinFormat> outputs = {pinRecord(out0.data(), kOutputRecordFlags, 3),
                                          pinRecord(out1.data(), kOutputRecordFlags, 3)};
        process(inputs, outputs);
        // Only three samples of the input's width are zeroed: 6 bytes in 16 bits, the rest of the
        // 24 staying as they were. With the native bit the width is 8, whatever stands beside it.
        expectHolds(out0, repeatByte(0, 3 * widthOf(flags)));
        expectHolds(out1, encode(kTypeNative, {5, 6, 7}));
    }
}

TEST_F(ProcessingTest, NullOutputIsSkippedAndTheOthersAreWritten)
{
    configure(2, 3, 2);
    Block in0(bytes<std::int8_t>({1, -2}));
    Block in1(bytes<std::int8_t>({3, -4}));
    std::vector<Block> outs(6, Block(Bytes{}, 2));
    std::vector<PinFormat> inputs = {pinRecord(in0.data(), kTypeInt8, 2), pinRecord(in1.data(), kTypeInt8, 2)};
    std::vector<PinFormat> outputs;
    for (std::size_t k = 0; k < 6; ++k) {
        // Output 0 is repetition 0 of channel 0, and output 3 is repetition 1 of channel 1, so
        // each channel loses one pin. Outputs 2 and 4 must still carry channel 0 although its
        // first pin is absent.
        outputs.push_back(pinRecord(k == 0 || k == 3 ? nullptr : outs[k].data(), kOutputRecordFlags, 2));
    }
    process(inputs, outputs);
    for (std::size_t k = 0; k < 6; ++k) {
        if (k == 0 || k == 3) {
            expectHolds(outs[k], {});
        } else {
            // With two channels, even outputs belong to channel 0 and odd ones to channel 1.
            expectHolds(outs[k], k % 2 == 0 ? bytes<std::int8_t>({1, -2}) : bytes<std::int8_t>({3, -4}));
        }
    }
}

TEST_F(ProcessingTest, PinsOfZeroOrNegativeCountAreNeitherReadNorWritten)
{
    struct CountCase {
        std::int32_t flags;
        std::int32_t inputCount;
        std::int32_t outputCount;
    };
    // Zero is tested beside negative counts, down to the smallest integer, which turns into a huge
    // length if it is taken as unsigned.
    for (const CountCase row : {CountCase{kTypeNative, 3, 0}, CountCase{kTypeNative, 3, -1},
                                CountCase{kTypeInt16, 3, -1}, CountCase{kTypeInt32, 3, kInt32Min},
                                CountCase{kTypeFloat32, 3, 0}}) {
        SCOPED_TRACE("typeFlags " + std::to_string(row.flags) + " output count " + std::to_string(row.outputCount));
        configure(1, 1, 3);
        Block in(encode(row.flags, {1, 2, 3}));
        Block out(Bytes{}, 24);
        std::vector<PinFormat> inputs = {pinRecord(in.data(), row.flags, row.inputCount)};
        std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, row.outputCount)};
        process(inputs, outputs);
        expectHolds(out, {});
    }
    // A negative input count reads nothing: the work buffer keeps the previous block.
    for (const std::int32_t negative : {-1, -100, kInt32Min}) {
        SCOPED_TRACE("input count " + std::to_string(negative));
        configure(1, 1, 3);
        Block first(bytes<double>({1, 2, 3}));
        Block out(Bytes{}, 24);
        std::vector<PinFormat> inputs = {pinRecord(first.data(), kTypeNative, 3)};
        std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, 3)};
        process(inputs, outputs);
        Block second(bytes<double>({9, 9, 9}));
        Block out2(Bytes{}, 24);
        inputs = {pinRecord(second.data(), kTypeNative, negative)};
        outputs = {pinRecord(out2.data(), kOutputRecordFlags, 3)};
        // The first block left 1, 2, 3 in the work buffer at the default gain of 1. If any of the
        // second input were read, a 9 would show in out2.
        process(inputs, outputs);
        expectHolds(out2, bytes<double>({1, 2, 3}));
        inputs = {pinRecord(nullptr, kTypeNative, negative)};  // a null input of negative count silences nothing
        // The outputs list still points at out2, which is written again from the work buffer; had
        // the null input silenced anything, zeros would replace 1, 2, 3.
        process(inputs, outputs);
        expectHolds(out2, bytes<double>({1, 2, 3}));
    }
}

// Many shapes, lengths and misaligned buffers, against a small reference ----------------------------------

// The conversions of the host contract, written out plainly, for the reference.
std::int32_t referenceInt32(double x)
{
    // Written as a negated range so that NaN, for which both comparisons are false, takes this
    // branch. The test must come before the cast, because converting an out-of-range real to an
    // integer is undefined in C++.
    if (!(x >= -2147483648.0 && x < 2147483648.0)) {
        // Beyond the range or NaN; truncation of (-2^31 - 1, -2^31] still lands on -2^31.
        return kInt32Min;
    }
    return static_cast<std::int32_t>(std::trunc(x));
}

// Copies bytes because the address may be misaligned for T. The offset counts bytes while j counts
// samples: 16-bit sample 2 at offset 3 starts at byte 3 + 2 * 2 = 7.
template <class T>
T load(const Bytes& memory, std::size_t offset, std::size_t j)
{
    T value;
    std::memcpy(&value, memory.data() + offset + j * sizeof(T), sizeof value);
    return value;
}

template <class T>
void store(Bytes& memory, std::size_t offset, std::size_t j, T value)
{
    std::memcpy(memory.data() + offset + j * sizeof(T), &value, sizeof value);
}

// Matches whole flag values, so it handles one encoding at a time, and anything not listed is read
// as a 32-bit real. Each of these types converts to a 64-bit real without loss.
double referenceRead(std::int32_t flags, const Bytes& memory, std::size_t offset, std::size_t j)
{
    switch (flags) {
    case kTypeNative:
    case kTypeFloat64: return load<double>(memory, offset, j);
    case kTypeInt32: return load<std::int32_t>(memory, offset, j);
    case kTypeInt16: return load<std::int16_t>(memory, offset, j);
    case kTypeInt8: return load<std::int8_t>(memory, offset, j);
    default: return load<float>(memory, offset, j);
    }
}

void referenceWrite(std::int32_t flags, Bytes& memory, std::size_t offset, std::size_t j, double w)
{
    // Held as unsigned so that cutting it to 16 or 8 bits is plain masking: 40000 is 0x9C40, and
    // those two bytes read back as the signed -25536. It is computed for real encodings too, where
    // it goes unused.
    const auto truncated = static_cast<std::uint32_t>(referenceInt32(w));
    switch (flags) {
    case kTypeNative:
    case kTypeFloat64: store<double>(memory, offset, j, w); break;
    case kTypeInt32: store<std::int32_t>(memory, offset, j, static_cast<std::int32_t>(truncated)); break;
    case kTypeInt16: store<std::uint16_t>(memory, offset, j, static_cast<std::uint16_t>(truncated & 0xFFFFu)); break;
    case kTypeInt8: store<std::uint8_t>(memory, offset, j, static_cast<std::uint8_t>(truncated & 0xFFu)); break;
    default: store<float>(memory, offset, j, static_cast<float>(w)); break;
    }
}

TEST_F(ProcessingTest, ManyShapesAndLengthsMatchTheReference)
{
    struct Shape {
        std::int32_t channels;
        std::int32_t repetitions;
    };
    const std::int32_t encodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64};
    for (const Shape shape : {Shape{1, 1}, Shape{3, 2}, Shape{2, 32}, Shape{64, 1}}) {
        // The lengths lie on, just below and just above 8 and 16, and around 32, where code that
        // handles samples in groups passes to its remainder.
        for (const std::int32_t length : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100}) {
            configure(shape.channels, shape.repetitions, length);
            ChannelGain* gains = table();
            for (std::int32_t c = 0; c < shape.channels; ++c) {
                // Channel 0 gets 1.5, channel 1 gets 0.75, channel 2 gets 5 dB and channel 3 gets
                // -0.75, so signs and scales are mixed within a block.
                gains[c].value = (c % 3 == 2) ? 3.0 + c : 1.5 - 0.75 * c;  // every third channel in dB
                gains[c].scale = (c % 3 == 2) ? 1 : 0;
            }
            // The set is not prepared again for each misalignment. That does no harm to the
            // results, since every input fills the whole length and leaves no older samples to
            // show through.
            for (const std::size_t misalignment : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
                SCOPED_TRACE(std::to_string(shape.channels) + "x" + std::to_string(shape.repetitions) + " length " +
                             std::to_string(length) + " misaligned by " + std::to_string(misalignment));
                // Channel c uses encoding c mod 6.
                std::vector<Bytes> ins;
                std::vector<PinFormat> inputs;
                for (std::int32_t c = 0; c < shape.channels; ++c) {
                    const std::int32_t flags = encodings[c % 6];
                    Bytes memory(misalignment + static_cast<std::size_t>(length) * 8, 0);
                    for (std::int32_t j = 0; j < length; ++j) {
                        const double x = (j * 7919 + c * 104729) % 70001 - 35000.5;  // wraps 16 and 8 bits
                        // Real encodings take x / 7.0, which gives them long fractions to round,
                        // while integers take x and are cut by referenceWrite. For channel 0 and
                        // sample 0, x is -35000.5, which becomes -35000 in 32 bits and 30536 in
                        // 16.
                        referenceWrite(flags, memory, misalignment, static_cast<std::size_t>(j),
                                       flags == kTypeFloat32 || (flags & (kTypeNative | kTypeFloat64)) ? x / 7.0 : x);
                    }
                    ins.push_back(std::move(memory));
                }
                // The records are made once ins is complete, because growing it could move the
                // vectors. The channel is recovered from the element's position in ins.
                for (auto& memory : ins) {
                    const auto c = static_cast<std::int32_t>(&memory - ins.data());
                    inputs.push_back(pinRecord(memory.data() + misalignment, encodings[c % 6], length));
                }
                const std::int32_t pins = shape.channels * shape.repetitions;
                // The guard byte also fills the misaligned bytes in front, so a write before the
                // pin's start is caught as well as one past its end.
                std::vector<Bytes> outs(static_cast<std::size_t>(pins),
                                        Bytes(misalignment + static_cast<std::size_t>(length) * 8 + kGuardBytes, kGuard));
                std::vector<PinFormat> outputs;
                for (auto& memory : outs) outputs.push_back(pinRecord(memory.data() + misalignment, kOutputRecordFlags, length));
                process(inputs, outputs);

                for (std::int32_t k = 0; k < pins; ++k) {
                    const std::int32_t c = k % shape.channels;
                    const std::int32_t flags = encodings[c % 6];
                    // The effect's own decibel function is used here, as the comparison is exact
                    // and another way of taking the power could differ in the last bit.
                    const double g = gains[c].scale == 1 ? dB(gains[c].value) : gains[c].value;
                    // Starts as all guard bytes, and the reference then writes only the samples.
                    // With 16-bit samples and a length of 5, that is 10 of the 40 bytes, and the
                    // other 30 must be untouched.
                    Bytes expected(outs[static_cast<std::size_t>(k)].size(), kGuard);
                    for (std::int32_t j = 0; j < length; ++j) {
                        const double x = referenceRead(flags, ins[static_cast<std::size_t>(c)], misalignment,
                                                       static_cast<std::size_t>(j));
                        // The product is formed in 64-bit reals and converted once on writing.
                        // Multiplying in the sample's own type would round or wrap at a different
                        // point and give other bytes.
                        referenceWrite(flags, expected, misalignment, static_cast<std::size_t>(j), g * x);
                    }
                    ASSERT_EQ(outs[static_cast<std::size_t>(k)], expected) << "output " << k;
                }
            }
        }
    }
}

// Preparation and its end -----------------------------------------------------------------------------

TEST_F(ProcessingTest, EachPrepareProcessingAsksTheHostAfreshAndBuildsANewSet)
{
    configure(2, 1, 3);
    // The record's address is the module's own affair, so any pointer matches; the message code
    // and the 0 are still compared.
    const Call ask{M::GetDefaultFormat, 0, kAnyPointer};
    host().setBlockLength(8);
    fx().prepareProcessing();
    host().setBlockLength(5);
    fx().prepareProcessing();
    // Exactly two calls, one for each preparation: the one made inside configure is not in the
    // log, and a length kept from the first answer would leave the second call out.
    ASSERT_EQ(host().calls(), (std::vector<Call>{ask, ask}));
    for (const Message& message : host().messages()) {
        EXPECT_EQ(message.record, Bytes(sizeof(PinFormat), 0)) << "the record is zeroed before the message";
    }
    // The set now has N = 5: a pin of 8 is read and written over 5 samples only.
    Block in(bytes<double>({1, 2, 3, 4, 5, 6, 7, 8}));
    Block out(Bytes{}, 64);
    std::vector<PinFormat> inputs = {pinRecord(in.data(), kTypeNative, 8), pinRecord(nullptr, kTypeNative, 8)};
    // Channel 1 has null pins on both sides, which keeps it out of the comparison while still
    // passing a record for each pin.
    std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, 8), pinRecord(nullptr, kTypeNative, 8)};
    process(inputs, outputs);
    // 5 is the second answer; a set still built for 8 would give all eight samples. The last 24 of
    // the 64 bytes must stay as they were.
    expectHolds(out, bytes<double>({1, 2, 3, 4, 5}));
}

#if !defined(_WIN32)
// Bytes of the process's memory that are resident, or -1 where the system does not say.
long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    // If the file cannot be opened, neither extraction changes its variable, so this -1 survives
    // and tells the caller that no figure is available.
    long pages = -1;
    statm >> size >> pages;
    // The second figure in statm counts resident pages, so it is scaled by the page size.
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}
#endif

TEST_F(ProcessingTest, AVeryLongAnnouncedBlockTakesNoMemoryUntilBlocksWriteIt)
{
#if defined(_WIN32)
    GTEST_SKIP() << "resident memory is read from /proc";
#else
    // The two buffers together need 512 MiB of address space, which a 32-bit process may not have
    // in one piece or at all.
    if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit address space";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator writes the zeros of calloc itself";
#endif
    // Taken before configure, because only the growth counts: the test program and the module
    // already have resident memory of their own.
    const long before = residentBytes();
    if (before < 0) GTEST_SKIP() << "no /proc/self/statm";
    configure(2, 1, 1 << 25);  // two work buffers of 256 MiB each
    // The limit of 64 MiB leaves room for other allocations but lies far below the 512 MiB that
    // would be added if preparation wrote zeros through both buffers.
    EXPECT_LT(residentBytes() - before, 64L << 20) << "the buffers' pages are taken only as blocks write them";

    // The set is there: a short block runs through it.
    Block in(bytes<double>({1, 2, 3, 4}));
    Block out(Bytes{}, 32);
    std::vector<PinFormat> inputs = {pinRecord(in.data(), kTypeNative, 4), pinRecord(nullptr, kTypeNative, 4)};
    std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, 4), pinRecord(nullptr, kTypeNative, 4)};
    process(inputs, outputs);
    expectHolds(out, bytes<double>({1, 2, 3, 4}));
    fx().endProcessing();
#endif
}

TEST_F(ProcessingTest, EndProcessingWithoutASetDoesNothing)
{
    fx().endProcessing();  // never prepared
    fx().endProcessing();
    // Builds a set so that the two calls below cover an end that has something to release and then
    // one that finds it already gone.
    fx().prepareProcessing();
    fx().endProcessing();
    fx().endProcessing();  // already ended
    // A single call in all: preparing asks the host once, and none of the four ends sends it
    // anything.
    EXPECT_EQ(host().calls(), (std::vector<Call>{{M::GetDefaultFormat, 0, kAnyPointer}}));
}

}  // namespace
}  // namespace vorlanix::testing
