// The PEAK chunk of float WAV outputs, which the tool fills in itself: whole renders byte for byte the same
// as the same render with libsndfile finding the peaks (VORLANIX_PLAIN_CONVERSIONS=1), apart from the
// chunk's time stamp.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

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
