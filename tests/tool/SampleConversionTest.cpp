// The tool's own conversions between libsndfile's transport types and the samples of 16-bit and float
// files, in every form they run (the vector loops chosen for this processor, the AVX2 and the SSE2 loops,
// the plain loops for what the vector steps leave): each must give exactly the plain conversion's values,
// and measure the peak exactly and the sum of squares up to the order of the additions. The rounding rule
// itself (nearest, ties to even, clipped at full scale) is pinned down against exact values, with its bias
// and error over many values, and the dither's distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/Rounding.h"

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
    // About the 16-bit bounds: halfway, just past and well past them, and past the 32-bit integers.
    for (const double steps : {-32768.5, -32768.6, -32767.5, -40000.0, 32767.4, 32767.5, 32767.6, -3e9, 3e9}) {
        values.push_back(steps / 32768.0);
    }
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

// The forms that the conversions which measure run in: the loops chosen for this processor, its AVX2 loops
// (the same where it has no wider ones), and the SSE2 loops.
enum class Loops { Chosen, Avx2, Sse2 };
constexpr Loops kEveryLoop[] = {Loops::Chosen, Loops::Avx2, Loops::Sse2};

const char* loopsName(Loops loops)
{
    return loops == Loops::Chosen ? "loops for this processor" : loops == Loops::Avx2 ? "AVX2 loops" : "SSE2 loops";
}

VectorLoops vectorLoops(Loops loops) { return loops == Loops::Avx2 ? VectorLoops::Avx2 : VectorLoops::Chosen; }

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

// What the 16-bit conversion writes, measured as written: peak and squares of the integers (normalised),
// and the values clipped.
struct Written16 {
    double peak = 0.0;
    double squares = 0.0;
    std::int64_t clipped = 0;
};

Written16 plainWritten16(const double* values, std::size_t count)
{
    Written16 written;
    for (std::size_t i = 0; i < count; ++i) {
        const double sample = toInt16Clipped(values[i]) / 32768.0;
        written.peak = std::fmax(written.peak, std::fabs(sample));
        written.squares += sample * sample;
        written.clipped += clips16(values[i]) ? 1 : 0;
    }
    return written;
}

TEST(SampleConversionTest, NativeRealsTo16BitSamplesAreThePlainClippedConversionInEveryLoop)
{
    const auto values = edgeReals();
    for (const Loops loops : kEveryLoop) {
        SCOPED_TRACE(loopsName(loops));
        overRuns(values, [&](const double* in, std::size_t count) {
            std::vector<short> out(count + 1, 12345);
            double peak = 0.0;
            std::int64_t clipped = 0;
            const double squares =
                loops == Loops::Sse2
                    ? toInt16ClippedMeasuringSse2(in, out.data(), count, peak, clipped)
                    : toInt16ClippedMeasuring(in, out.data(), count, peak, clipped, vectorLoops(loops));
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], toInt16Clipped(in[i])) << in[i];
            EXPECT_EQ(out[count], 12345);  // nothing past the run
            const Written16 want = plainWritten16(in, count);
            EXPECT_EQ(peak, want.peak);
            EXPECT_NEAR(squares, want.squares, 1e-12 * want.squares);
            EXPECT_EQ(clipped, want.clipped);
        });
        std::vector<short> out(values.size());
        toInt16Clipped(values.data(), out.data(), values.size());  // the unmeasured vector loop
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], toInt16Clipped(values[i])) << values[i];
    }
}

TEST(SampleConversionTest, RealsBecomeTheNearestIntegerTiesToEvenClippedAtFullScale)
{
    const double step = 1.0 / 32768.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double value;
        int want;
        bool clipped;
    } cases[] = {
        {0.0, 0, false},           {0.49 * step, 0, false},    {0.5 * step, 0, false},      {0.51 * step, 1, false},
        {1.5 * step, 2, false},    {2.5 * step, 2, false},     {-0.5 * step, 0, false},     {-1.5 * step, -2, false},
        {-2.5 * step, -2, false},  {-0.51 * step, -1, false},  {32766.5 * step, 32766, false},
        {32767.49 * step, 32767, false},                       {32767.5 * step, 32767, true},
        {1.0, 32767, true},        {2.0, 32767, true},         {-1.0, -32768, false},       {-32768.5 * step, -32768, false},
        {-32768.51 * step, -32768, true},                      {-3.0, -32768, true},        {nan, -32768, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value / step);
        EXPECT_EQ(toInt16Clipped(c.value), c.want);
        EXPECT_EQ(clips16(c.value), c.clipped);
        EXPECT_EQ(integerOfWidth(c.value, 16), c.want);  // one rule for every width
        EXPECT_EQ(clipsAtWidth(c.value, 16), c.clipped);
        std::vector<double> in(16, c.value);  // and the vector loops round the same
        std::vector<short> out(16);
        double peak = 0.0;
        std::int64_t clipped = 0;
        toInt16ClippedMeasuring(in.data(), out.data(), in.size(), peak, clipped);
        EXPECT_EQ(out[3], c.want);
        EXPECT_EQ(clipped, c.clipped ? 16 : 0);
    }
    EXPECT_EQ(integerOfWidth(0.5 / 128.0, 8), 0);
    EXPECT_EQ(integerOfWidth(1.5 / 128.0, 8), 2);
    EXPECT_EQ(integerOfWidth(1.0, 8), 127);
    EXPECT_EQ(integerOfWidth(2.5 / 8388608.0, 24), 2);
    EXPECT_EQ(integerOfWidth(-1.0, 24), -8388608);
    EXPECT_EQ(integerOfWidth(1.0, 32), 2147483647);
    EXPECT_EQ(integerOfWidth(-1.0, 32), -2147483647 - 1);
    EXPECT_EQ(integerOfWidth(3.5 / 2147483648.0, 32), 4);
}

// A -6 dB render of reals into 16 bits: the mean error is no bias, the rms error that of rounding
// (1/sqrt(12) step); the old conversion's (the top bits of a 32-bit rounding: downwards) had -0.5 step of
// bias and twice the error power.
TEST(SampleConversionTest, RoundingHasNoBiasAndTheErrorOfRounding)
{
    const double gain = std::pow(10.0, -6.0 / 20.0);
    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> exact(1 << 20);
    for (auto& value : exact) value = gain * uniform(random);
    std::vector<short> out(exact.size());
    double peak = 0.0;
    std::int64_t clipped = 0;
    toInt16ClippedMeasuring(exact.data(), out.data(), exact.size(), peak, clipped);
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        const double error = out[i] - exact[i] * 32768.0;  // in steps
        ASSERT_LE(std::fabs(error), 0.5);
        sum += error;
        squares += error * error;
    }
    const double bias = sum / static_cast<double>(exact.size());
    const double rms = std::sqrt(squares / static_cast<double>(exact.size()));
    RecordProperty("bias_steps", std::to_string(bias));
    RecordProperty("rms_error_steps", std::to_string(rms));
    EXPECT_LT(std::fabs(bias), 0.002);
    EXPECT_NEAR(rms, 1.0 / std::sqrt(12.0), 0.002);
    EXPECT_EQ(clipped, 0);
}

TEST(SampleConversionTest, DitherIsTriangularOfOneStepAndTheSameForTheSameSeed)
{
    TriangularDither dither(1), again(1), other(2);
    constexpr int kCount = 1 << 20;
    double sum = 0.0, squares = 0.0, largest = 0.0;
    int inner = 0;  // within half a step: 3/4 of a triangular density of one step peak
    bool differs = false;
    for (int i = 0; i < kCount; ++i) {
        const double value = dither.next();
        ASSERT_EQ(value, again.next());
        differs = differs || value != other.next();
        ASSERT_GE(value, -1.0);
        ASSERT_LT(value, 1.0);
        sum += value;
        squares += value * value;
        largest = std::fmax(largest, std::fabs(value));
        inner += std::fabs(value) < 0.5 ? 1 : 0;
    }
    EXPECT_TRUE(differs);
    EXPECT_NEAR(sum / kCount, 0.0, 0.003);
    EXPECT_NEAR(squares / kCount, 1.0 / 6.0, 0.002);  // the variance of two uniform values of one step
    EXPECT_GT(largest, 0.99);
    EXPECT_NEAR(static_cast<double>(inner) / kCount, 0.75, 0.002);
}

TEST(SampleConversionTest, NativeRealsToFloatSamplesAreThePlainConversionInEveryLoop)
{
    const auto values = edgeReals();
    for (const Loops loops : kEveryLoop) {
        SCOPED_TRACE(loopsName(loops));
        overRuns(values, [&](const double* in, std::size_t count) {
            std::vector<float> out(count + 1, 7.0f);
            double peak = 0.0;
            const double squares = loops == Loops::Sse2
                                       ? toFloatMeasuringSse2(in, out.data(), count, peak)
                                       : toFloatMeasuring(in, out.data(), count, peak, vectorLoops(loops));
            for (std::size_t i = 0; i < count; ++i) {
                const float want = static_cast<float>(in[i]);
                if (std::isnan(want)) ASSERT_TRUE(std::isnan(out[i]));
                else ASSERT_EQ(out[i], want) << in[i];
            }
            EXPECT_EQ(out[count], 7.0f);
            expectSameMeasure(plainMeasure(in, count), peak, squares);
        });
    }
    // The widest loops sum the squares in the order of the AVX2 ones: the same sums to the bit.
    overRuns(values, [&](const double* in, std::size_t count) {
        std::vector<float> out(count);
        double chosenPeak = 0.25, avx2Peak = 0.25;
        const double chosen = toFloatMeasuring(in, out.data(), count, chosenPeak, VectorLoops::Chosen);
        const double avx2 = toFloatMeasuring(in, out.data(), count, avx2Peak, VectorLoops::Avx2);
        ASSERT_EQ(chosenPeak, avx2Peak) << count << " samples";
        if (std::isnan(avx2)) ASSERT_TRUE(std::isnan(chosen));
        else ASSERT_EQ(chosen, avx2) << count << " samples";
    });
}

// Several outputs converted at once (two at a time with AVX-512): each output's floats, peak and sum of
// squares are those of converting it alone, to the bit, in both vector forms and for every count of outputs.
TEST(SampleConversionTest, OutputsConvertedToFloatsTogetherGiveEachWhatItGivesAlone)
{
    const auto values = edgeReals();
    constexpr std::size_t kOutputs = 5;
    for (const VectorLoops loops : {VectorLoops::Chosen, VectorLoops::Avx2}) {
        for (std::size_t count = 0; count + kOutputs * 5 <= values.size(); count += (count < 40 ? 1 : 37)) {
            for (std::size_t outputs = 1; outputs <= kOutputs; ++outputs) {
                std::vector<const double*> in;
                std::vector<std::vector<float>> out(outputs, std::vector<float>(count + 1, 7.0f));
                std::vector<float*> places;
                std::vector<double> peaks, squares(outputs, -1.0);
                for (std::size_t k = 0; k < outputs; ++k) {
                    in.push_back(values.data() + k * 5);  // apart, and overlapping
                    places.push_back(out[k].data());
                    peaks.push_back(0.125 * static_cast<double>(k));
                }
                toFloatMeasuringEach(in.data(), places.data(), outputs, count, peaks.data(), squares.data(), loops);
                for (std::size_t k = 0; k < outputs; ++k) {
                    std::vector<float> alone(count + 1, 7.0f);
                    double peak = 0.125 * static_cast<double>(k);
                    const double sum = toFloatMeasuring(in[k], alone.data(), count, peak, loops);
                    ASSERT_EQ(0, std::memcmp(out[k].data(), alone.data(), alone.size() * sizeof(float)))
                        << "output " << k << " of " << outputs << ", " << count << " samples";
                    ASSERT_EQ(peaks[k], peak) << "output " << k << " of " << outputs << ", " << count << " samples";
                    if (std::isnan(sum)) ASSERT_TRUE(std::isnan(squares[k]));
                    else ASSERT_EQ(squares[k], sum) << "output " << k << " of " << outputs << ", " << count << " samples";
                }
            }
        }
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
