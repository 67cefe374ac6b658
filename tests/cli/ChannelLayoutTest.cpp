// Where each channel plays: the channel orders of Ogg Vorbis and Opus, apart from WAV's, on writing and on
// reading, checked against what ffmpeg encodes and decodes.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "FileMaking.h"

namespace vorlanix::cli {
namespace {

// A tone of its own in every channel; the fourth, the LFE of 5.1 and wider layouts, the lowest, as an LFE
// channel keeps only low frequencies.
const std::vector<double> kTones = {400, 550, 700, 60, 1000, 1150, 1300, 1450};
// ffmpeg's names of the layouts that Vorbis and Opus give 3 to 8 channels, and of their speakers in WAV order.
const struct {
    const char* name;
    std::vector<std::string> speakers;
} kLayouts[9] = {
    {}, {}, {},
    {"3.0", {"FL", "FR", "FC"}},
    {"quad", {"FL", "FR", "BL", "BR"}},
    {"5.0", {"FL", "FR", "FC", "BL", "BR"}},
    {"5.1", {"FL", "FR", "FC", "LFE", "BL", "BR"}},
    {"6.1", {"FL", "FR", "FC", "LFE", "BC", "SL", "SR"}},
    {"7.1", {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}},
};

// A WAV file of ffmpeg's, extensible, in the layout that Vorbis and Opus give its channel count.
void writeTones(const fs::path& path, int channels)
{
    std::vector<std::string> arguments;
    std::string graph;
    std::string map;
    for (int c = 0; c < channels; ++c) {
        const auto tone = std::to_string(static_cast<int>(kTones[static_cast<std::size_t>(c)]));
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=f=" + tone + ":d=0.5:r=48000"});
        graph += '[' + std::to_string(c) + ']';
        if (c > 0) map += '|';
        map += std::to_string(c) + ".0-" + kLayouts[channels].speakers[static_cast<std::size_t>(c)];
    }
    graph += "join=inputs=" + std::to_string(channels) + ":channel_layout=" + kLayouts[channels].name + ":map=" + map;
    arguments.insert(arguments.end(), {"-filter_complex", graph, "-c:a", "pcm_s16le", path});
    ffmpeg(arguments);
}

std::vector<int> inWavOrder(int channels)
{
    std::vector<int> order(static_cast<std::size_t>(channels));
    std::iota(order.begin(), order.end(), 0);
    return order;
}

class ChannelLayoutTest : public ::testing::Test {
protected:
    void render(const std::vector<std::string>& arguments)
    {
        const auto result = runTool(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    ScratchDirectory dir;
};

// Outputs of 3 to 8 channels in Vorbis and Opus carry each channel to its own speaker as ffmpeg decodes
// them, and Vorbis and Opus files of the formats' own encoders (oggenc, opusenc), and the tool's own, come
// back in WAV order.
TEST_F(ChannelLayoutTest, OggVorbisAndOpusChannelsPlayFromTheirSpeakersWrittenAndRead)
{
    const struct {
        const char* extension;
        std::function<void(const fs::path&, const fs::path&)> encode;
    } codecs[] = {
        {".ogg", [](const fs::path& in, const fs::path& out) { runProgram("oggenc", {"-Q", "-o", out, in}); }},
        {".opus", [](const fs::path& in, const fs::path& out) { runProgram("opusenc", {"--quiet", in, out}); }},
    };
    for (const auto& codec : codecs) {
        for (int channels = 3; channels <= 8; ++channels) {
            SCOPED_TRACE(std::string(codec.extension) + ", " + std::to_string(channels) + " channels");
            const auto tones = dir / "tones.wav";
            writeTones(tones, channels);
            const auto written = dir / ("tool" + std::string(codec.extension));
            render({"render", tones, "-o", written});
            ffmpeg({"-i", written, "-c:a", "pcm_f32le", dir / "decoded.wav"});
            EXPECT_EQ(strongestTones(dir / "decoded.wav", kTones), inWavOrder(channels)) << "decoded by ffmpeg";
            render({"render", written, "-o", dir / "back.wav"});
            EXPECT_EQ(strongestTones(dir / "back.wav", kTones), inWavOrder(channels)) << "read back by the tool";

            const auto encoded = dir / ("encoded" + std::string(codec.extension));
            codec.encode(tones, encoded);
            render({"render", encoded, "-o", dir / "read.wav"});
            EXPECT_EQ(strongestTones(dir / "read.wav", kTones), inWavOrder(channels)) << "made by the format's encoder";
        }
    }
}

}  // namespace
}  // namespace vorlanix::cli
