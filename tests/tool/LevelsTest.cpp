// The level meter's loops: the ones chosen for this processor (AVX-512 or AVX2 where it has them) and the
// AVX2 ones give the SSE2 loops' peak and sum of squares to the bit, for every sample type, length and
// starting point, with NaN, infinities and values
// beyond full scale among the samples; and both measure what the plain loop measures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "tools/samples/Levels.h"

namespace vorlanix::tool {
namespace {

template <class Sample>
std::vector<Sample> samplesOfEveryKind()
{
    std::vector<Sample> values;
    std::mt19937 random(11);
    if constexpr (std::is_floating_point_v<Sample>) {
        const Sample inf = std::numeric_limits<Sample>::infinity();
        values = {Sample(0), Sample(-0.0), Sample(1), Sample(-1), Sample(1.5), inf, -inf,
                  std::numeric_limits<Sample>::quiet_NaN(), std::numeric_limits<Sample>::denorm_min()};
        std::uniform_real_distribution<double> uniform(-1.2, 1.2);
        while (values.size() < 200) values.push_back(static_cast<Sample>(uniform(random)));
    } else {
        values = {0, 1, -1, std::numeric_limits<Sample>::max(), std::numeric_limits<Sample>::min()};
        while (values.size() < 200) values.push_back(static_cast<Sample>(random()));
    }
    return values;
}

template <class Sample>
void expectTheSameSumsInEveryLoop(double scale)
{
    const std::vector<Sample> values = samplesOfEveryKind<Sample>();
    for (std::size_t first = 0; first < 9; ++first) {
        for (std::size_t count = 0; first + count <= values.size(); count += (count < 40 ? 1 : 23)) {
            const Sample* in = values.data() + first;
            const LevelSums chosen = measureLevels(in, count, scale, 0.25, LevelLoops::Chosen);
            const LevelSums sse2 = measureLevels(in, count, scale, 0.25, LevelLoops::Sse2);
            for (const LevelLoops loops : {LevelLoops::Chosen, LevelLoops::Avx2}) {
                const LevelSums sums = measureLevels(in, count, scale, 0.25, loops);
                ASSERT_EQ(sums.peak, sse2.peak) << "from " << first << ", " << count << " samples";
                if (std::isnan(sse2.squares)) {
                    ASSERT_TRUE(std::isnan(sums.squares));
                } else {
                    ASSERT_EQ(sums.squares, sse2.squares) << "from " << first << ", " << count << " samples";
                }
            }
            // And the plain loop's peak; its sum only up to the order of the additions.
            double peak = 0.25, squares = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const double value = static_cast<double>(in[i]) * scale;
                if (std::fabs(value) > peak) peak = std::fabs(value);
                squares += value * value;
            }
            ASSERT_EQ(chosen.peak, peak);
            if (std::isfinite(squares)) {
                ASSERT_NEAR(chosen.squares, squares, 1e-12 * squares);
            }
        }
    }
}

TEST(LevelsTest, EveryLoopGivesTheSameSumsToTheBit)
{
    expectTheSameSumsInEveryLoop<double>(1.0);
    expectTheSameSumsInEveryLoop<float>(1.0);
    expectTheSameSumsInEveryLoop<std::int32_t>(1.0 / 2147483648.0);
    expectTheSameSumsInEveryLoop<std::int16_t>(1.0 / 32768.0);
    expectTheSameSumsInEveryLoop<std::int16_t>(1.0);
}

// Several signals measured at once (two at a time where the processor has AVX-512): each signal's sums and
// widened samples are those of measuring it alone, to the bit, in every loop, for every count of signals.
template <class Sample>
void expectEachSignalMeasuredAsAlone(double scale)
{
    const std::vector<Sample> values = samplesOfEveryKind<Sample>();
    constexpr std::size_t kSignals = 5;
    for (std::size_t count = 0; count + kSignals * 7 <= values.size(); count += (count < 40 ? 1 : 29)) {
        const Sample* in[kSignals] = {};
        for (std::size_t c = 0; c < kSignals; ++c) in[c] = values.data() + c * 7;  // apart, and overlapping
        for (const LevelLoops loops : {LevelLoops::Chosen, LevelLoops::Avx2, LevelLoops::Sse2}) {
            for (std::size_t signals = 1; signals <= kSignals; ++signals) {
                std::vector<std::vector<double>> widened(signals, std::vector<double>(count + 1, 7.0));
                std::vector<double*> places;
                for (auto& place : widened) places.push_back(place.data());
                std::vector<LevelSums> sums(signals), plainSums(signals);
                for (std::size_t c = 0; c < signals; ++c) sums[c].peak = plainSums[c].peak = 0.125 * double(c);
                measureLevelsOfEach(in, signals, count, scale, loops, sums.data(), places.data());
                measureLevelsOfEach(in, signals, count, scale, loops, plainSums.data());
                for (std::size_t c = 0; c < signals; ++c) {
                    std::vector<double> alone(count + 1, 7.0);
                    const LevelSums want = measureLevels(in[c], count, scale, 0.125 * double(c), loops, alone.data());
                    for (const LevelSums& got : {sums[c], plainSums[c]}) {
                        ASSERT_EQ(got.peak, want.peak) << signals << " signals, " << count << " samples";
                        if (std::isnan(want.squares)) ASSERT_TRUE(std::isnan(got.squares));
                        else ASSERT_EQ(got.squares, want.squares) << signals << " signals, " << count << " samples";
                    }
                    ASSERT_EQ(0, std::memcmp(widened[c].data(), alone.data(), alone.size() * sizeof(double)))
                        << "signal " << c << " of " << signals << ", " << count << " samples";
                }
            }
        }
    }
}

TEST(LevelsTest, SignalsMeasuredTogetherGiveEachTheSumsItHasAlone)
{
    expectEachSignalMeasuredAsAlone<double>(1.0);
    expectEachSignalMeasuredAsAlone<float>(1.0);
    expectEachSignalMeasuredAsAlone<std::int32_t>(1.0 / 2147483648.0);
    expectEachSignalMeasuredAsAlone<std::int16_t>(1.0 / 32768.0);
}

// 16-bit samples are measured with integers, whose sums are exact: in long blocks at full scale too, they
// are the reals' lanes' sums to the bit, widened or not.
TEST(LevelsTest, SixteenBitSamplesAtFullScaleGiveTheSameSumsInLongBlocks)
{
    std::mt19937 random(5);
    for (const std::size_t count : {std::size_t{16}, std::size_t{4096}, std::size_t{16384} + 7}) {
        for (const int kind : {0, 1, 2}) {
            std::vector<std::int16_t> in(count);
            for (auto& sample : in) {
                const auto any = static_cast<std::int16_t>(random());
                sample = kind == 0 ? std::int16_t{-32768} : kind == 1 ? any : static_cast<std::int16_t>(any | 0x7F00);
            }
            for (const double scale : {1.0 / 32768.0, 1.0}) {
                const LevelSums want = measureLevels(in.data(), count, scale, 0.0, LevelLoops::Sse2);
                for (const LevelLoops loops : {LevelLoops::Chosen, LevelLoops::Avx2}) {
                    std::vector<double> widened(count);
                    const LevelSums plain = measureLevels(in.data(), count, scale, 0.0, loops);
                    const LevelSums widening = measureLevels(in.data(), count, scale, 0.0, loops, widened.data());
                    EXPECT_EQ(plain.peak, want.peak) << count << " samples of kind " << kind;
                    EXPECT_EQ(plain.squares, want.squares) << count << " samples of kind " << kind;
                    EXPECT_EQ(widening.peak, want.peak) << count << " samples of kind " << kind;
                    EXPECT_EQ(widening.squares, want.squares) << count << " samples of kind " << kind;
                    EXPECT_EQ(widened[count - 1], static_cast<double>(in[count - 1]) * scale);
                }
            }
        }
    }
}

// Measuring while widening: each sample times the scale stored as it is measured, and the level that
// widening first and measuring the reals then gives, to the bit.
template <class Sample>
void expectWideningToMeasureTheWidened(double scale)
{
    const std::vector<Sample> values = samplesOfEveryKind<Sample>();
    for (std::size_t first = 0; first < 9; ++first) {
        for (std::size_t count = 0; first + count <= values.size(); count += (count < 40 ? 1 : 23)) {
            const Sample* in = values.data() + first;
            std::vector<double> widened(count + 1, 7.0), plain(count + 1, 7.0);
            for (std::size_t i = 0; i < count; ++i) plain[i] = static_cast<double>(in[i]) * scale;
            Level measuring, separately;
            measuring.add(0.5);  // a level that already holds a sample
            separately.add(0.5);
            measuring.addWidening(in, count, scale, widened.data());
            separately.add(plain.data(), count, 1.0);
            ASSERT_EQ(0, std::memcmp(widened.data(), plain.data(), widened.size() * sizeof(double)))
                << "from " << first << ", " << count << " samples";
            ASSERT_EQ(measuring.peakDb(), separately.peakDb()) << "from " << first << ", " << count << " samples";
            const double rms = separately.rmsDb();
            if (std::isnan(rms)) ASSERT_TRUE(std::isnan(measuring.rmsDb()));
            else ASSERT_EQ(measuring.rmsDb(), rms) << "from " << first << ", " << count << " samples";
            // And so does every loop that measures, the widened samples stored as it takes them.
            const LevelSums want = measureLevels(plain.data(), count, 1.0, 0.5, LevelLoops::Sse2);
            for (const LevelLoops loops : {LevelLoops::Chosen, LevelLoops::Avx2, LevelLoops::Sse2}) {
                std::vector<double> stored(count + 1, 7.0);
                const LevelSums sums = measureLevels(in, count, scale, 0.5, loops, stored.data());
                ASSERT_EQ(0, std::memcmp(stored.data(), plain.data(), stored.size() * sizeof(double)))
                    << "from " << first << ", " << count << " samples";
                ASSERT_EQ(sums.peak, want.peak) << "from " << first << ", " << count << " samples";
                if (std::isnan(want.squares)) ASSERT_TRUE(std::isnan(sums.squares));
                else ASSERT_EQ(sums.squares, want.squares) << "from " << first << ", " << count << " samples";
            }
        }
    }
}

TEST(LevelsTest, MeasuringWhileWideningGivesTheWidenedSamplesAndTheirLevel)
{
    expectWideningToMeasureTheWidened<float>(1.0);
    expectWideningToMeasureTheWidened<std::int32_t>(1.0 / 2147483648.0);
    expectWideningToMeasureTheWidened<std::int16_t>(1.0 / 32768.0);
}

TEST(LevelsTest, NanSamplesAreCountedAndLeftOutOfTheLevelByEveryWayOfAdding)
{
    // A block with two NaNs among values of 0.5, measured by each way a render adds a block: the count, and
    // the levels of the other samples alone.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> reals(100, 0.5);
    reals[3] = reals[70] = nan;
    const std::vector<float> floats(reals.begin(), reals.end());
    std::vector<double> widened(reals.size());
    Level added, widening, each;
    added.add(reals.data(), reals.size(), 1.0);
    widening.addWidening(floats.data(), floats.size(), 1.0, widened.data());
    const float* signals[] = {floats.data()};
    double* wideneds[] = {widened.data()};
    Level::addWideningEach(&each, signals, 1, floats.size(), 1.0, wideneds);
    for (const Level* level : {&added, &widening, &each}) {
        EXPECT_EQ(level->nans(), 2);
        EXPECT_DOUBLE_EQ(level->peakDb(), 20.0 * std::log10(0.5));
        EXPECT_DOUBLE_EQ(level->rmsDb(), 20.0 * std::log10(0.5));
    }
    Level clean;
    clean.add(floats.data() + 4, 60, 1.0);
    EXPECT_EQ(clean.nans(), 0);
}

}  // namespace
}  // namespace vorlanix::tool
