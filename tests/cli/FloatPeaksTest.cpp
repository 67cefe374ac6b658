// The PEAK chunk of float WAV outputs, which the tool fills in itself: the peaks of every write call as
// libsndfile finds them (a model of its rules, value for value), and whole renders byte for byte the same
// as the same render with libsndfile finding the peaks (VORLANIX_PLAIN_CONVERSIONS=1), apart from the
// chunk's time stamp.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CliSupport.h"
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

// A file's bytes with its PEAK chunk's time stamp cleared; the chunk is expected.
std::vector<std::uint8_t> withoutTimeStamp(const fs::path& path)
{
    std::vector<std::uint8_t> bytes = bytesWithoutPeakTimeStamp(path);
    EXPECT_NE(peakChunk(bytes), 0u) << path << " has no PEAK chunk before its data";
    return bytes;
}

class FloatPeakRenderTest : public ::testing::Test {
protected:
    // Renders `input` to `name` twice, the second time with libsndfile finding the peaks, and expects the
    // same bytes but for the time stamp.
    void expectPeaksOfLibsndfile(const fs::path& input, const std::string& name, std::vector<std::string> more)
    {
        const auto fast = dir / ("fast-" + name), plain = dir / ("plain-" + name);
        std::vector<std::string> arguments = {"render", input, "-o", fast};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const auto [fastRun, plainRun] = runFastAndPlain(arguments, fast, plain);
        ASSERT_EQ(fastRun.status, 0) << fastRun.err;
        ASSERT_EQ(plainRun.status, 0) << plainRun.err;
        EXPECT_EQ(withoutTimeStamp(fast), withoutTimeStamp(plain));
    }

    ScratchDirectory dir;
};

TEST_F(FloatPeakRenderTest, SoxFloatFilesGetTheChunkThatLibsndfileWrites)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    const auto input = dir / "in.wav";
    runProgram("sox", {"-n", "-r", "48000", "-c", "8", "-b", "32", "-e", "floating-point", input.string(), "synth",
                       "2", "whitenoise", "sine", "110", "pinknoise", "square", "55", "brownnoise", "sine", "3000",
                       "whitenoise", "square", "440", "fade", "1.5", "2", "0.3", "gain", "-1"});
    expectPeaksOfLibsndfile(input, "out.wav", {"--gain", "all=-6dB"});
    expectPeaksOfLibsndfile(input, "blocks.wav", {"--gain", "all=+3dB", "--block", "37"});
    expectPeaksOfLibsndfile(input, "repeated.wav", {"--gain", "0=0.5", "--repeat", "2", "--block", "1"});
}

TEST_F(FloatPeakRenderTest, ExtensibleFloatFilesFromFfmpegGetTheChunkThatLibsndfileWrites)
{
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    const auto input = dir / "surround.wav";
    runProgram("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "anoisesrc=r=48000:a=0.7:c=pink:d=2", "-af", "pan=5.1|c0=c0|c1=0.5*c0|c2=0.25*c0|"
                          "c3=0.1*c0|c4=0.8*c0|c5=0.9*c0", "-c:a", "pcm_f32le", input.string()});
    const auto in = readAudio<float>(input);
    ASSERT_EQ(in.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    expectPeaksOfLibsndfile(input, "out.wav", {"--gain", "all=-3dB"});
}

// A float file of three channels whose blocks of 64 frames start with NaN on channel 0, hold their largest
// value more than once, and a silent channel.
TEST_F(FloatPeakRenderTest, NanAtBlockStartsAndRepeatedPeaksCountAsLibsndfileCountsThem)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> samples;
    for (int j = 0; j < 1000; ++j) {
        const float wave = 0.5f * std::sin(0.05f * static_cast<float>(j)) * (1.0f + static_cast<float>(j) / 500.0f);
        samples.push_back(j % 64 == 0 ? nan : wave);
        samples.push_back(j == 300 || j == 700 ? -0.99f : 0.25f * wave);
        samples.push_back(0.0f);
    }
    const auto input = dir / "crafted.wav";
    writeAudio(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, samples);
    expectPeaksOfLibsndfile(input, "out.wav", {"--gain", "all=0.5", "--block", "64"});
    expectPeaksOfLibsndfile(input, "odd.wav", {"--gain", "all=-1", "--block", "50"});
}

// Standard output redirected to a file for writing only (the file cannot be read back: libsndfile finds the
// peaks), and for reading and writing with something before the output (the chunk is filled in where the
// output starts).
TEST_F(FloatPeakRenderTest, StandardOutputRedirectedToAFileGetsTheChunkWhereTheOutputStarts)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    const auto input = dir / "in.wav";
    runProgram("sox", {"-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", input.string(), "synth",
                       "1", "pinknoise", "sine", "440"});
    const std::string render = "$HOST render in.wav -o - --gain all=-6dB";
    const std::string plainly = "VORLANIX_PLAIN_CONVERSIONS=1 ";
    const struct {
        const char* name;
        std::string fast, plain;
        std::size_t start;
    } cases[] = {
        {"write only", render + " >fast.wav", plainly + render + " >plain.wav", 0},
        {"after four bytes", "{ printf abcd; " + render + "; } 1<>fast.wav",
         "{ printf abcd; " + plainly + render + "; } 1<>plain.wav", 4},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const RunResult fast = runShell(each.fast, dir.path());
        ASSERT_EQ(fast.status, 0) << fast.err;
        const RunResult plain = runShell(each.plain, dir.path());
        ASSERT_EQ(plain.status, 0) << plain.err;
        std::vector<std::uint8_t> fastBytes = fileBytes(dir / "fast.wav"), plainBytes = fileBytes(dir / "plain.wav");
        ASSERT_GT(fastBytes.size(), each.start + 12);
        EXPECT_EQ(std::string(fastBytes.begin() + static_cast<std::ptrdiff_t>(each.start),
                              fastBytes.begin() + static_cast<std::ptrdiff_t>(each.start + 4)), "RIFF");
        for (auto* bytes : {&fastBytes, &plainBytes}) {
            bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(each.start));
            const std::size_t chunk = peakChunk(*bytes);
            ASSERT_NE(chunk, 0u);
            std::fill(bytes->begin() + static_cast<std::ptrdiff_t>(chunk + 12),
                      bytes->begin() + static_cast<std::ptrdiff_t>(chunk + 16), 0);
        }
        EXPECT_EQ(fastBytes, plainBytes);
    }
}

}  // namespace
}  // namespace vorlanix::cli
