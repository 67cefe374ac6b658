// The decibel function of the effect: correctly rounded powers of ten (the values below are those of
// exact arithmetic, rounded once), the same bits on every build whatever the C runtime's power function
// gives, and the edges of the reals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "effect/Decibels.h"

namespace vorlanix::testing {
namespace {

std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(DecibelsTest, GivesTheCorrectlyRoundedFactor)
{
    struct Row {
        double decibels;
        double factor;  // 10^(decibels / 20) in exact arithmetic, rounded to the nearest real
    };
    const Row rows[] = {
        {0.0, 1.0},
        {-0.0, 1.0},
        {6.0, 0x1.fec982d5bb8afp+0},    // 1.9952623149688795
        {-6.0, 0x1.009b9cf334252p-1},   // 0.5011872336272722
        {-12.0, 0x1.0137987dd704cp-2},  // 0.251188643150958
        {20.0, 10.0},
        {-20.0, 0.1},
        {40.0, 100.0},
        {120.0, 1e6},
        {440.0, 1e22},  // the largest power of ten that is a real
        {-400.0, 1e-20},
        {6160.0, 0x1.1ccf385ebc8ap+1023},
        {-6400.0, 0x0.00000000007e8p-1022},  // subnormal
        // Where a widespread power function rounds the other way (exact value just either side of a
        // midpoint between two reals).
        {-0x1.b26dc04a7057cp+5, 0x1.f914902657967p-10},
        {0x1.97c0d1b71758ep+6, 0x1.e8496f750eb44p+16},
        {0x1.a77p+11, 0x1.92250e43464d5p+562},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bitsOf(decibelsToGain(row.decibels)), bitsOf(row.factor))
            << row.decibels << " dB: " << decibelsToGain(row.decibels) << ", expected " << row.factor;
    }
}

// 10^k for whole k, as the compiler reads the literal 1ek: the nearest real (subnormal ones included).
#define POWER(k) {k, 1e##k}
#define INVERSE_POWER(k) {-k, 1e-##k}

TEST(DecibelsTest, WholePowersOfTenAreTheNearestReals)
{
    struct Row {
        int exponent;
        double power;
    };
    const Row rows[] = {
        POWER(0), POWER(1), POWER(2), POWER(3), POWER(4), POWER(5), POWER(6), POWER(7), POWER(8), POWER(9),
        POWER(10), POWER(11), POWER(12), POWER(13), POWER(14), POWER(15), POWER(16), POWER(17), POWER(18),
        POWER(19), POWER(20), POWER(21), POWER(22), POWER(23), POWER(24), POWER(25), POWER(26), POWER(27),
        POWER(28), POWER(29), POWER(30), POWER(50), POWER(100), POWER(150), POWER(200), POWER(250), POWER(300),
        POWER(305), POWER(308), INVERSE_POWER(1), INVERSE_POWER(2), INVERSE_POWER(3), INVERSE_POWER(4),
        INVERSE_POWER(5), INVERSE_POWER(6), INVERSE_POWER(7), INVERSE_POWER(8), INVERSE_POWER(9),
        INVERSE_POWER(10), INVERSE_POWER(11), INVERSE_POWER(12), INVERSE_POWER(13), INVERSE_POWER(14),
        INVERSE_POWER(15), INVERSE_POWER(16), INVERSE_POWER(17), INVERSE_POWER(18), INVERSE_POWER(19),
        INVERSE_POWER(20), INVERSE_POWER(21), INVERSE_POWER(22), INVERSE_POWER(23), INVERSE_POWER(24),
        INVERSE_POWER(25), INVERSE_POWER(26), INVERSE_POWER(27), INVERSE_POWER(28), INVERSE_POWER(29),
        INVERSE_POWER(30), INVERSE_POWER(50), INVERSE_POWER(100), INVERSE_POWER(150), INVERSE_POWER(200),
        INVERSE_POWER(250), INVERSE_POWER(300), INVERSE_POWER(305), INVERSE_POWER(307), INVERSE_POWER(310),
        INVERSE_POWER(315), INVERSE_POWER(320), INVERSE_POWER(323),
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bitsOf(decibelsToGain(20.0 * row.exponent)), bitsOf(row.power)) << "10^" << row.exponent;
    }
}

#undef POWER
#undef INVERSE_POWER

// Against glibc's power function, which is within about half a unit in the last place. (MinGW-w64's strays
// by several units, e.g. for whole powers of ten: the reason the effect does not take it.)
TEST(DecibelsTest, StaysWithinOneUnitOfThePowerFunction)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "this C runtime's power function is no yardstick; the other tests hold on every build";
#endif
    // Every 0.7 dB from -1000 to +1000 dB (the C runtimes' power functions stray further from the exact
    // value beyond, by up to hundreds of units in the last place).
    int differing = 0;
    for (int tenths = -10000; tenths <= 10000; tenths += 7) {
        const double decibels = tenths / 10.0;
        const double expected = std::pow(10.0, decibels / 20.0);
        const double factor = decibelsToGain(decibels);
        if (factor == expected) continue;
        ++differing;
        const double unit = std::nextafter(expected, factor) - expected;
        EXPECT_LE(std::fabs(factor - expected), std::fabs(unit)) << decibels << " dB";
    }
    // A runtime's power function may misround a share of arguments, never most.
    EXPECT_LT(differing, 2858 / 10) << "of 2858 arguments";
}

TEST(DecibelsTest, EdgesOfTheReals)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(decibelsToGain(inf), inf);
    EXPECT_EQ(decibelsToGain(6200.0), inf);  // beyond the largest real
    EXPECT_EQ(decibelsToGain(1e300), inf);
    EXPECT_EQ(bitsOf(decibelsToGain(-inf)), bitsOf(0.0));
    EXPECT_EQ(bitsOf(decibelsToGain(-6500.0)), bitsOf(0.0));  // below half the least subnormal
    EXPECT_EQ(bitsOf(decibelsToGain(-1e300)), bitsOf(0.0));
    EXPECT_EQ(decibelsToGain(4.9e-324), 1.0);
    // A NaN gives itself, quieted, sign and payload kept.
    EXPECT_EQ(bitsOf(decibelsToGain(std::bit_cast<double>(std::uint64_t{0x7FF8000000012345}))),
              std::uint64_t{0x7FF8000000012345});
    EXPECT_EQ(bitsOf(decibelsToGain(std::bit_cast<double>(std::uint64_t{0xFFF0000000000001}))),
              std::uint64_t{0xFFF8000000000001});
}

}  // namespace
}  // namespace vorlanix::testing
