// The tool's conversions for 24-bit and 32-bit integer files on their own: the loops chosen for this
// processor give exactly what the plain loops give (and count the same values as clipped), for every
// length and starting point, with values at and beyond full scale, the ties of both widths, signed zeros,
// infinities and NaN; and the plain loops follow the rule of every width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tools/samples/Levels.h"
#include "tools/samples/WideSamples.h"

namespace vorlanix::tool::conversion {
namespace {

std::vector<double> edgeReals()
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 1.0 - 1e-12, -1.0 - 1e-12, 2.0, -2.0, 1e300, -1e300, inf,
                                  -inf, std::numeric_limits<double>::quiet_NaN(), 1e-310};
    for (int k = -3; k <= 3; ++k) {
        values.push_back((k + 0.5) / 8388608.0);     // halfway between 24-bit steps
        values.push_back((k + 0.5) / 2147483648.0);  // and 32-bit ones
    }
    values.push_back((8388607.5) / 8388608.0);
    values.push_back((2147483647.5) / 2147483648.0);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(-1.3, 1.3);
    while (values.size() < 200) values.push_back(uniform(random));
    return values;
}

template <class Check>
void overRuns(std::size_t size, Check check)
{
    for (std::size_t first = 0; first < 9; ++first) {
        for (std::size_t count = 0; first + count <= size; count += (count < 40 ? 1 : 29)) check(first, count);
    }
}

template <int bits>
void expectChosenIsPlain()
{
    const std::vector<double> reals = edgeReals();
    std::vector<float> floats;
    for (const double real : reals) floats.push_back(static_cast<float>(real));
    overRuns(reals.size(), [&](std::size_t first, std::size_t count) {
        std::vector<std::int32_t> chosen(count + 1, 77), plain(count + 1, 77);
        const std::int64_t clipped = toIntClipped<bits>(reals.data() + first, chosen.data(), count);
        ASSERT_EQ(clipped, toIntClippedPlain<bits>(reals.data() + first, plain.data(), count));
        ASSERT_EQ(chosen, plain) << "reals from " << first << ", " << count;
        // The rule of every width, as the tool's plain conversion forms it.
        std::int64_t counted = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double value = reals[first + i];
            ASSERT_EQ(plain[i], static_cast<std::int32_t>(static_cast<std::uint32_t>(integerOfWidth(value, bits))
                                                          << (32 - bits))) << value;
            counted += clipsAtWidth(value, bits) ? 1 : 0;
        }
        ASSERT_EQ(clipped, counted);
        const std::int64_t clippedFloats = toIntClipped<bits>(floats.data() + first, chosen.data(), count);
        ASSERT_EQ(clippedFloats, toIntClippedPlain<bits>(floats.data() + first, plain.data(), count));
        ASSERT_EQ(chosen, plain) << "floats from " << first << ", " << count;
    });
}

TEST(WideConversionTest, RealsToIntegersAreThePlainConversionInEveryLoop)
{
    expectChosenIsPlain<24>();
    expectChosenIsPlain<32>();
    // The rule itself: to nearest, ties to even, clipped; NaN to negative full scale.
    EXPECT_EQ(toIntClipped<24>(2.5 / 8388608.0), 2 << 8);
    EXPECT_EQ(toIntClipped<24>(3.5 / 8388608.0), 4 << 8);
    EXPECT_EQ(toIntClipped<24>(-2.5 / 8388608.0), static_cast<std::int32_t>(0xFFFFFE00u));
    EXPECT_EQ(toIntClipped<24>(1.0), 8388607 << 8);
    EXPECT_EQ(toIntClipped<24>(-1.5), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(toIntClipped<32>(1.0), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(toIntClipped<32>(std::numeric_limits<double>::quiet_NaN()), std::numeric_limits<std::int32_t>::min());
}

// The conversion that measures what it writes: the integers of the plain conversion, its count of clipped
// values, and the levels that the report's measuring (its SSE2 loops, which every loop matches) finds in
// those integers, to the bit, from any peak on; in the loops chosen for this processor and in the AVX2 ones.
template <int bits>
void expectMeasuringIsConvertingThenMeasuring()
{
    const std::vector<double> reals = edgeReals();
    overRuns(reals.size(), [&](std::size_t first, std::size_t count) {
        for (const auto& [startPeak, loops] : {std::pair{0.0, VectorLoops::Chosen}, std::pair{0.5, VectorLoops::Chosen},
                                               std::pair{2.0, VectorLoops::Chosen}, std::pair{0.0, VectorLoops::Avx2},
                                               std::pair{0.5, VectorLoops::Avx2}}) {
            SCOPED_TRACE(loops == VectorLoops::Avx2 ? "AVX2 loops" : "loops for this processor");
            std::vector<std::int32_t> measured(count + 1, 77), plain(count + 1, 77);
            double peak = startPeak, squares = 0.0;
            std::int64_t clipped = 3;
            if (!toIntClippedMeasuring<bits>(reals.data() + first, measured.data(), count, peak, squares, clipped,
                                             loops)) {
                GTEST_SKIP() << "no measuring loops on this processor";
            }
            ASSERT_EQ(clipped, 3 + toIntClippedPlain<bits>(reals.data() + first, plain.data(), count));
            ASSERT_EQ(measured, plain) << "reals from " << first << ", " << count;
            const LevelSums sums = measureLevels(plain.data(), count, 1.0 / 2147483648.0, startPeak, LevelLoops::Sse2);
            ASSERT_EQ(peak, sums.peak) << "reals from " << first << ", " << count;
            ASSERT_EQ(squares, sums.squares) << "reals from " << first << ", " << count;
        }
    });
}

TEST(WideConversionTest, ConvertingWhileMeasuringGivesTheIntegersAndLevelsOfSeparatePasses)
{
    expectMeasuringIsConvertingThenMeasuring<24>();
    expectMeasuringIsConvertingThenMeasuring<32>();
}

// Long blocks, quiet and loud: 24-bit integers are measured with integers while their sum of squares is exact as
// reals, and with the reals' lanes beyond; either way the levels of separate passes, to the bit.
TEST(WideConversionTest, LongQuietAndLoudBlocksGiveTheLevelsOfSeparatePasses)
{
    std::mt19937 random(12);
    for (const std::size_t count : {std::size_t{4096}, std::size_t{16384} + 9, (std::size_t{1} << 16) + 3}) {
        for (const double level : {0.01, 0.4, 0.5, 0.7, 1.2}) {
            std::uniform_real_distribution<double> uniform(-level, level);
            std::vector<double> reals(count);
            for (auto& value : reals) value = uniform(random);
            for (const VectorLoops loops : {VectorLoops::Chosen, VectorLoops::Avx2}) {
                std::vector<std::int32_t> measured(count), plain(count);
                double peak = 0.0, squares = 0.0;
                std::int64_t clipped = 0;
                if (!toIntClippedMeasuring<24>(reals.data(), measured.data(), count, peak, squares, clipped, loops)) {
                    GTEST_SKIP() << "no measuring loops on this processor";
                }
                ASSERT_EQ(clipped, toIntClippedPlain<24>(reals.data(), plain.data(), count));
                ASSERT_EQ(measured, plain) << count << " samples at " << level;
                const LevelSums sums = measureLevels(plain.data(), count, 1.0 / 2147483648.0, 0.0, LevelLoops::Sse2);
                EXPECT_EQ(peak, sums.peak) << count << " samples at " << level;
                EXPECT_EQ(squares, sums.squares) << count << " samples at " << level;
            }
        }
    }
}

TEST(WideConversionTest, PackedSamplesAndRealsAreThePlainConversionInEveryLoop)
{
    std::vector<std::int32_t> values = {0, 256, -256, std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min(), 0x12345678, -0x12345678};
    std::mt19937 random(8);
    while (values.size() < 200) values.push_back(static_cast<std::int32_t>(random()));
    std::vector<unsigned char> bytes(values.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(random());
    overRuns(values.size(), [&](std::size_t first, std::size_t count) {
        std::vector<unsigned char> chosen(3 * count + 1, 5), plain(3 * count + 1, 5);
        packInt24(values.data() + first, chosen.data(), count);
        packInt24Plain(values.data() + first, plain.data(), count);
        ASSERT_EQ(chosen, plain) << "pack from " << first << ", " << count;
        std::vector<std::int32_t> unpacked(count + 1, 9), unpackedPlain(count + 1, 9);
        unpackInt24(bytes.data() + 3 * first, unpacked.data(), count);
        unpackInt24Plain(bytes.data() + 3 * first, unpackedPlain.data(), count);
        ASSERT_EQ(unpacked, unpackedPlain) << "unpack from " << first << ", " << count;
        std::vector<double> reals(count + 1, 9.0), realsPlain(count + 1, 9.0);
        realsFromInt32(values.data() + first, reals.data(), count);
        realsFromInt32Plain(values.data() + first, realsPlain.data(), count);
        ASSERT_EQ(reals, realsPlain);
    });
    // Little-endian, the low byte of the transport dropped, and back with a zero low byte.
    const std::int32_t one[] = {static_cast<std::int32_t>(0x80123456u)};
    unsigned char packed[3];
    packInt24Plain(one, packed, 1);
    EXPECT_EQ(packed[0], 0x34);
    EXPECT_EQ(packed[1], 0x12);
    EXPECT_EQ(packed[2], 0x80);
    std::int32_t back = 0;
    unpackInt24Plain(packed, &back, 1);
    EXPECT_EQ(back, static_cast<std::int32_t>(0x80123400u));
}

}  // namespace
}  // namespace vorlanix::tool::conversion
