// The tool's own conversions between libsndfile's transport types and the samples of 16-bit and float
// files, in every form they run (the vector loops chosen for this processor, the SSE2 loops, the plain
// loops for what the vector steps leave): each must give exactly the plain conversion's values, and
// measure the peak exactly and the sum of squares up to the order of the additions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tools/SampleConversion.h"

namespace vorlanix::tool::conversion {
namespace {

// Values of every kind a native pin can carry into a file: in range, at and beyond full scale, the ties
// of the 16-bit rounding, signed zeros, the smallest, infinities and NaN.
std::vector<double> edgeReals()
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.0 - 1e-12, -1.0 + 1e-12, 1.5, -1.5, 1e300,
                                  -1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min(), 3e-5, -3e-5};
    for (int k = -4; k <= 4; ++k) values.push_back((k + 0.5) / 32768.0);  // halfway between 16-bit steps
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1.2, 1.2);
    while (values.size() < 300) values.push_back(uniform(random));
    return values;
}

struct Measured {
    double peak;
    double squares;
};

Measured plainMeasure(const double* values, std::size_t count)
{
    Measured measured{0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        const double magnitude = std::fabs(values[i]);
        if (magnitude > measured.peak) measured.peak = magnitude;
        measured.squares += values[i] * values[i];
    }
    return measured;
}

void expectSameMeasure(const Measured& want, double peak, double squares)
{
    EXPECT_EQ(peak, want.peak);
    if (std::isfinite(want.squares)) {
        EXPECT_NEAR(squares, want.squares, 1e-12 * want.squares);
    } else {
        EXPECT_EQ(std::isnan(squares), std::isnan(want.squares));
    }
}

// Every length up to some steps past the vector width, from every offset, so that each loop and each
// tail meets each value.
template <class Check>
void overRuns(const std::vector<double>& values, Check check)
{
    for (std::size_t first = 0; first < 16; ++first) {
        for (std::size_t count = 0; first + count <= values.size(); count += (count < 40 ? 1 : 37)) {
            check(values.data() + first, count);
        }
    }
}

TEST(SampleConversionTest, NativeRealsTo16BitSamplesAreThePlainClippedConversionInEveryLoop)
{
    const auto values = edgeReals();
    for (const bool sse2 : {false, true}) {
        SCOPED_TRACE(sse2 ? "SSE2 loops" : "loops for this processor");
        overRuns(values, [&](const double* in, std::size_t count) {
            std::vector<short> out(count + 1, 12345);
            double peak = 0.0;
            const double squares = sse2 ? toInt16ClippedMeasuringSse2(in, out.data(), count, peak)
                                        : toInt16ClippedMeasuring(in, out.data(), count, peak);
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], toInt16Clipped(in[i])) << in[i];
            EXPECT_EQ(out[count], 12345);  // nothing past the run
            expectSameMeasure(plainMeasure(in, count), peak, squares);
        });
    }
}

TEST(SampleConversionTest, NativeRealsToFloatSamplesAreThePlainConversionInEveryLoop)
{
    const auto values = edgeReals();
    for (const bool sse2 : {false, true}) {
        SCOPED_TRACE(sse2 ? "SSE2 loops" : "loops for this processor");
        overRuns(values, [&](const double* in, std::size_t count) {
            std::vector<float> out(count + 1, 7.0f);
            double peak = 0.0;
            const double squares = sse2 ? toFloatMeasuringSse2(in, out.data(), count, peak)
                                        : toFloatMeasuring(in, out.data(), count, peak);
            for (std::size_t i = 0; i < count; ++i) {
                const float want = static_cast<float>(in[i]);
                if (std::isnan(want)) ASSERT_TRUE(std::isnan(out[i]));
                else ASSERT_EQ(out[i], want) << in[i];
            }
            EXPECT_EQ(out[count], 7.0f);
            expectSameMeasure(plainMeasure(in, count), peak, squares);
        });
    }
}

TEST(SampleConversionTest, FileSamplesBecomeTheRealsLibsndfileGivesInEveryLoop)
{
    std::vector<short> shorts = {0, 1, -1, 32767, -32768, 16384, -16385};
    std::vector<float> floats = {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, 3.5f, std::numeric_limits<float>::infinity()};
    std::mt19937 random(9);
    while (shorts.size() < 100) shorts.push_back(static_cast<short>(random()));
    while (floats.size() < 100) floats.push_back(std::uniform_real_distribution<float>(-2.0f, 2.0f)(random));
    for (std::size_t count = 0; count <= shorts.size(); ++count) {
        std::vector<double> reals(count + 1, 9.0);
        realsFromInt16(shorts.data(), reals.data(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(reals[i], shorts[i] / 32768.0) << shorts[i];
        EXPECT_EQ(reals[count], 9.0);
        realsFromFloats(floats.data(), reals.data(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(reals[i], static_cast<double>(floats[i]));
        EXPECT_EQ(reals[count], 9.0);
    }
}

}  // namespace
}  // namespace vorlanix::tool::conversion
