// The decibel function of the effect: correctly rounded powers of ten (the values below are those of
// exact arithmetic, rounded once), the same bits on every build whatever the C runtime's power function
// gives, and the edges of the reals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "effect/Decibels.h"

#if defined(VORLANIX_HAVE_MPFR)
#include <mpfr.h>
#endif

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
        // Arguments whose exact factor lies within a few millionths of a unit in the last place of a
        // midpoint, found by a search of 50 million random arguments against MPFR (mpfr_exp10 at 300 bits):
        // a shorter series misrounds them.
        {-0x1.7ce18fb68a3cp+1, 0x1.6b7c8b0ade64cp-1},    // -2.9756335870083319 dB
        {-0x1.cb1024372bf3p+3, 0x1.88af45ab2a81ap-3},    // -14.345720393902951 dB
        {-0x1.f52484f6fa914p+5, 0x1.82bf8bc5cebf9p-11},  // -62.642831735154829 dB
        {-0x1.73953a6d57223p+6, 0x1.7c218d68be7d7p-16},  // -92.895730694239816 dB
        {0x1.bc7945313565cp+6, 0x1.5f410ee76a5c8p+18},   // 111.11842800987637 dB
        {0x1.4cb01f2f829fcp+7, 0x1.8bf0a9d088353p+27},   // 166.34398792714626 dB
        {-0x1.2f90a3fc7d2fdp+8, 0x1.7e66cb52fe092p-51},  // -303.56500223213499 dB
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bitsOf(decibelsToGain(row.decibels)), bitsOf(row.factor))
            << row.decibels << " dB: " << decibelsToGain(row.decibels) << ", expected " << row.factor;
    }
}

// Below 2^-1022 (at or below about -6153 dB) the factor is subnormal, with fewer bits than a normal real:
// rounding to 53 bits first and then again to those would misround about one argument in twenty. The
// references are 10^(decibels / 20) for the rounded quotient, worked out with MPFR at 300 bits
// (mpfr_exp10) and rounded once to the nearest real (mpfr_get_d, to nearest): the three whole values of
// the band that rounding twice gets wrong, then every tenth of a decibel from -6216 to -6153 dB where it
// does.
TEST(DecibelsTest, SubnormalFactorsAreRoundedOnce)
{
    struct Row {
        double decibels;
        double factor;
    };
    const Row rows[] = {
        {-6164.0, 0x0.4897d77eaca8bp-1022},  // 1277071882635914.62 · 2^-1074
        {-6159.0, 0x0.81174360797f3p-1022},
        {-6155.0, 0x0.cc9861e8f0829p-1022},
        {-6186.7, 0x0.0551de98b1117p-1022}, {-6185.4, 0x0.062dbdd088549p-1022},
        {-6183.2, 0x0.07f5ad7fc525bp-1022}, {-6175.3, 0x0.13c3d33542aabp-1022},
        {-6172.8, 0x0.1a5b6297620b1p-1022}, {-6172.6, 0x0.1af88d4a1ab6dp-1022},
        {-6169.4, 0x0.26fc1d2ab2c4fp-1022}, {-6168.1, 0x0.2d4763b5d3595p-1022},
        {-6167.7, 0x0.2f69acc2f677bp-1022}, {-6165.5, 0x0.3d145aabcd101p-1022},
        {-6164.8, 0x0.4234aa466e1adp-1022}, {-6164.2, 0x0.46f0d2678beb1p-1022},
        {-6162.5, 0x0.5646eff5e65abp-1022}, {-6159.4, 0x0.7b47e42e9105fp-1022},
        {-6159.3, 0x0.7cb55670793efp-1022}, {-6158.1, 0x0.8f2f3129d6101p-1022},
        {-6157.9, 0x0.9285004b5d451p-1022}, {-6157.6, 0x0.97ab26128985bp-1022},
        {-6157.5, 0x0.996cbef427977p-1022}, {-6157.4, 0x0.9b338c98183f9p-1022},
        {-6156.7, 0x0.a83a187348407p-1022}, {-6156.5, 0x0.ac253bd65714bp-1022},
        {-6156.3, 0x0.b027bcf18a987p-1022}, {-6155.9, 0x0.b87508e3535f1p-1022},
        {-6155.6, 0x0.bef07bf3fa6e9p-1022}, {-6155.5, 0x0.c1267e577d057p-1022},
        {-6154.5, 0x0.d8b7e0d3dc1c5p-1022}, {-6154.3, 0x0.ddc42bacf987fp-1022},
        {-6153.9, 0x0.e837c2b547733p-1022}, {-6153.4, 0x0.f5fa43085c81bp-1022},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bitsOf(decibelsToGain(row.decibels)), bitsOf(row.factor))
            << row.decibels << " dB: " << decibelsToGain(row.decibels) << ", expected " << row.factor;
    }
}

// The subnormal band from -6216 dB (factors of 2^-1033) up to the smallest normal real, against MPFR's
// correctly rounded 10^(decibels / 20), where the build has MPFR.
TEST(DecibelsTest, SubnormalBandMatchesTheCorrectlyRoundedReference)
{
#if !defined(VORLANIX_HAVE_MPFR)
    GTEST_SKIP() << "built without MPFR; the stored subnormal references hold on every build";
#else
    mpfr_t exact;
    mpfr_init2(exact, 300);
    int differing = 0;
    const int steps = 100000;
    for (int step = 0; step <= steps; ++step) {
        // Arguments spread evenly over the band, off the round values the table holds.
        const double decibels = -6216.0 + 63.0 * (step + 0.3183098861837907) / steps;
        mpfr_set_d(exact, decibels / 20.0, MPFR_RNDN);
        mpfr_exp10(exact, exact, MPFR_RNDN);
        const double expected = mpfr_get_d(exact, MPFR_RNDN);
        if (bitsOf(decibelsToGain(decibels)) != bitsOf(expected) && ++differing <= 10) {
            ADD_FAILURE() << std::hexfloat << decibels << " dB: " << decibelsToGain(decibels) << ", expected "
                          << expected;
        }
    }
    mpfr_clear(exact);
    EXPECT_EQ(differing, 0) << "of " << steps + 1 << " arguments";
#endif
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
