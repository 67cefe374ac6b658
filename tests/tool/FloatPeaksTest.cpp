// The PEAK chunk of float WAV outputs, which the tool fills in itself: the peaks of every write call as
// libsndfile finds them (a model of its rules, value for value). Whole renders against libsndfile's own
// chunk are in the tool's black-box tests (FloatPeakRenderTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tools/audio/FloatPeaks.h"

namespace vorlanix::cli {
namespace {

using tool::FloatPeaks;

// libsndfile's rules as its loop states them, one channel of one call at a time: the running largest starts
// at the call's first sample, and moves to a sample's magnitude, and the position with it, only where that
// is strictly larger; the call's largest replaces the channel's only where it is strictly larger.
struct ModelPeaks {
    std::vector<double> values;
    std::vector<std::int64_t> positions;
    std::int64_t frames = 0;

    explicit ModelPeaks(int channels) : values(static_cast<std::size_t>(channels)), positions(values.size()) {}

    void add(const std::vector<float>& call, int channels)
    {
        const auto count = static_cast<std::int64_t>(call.size()) / channels;
        for (int c = 0; c < channels; ++c) {
            float largest = std::fabs(call[static_cast<std::size_t>(c)]);
            std::int64_t at = 0;
            for (std::int64_t j = 0; j < count; ++j) {
                const float magnitude = std::fabs(call[static_cast<std::size_t>(j * channels + c)]);
                if (magnitude > largest) {
                    largest = magnitude;
                    at = j;
                }
            }
            if (static_cast<double>(largest) > values[static_cast<std::size_t>(c)]) {
                values[static_cast<std::size_t>(c)] = largest;
                positions[static_cast<std::size_t>(c)] = frames + at;
            }
        }
        frames += count;
    }
};

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Calls of random lengths, with the samples that the rules single out: NaN as a call's first sample and
// elsewhere, infinities, the largest value repeated, silent channels, and signals that grow.
std::vector<std::vector<float>> callsFor(int channels, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::uniform_int_distribution<int> length(1, 700);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> calls;
    for (int n = 0; n < 24; ++n) {
        const auto frames = static_cast<std::size_t>(n < 3 ? n + 1 : length(random));
        std::vector<float> call(frames * static_cast<std::size_t>(channels));
        const float growth = 1.0f + 0.1f * static_cast<float>(n);
        for (std::size_t i = 0; i < call.size(); ++i) {
            const auto channel = static_cast<int>(i % static_cast<std::size_t>(channels));
            call[i] = channel == channels - 1 && channels > 2 ? 0.0f : sample(random) * growth;
        }
        switch (n % 6) {
        case 0: call[0] = nan; break;                                   // a NaN first sample
        case 1: call[call.size() / 2] = nan; break;                     // a NaN within
        case 2: call[call.size() - 1] = -std::numeric_limits<float>::infinity(); break;
        case 3:                                                          // the largest twice, the later first seen
            call[call.size() - 1] = 4.0f * growth;
            call[call.size() / 3] = -4.0f * growth;
            break;
        case 4: std::fill(call.begin(), call.end(), -0.0f); break;      // silence
        default: break;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// A call fed channel by channel, as the render feeds it: each channel's samples on their own, with their
// largest magnitude as a level meter finds it (from zero, growing only where strictly larger: NaN never).
void addByChannel(FloatPeaks& peaks, const std::vector<float>& call, int channels, std::int64_t first)
{
    const auto count = call.size() / static_cast<std::size_t>(channels);
    std::vector<float> samples(count);
    for (int c = 0; c < channels; ++c) {
        float largest = 0.0f;
        for (std::size_t j = 0; j < count; ++j) {
            samples[j] = call[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            if (std::fabs(samples[j]) > largest) largest = std::fabs(samples[j]);
        }
        peaks.addChannel(static_cast<std::size_t>(c), samples.data(), static_cast<std::int64_t>(count), first, largest);
    }
}

TEST(FloatPeaksTest, EveryCallCountsAsLibsndfileCountsIt)
{
    for (const bool byChannel : {false, true}) {
        for (const int channels : {1, 2, 3, 4, 5, 6, 8, 12, 16, 64}) {
            SCOPED_TRACE(std::string(byChannel ? "channel by channel, " : "whole calls, ") + "channels " +
                         std::to_string(channels));
            FloatPeaks peaks(channels);
            ModelPeaks model(channels);
            for (const auto& call : callsFor(channels, static_cast<std::uint32_t>(channels))) {
                if (byChannel) addByChannel(peaks, call, channels, model.frames);
                else peaks.add(call.data(), static_cast<std::int64_t>(call.size()) / channels);
                model.add(call, channels);
                for (int c = 0; c < channels; ++c) {
                    const auto& peak = peaks.peaks()[static_cast<std::size_t>(c)];
                    ASSERT_EQ(bitsOf(peak.value),
                              bitsOf(static_cast<float>(model.values[static_cast<std::size_t>(c)])))
                        << "channel " << c << " after " << model.frames << " frames";
                    ASSERT_EQ(peak.position, model.positions[static_cast<std::size_t>(c)])
                        << "channel " << c << " after " << model.frames << " frames";
                }
            }
        }
    }
}

TEST(FloatPeaksTest, ANanFirstSampleLeavesTheCallUncounted)
{
    FloatPeaks peaks(2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> first = {0.25f, 0.5f, -0.75f, 0.125f};
    const std::vector<float> masked = {nan, 0.25f, 0.9f, 0.5f};  // channel 0's 0.9 does not count
    peaks.add(first.data(), 2);
    peaks.add(masked.data(), 2);
    EXPECT_EQ(peaks.peaks()[0].value, 0.75f);
    EXPECT_EQ(peaks.peaks()[0].position, 1u);
    EXPECT_EQ(peaks.peaks()[1].value, 0.5f);
    EXPECT_EQ(peaks.peaks()[1].position, 0u);
}

}  // namespace
}  // namespace vorlanix::cli
