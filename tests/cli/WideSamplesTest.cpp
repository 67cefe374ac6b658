// Renders of 24-bit and 32-bit integer files, written by sox and ffmpeg, through the tool's own conversions
// for them: byte for byte the same output as the same render through the plain conversions
// (VORLANIX_PLAIN_CONVERSIONS=1: plain loops, and 24-bit samples packed and unpacked by libsndfile), and
// each output sample the input times the gain at the file's width, rounded to nearest with ties to even
// and clipped at full scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

// How a test file is made: by which program, in which sample format and container (W64 holds its samples
// little-endian, as WAV does).
struct WideCase {
    const char* name;
    int bits;  // 24 or 32
    bool byFfmpeg;
    const char* extension;
};

constexpr WideCase kWideCases[] = {
    {"Sox24", 24, false, ".wav"},    {"Sox32", 32, false, ".wav"},    {"Ffmpeg24", 24, true, ".wav"},
    {"Ffmpeg32", 32, true, ".wav"},  {"Ffmpeg24W64", 24, true, ".w64"},
};

void PrintTo(const WideCase& wide, std::ostream* out) { *out << wide.name; }

// Eight channels of 3 s (several of the render's chunks), loud enough that +9.5 dB clips: noise and tones,
// one channel at full scale.
bool makeInput(const WideCase& wide, const fs::path& path)
{
    const std::string bits = std::to_string(wide.bits);
    const std::string signal = " synth 3 whitenoise sine 110 pinknoise square 55 brownnoise sine 3000 whitenoise"
                               " square 440 gain -1";
    if (!wide.byFfmpeg) return std::system(("sox -n -r 48000 -c 8 -b " + bits + " -e signed-integer " +
                                            path.string() + signal + " 2>/dev/null").c_str()) == 0;
    const std::string codec = wide.bits == 24 ? "pcm_s24le" : "pcm_s32le";
    return std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"anoisesrc=r=48000:a=0.9:c=white\" "
                        "-filter_complex \"[0]asplit=8[a][b][c][d][e][f][g][h];"
                        "[a][b][c][d][e][f][g][h]amerge=inputs=8\" -t 3 -c:a " + codec + " " + path.string())
                           .c_str()) == 0;
}

// The input's integer (in libsndfile's int transport) times `gain` at the file's width, rounded to nearest
// (ties to even) and clipped at full scale, back in the int transport.
std::int32_t expected(std::int32_t input, double gain, int bits)
{
    const double full = bits == 32 ? 2147483648.0 : 8388608.0;
    const double value = (static_cast<double>(input) / 2147483648.0) * gain * full;
    const double clipped = std::fmin(std::fmax(value, -full), full - 1.0);
    const auto rounded = static_cast<std::int64_t>(std::nearbyint(clipped));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rounded) << (32 - bits));
}

class WideSamplesTest : public ::testing::TestWithParam<WideCase> {
protected:
    ScratchDirectory dir;
};

TEST_P(WideSamplesTest, RendersAreThoseOfThePlainConversionsAndRoundToNearest)
{
    const WideCase& wide = GetParam();
    if (!haveProgram(wide.byFfmpeg ? "ffmpeg" : "sox")) GTEST_SKIP() << "needs " << (wide.byFfmpeg ? "ffmpeg" : "sox");
    const std::string extension = wide.extension;
    const auto input = dir / ("in" + extension);
    const auto fastOutput = dir / ("fast" + extension), plainOutput = dir / ("plain" + extension);
    ASSERT_TRUE(makeInput(wide, input));
    const auto in = readAudio<int>(input);
    ASSERT_EQ(in.format & SF_FORMAT_SUBMASK, wide.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32);
    ASSERT_EQ(in.channels, 8);

    struct Render {
        const char* gain;
        double factor;
        std::vector<std::string> more;
    };
    // Linear gains whose products are exact: 0.5 makes ties of every odd sample, 3 and -1 clip.
    const Render renders[] = {
        {"0.5", 0.5, {}},
        {"3", 3.0, {}},
        {"-1", -1.0, {"--repeat", "2"}},
        {"-6dB", 0.0, {"--block", "100"}},
        {"+9.5dB", 0.0, {}},
    };
    for (const Render& render : renders) {
        SCOPED_TRACE(std::string("gain ") + render.gain);
        std::vector<std::string> arguments = {"render", input, "-o", fastOutput, "--gain",
                                              std::string("all=") + render.gain};
        arguments.insert(arguments.end(), render.more.begin(), render.more.end());
        const auto [fast, plain] = runFastAndPlain(arguments, fastOutput, plainOutput);
        ASSERT_EQ(fast.status, 0) << fast.err;
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(fileBytes(fastOutput), fileBytes(plainOutput));
        EXPECT_EQ(fast.out.substr(fast.out.find('\n')), plain.out.substr(plain.out.find('\n')));  // the levels

        const auto out = readAudio<int>(fastOutput);
        EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, in.format & SF_FORMAT_SUBMASK);
        const int outputs = out.channels;
        ASSERT_EQ(out.frames(), in.frames());
        if (render.factor == 0.0) continue;  // decibel gains: the bytes above
        for (std::int64_t j = 0; j < in.frames(); ++j) {
            for (int k = 0; k < outputs; ++k) {
                ASSERT_EQ(out.at(j, k), expected(in.at(j, k % in.channels), render.factor, wide.bits))
                    << "frame " << j << " output " << k << " input " << in.at(j, k % in.channels);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WideSamplesTest, ::testing::ValuesIn(kWideCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorlanix::cli
