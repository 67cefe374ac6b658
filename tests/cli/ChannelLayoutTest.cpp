// Where each channel plays: the channel orders of Ogg Vorbis and Opus, apart from WAV's, on writing and on
// reading, checked against what ffmpeg encodes and decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

namespace vorlanix::cli {
namespace {

// ffprobe's name for the layout of the file's first stream.
std::string probedLayout(const fs::path& path)
{
    const auto listing = fs::path(path.string() + ".probe");
    runProgram("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channel_layout", "-of",
                           "default=noprint_wrappers=1:nokey=1", path},
               listing);
    auto bytes = fileBytes(listing);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// An extensible WAV file of 16-bit silence whose format chunk says `mask`, written byte by byte.
void writeExtensible(const fs::path& path, int channels, std::uint32_t mask)
{
    std::vector<std::uint8_t> format(40);
    format[0] = 0xFE;
    format[1] = 0xFF;
    format[2] = static_cast<std::uint8_t>(channels);
    putLittleEndian32(format, 4, 48000);
    putLittleEndian32(format, 8, static_cast<std::uint32_t>(48000 * channels * 2));
    format[12] = static_cast<std::uint8_t>(channels * 2);
    format[14] = 16;
    format[16] = 22;  // the extension's size
    format[18] = 16;  // valid bits
    putLittleEndian32(format, 20, mask);
    const std::uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    std::copy(std::begin(pcm), std::end(pcm), format.begin() + 24);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(4800 * channels * 2));
    writeBytes(path, riffFile({{"fmt ", format}, {"data", data}}));
}

bool isExtensible(const fs::path& path)
{
    return (readAudio<short>(path).format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX;
}

// ffmpeg's 4.0 (front left, front right, centre, back centre: mask 0x107), a layout that the channel count
// does not imply, in the container of `name`'s extension.
fs::path fourPointZero(const fs::path& dir, const std::string& name)
{
    const auto wav = dir / "4.0.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2:r=48000", "-ac", "4", "-channel_layout", "4.0", "-c:a", "pcm_s16le", wav});
    if (name != "4.0.wav") ffmpeg({"-i", wav, dir / name});
    return dir / name;
}

using LayoutTest = ChannelLayoutTest;

// Whatever says where the channels play (an extensible format chunk, its mask of 0 or with fewer speakers
// than channels included, RF64's, CAF's channel layout, FLAC's mask tag, the order Vorbis implies) reaches an
// extensible WAV and an RF64 output as that mask.
TEST_F(LayoutTest, EveryInputsLayoutReachesWavAndRf64AsItsMask)
{
    const struct {
        const char* name;
        std::function<fs::path(const fs::path&)> make;
        std::uint32_t mask;
    } cases[] = {
        {"WAV 4.0 of ffmpeg", [](const fs::path& d) { return fourPointZero(d, "4.0.wav"); }, 0x107},
        {"FLAC 4.0 of ffmpeg", [](const fs::path& d) { return fourPointZero(d, "4.0.flac"); }, 0x107},
        {"CAF 4.0 of ffmpeg", [](const fs::path& d) { return fourPointZero(d, "4.0.caf"); }, 0x107},
        {"RF64 5.1(side) of ffmpeg",
         [](const fs::path& d) {
             ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", "-ac", "6", "-channel_layout", "5.1(side)", "-rf64", "always",
                     "-c:a", "pcm_s16le", d / "side.wav"});
             return d / "side.wav";
         },
         0x60F},
        {"Vorbis 5.1 of oggenc",
         [](const fs::path& d) {
             writeTones(d / "tones.wav", 6);
             runProgram("oggenc", {"-Q", "-o", d / "tones.ogg", d / "tones.wav"});
             return d / "tones.ogg";
         },
         0x3F},
        {"FLAC of six channels without a mask tag, read as ffmpeg reads it",
         [](const fs::path& d) {
             writeTones(d / "tones.wav", 6);
             runProgram("flac", {"-s", "-f", "-o", d / "untagged.flac", d / "tones.wav"});
             runProgram("metaflac", {"--remove-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK", d / "untagged.flac"});
             return d / "untagged.flac";
         },
         0x60F},
        {"six channels at no speaker",
         [](const fs::path& d) {
             writeExtensible(d / "none.wav", 6, 0);
             return d / "none.wav";
         },
         0},
        {"four channels, two speakers named",
         [](const fs::path& d) {
             writeExtensible(d / "two.wav", 4, 0x3);
             return d / "two.wav";
         },
         0x3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = c.make(dir.path());
        for (const char* name : {"out.wav", "out.rf64"}) {
            SCOPED_TRACE(name);
            const auto result = runTool({"render", input, "-o", dir / name, "--gain", "all=-3dB"});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(channelMask(dir / name), c.mask);
        }
        EXPECT_TRUE(isExtensible(dir / "out.wav"));
    }
}

// A layout goes into the outputs that can hold one (FLAC's mask tag where the count implies another, CAF's
// and AIFF's channel layout through libsndfile) and is said to be lost where it cannot (W64; Ogg, whose
// order the count fixes).
TEST_F(LayoutTest, TheLayoutReachesOutputsThatHoldOneAndItsLossIsSaid)
{
    const auto input = fourPointZero(dir.path(), "4.0.wav");
    for (const char* name : {"out.flac", "out.caf", "out.aiff"}) {
        SCOPED_TRACE(name);
        const auto result = runTool({"render", input, "-o", dir / name});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(probedLayout(dir / name), "4.0");
    }
    const auto tags = vorbisComments(dir / "out.flac");
    EXPECT_NE(std::find(tags.begin(), tags.end(), "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0107"), tags.end());

    const struct {
        const char* name;
        const char* why;
    } losses[] = {{"out.w64", "W64 holds none here"}, {"out.ogg", "Ogg orders the channels as their count implies"}};
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss.name);
        const auto result = runTool({"render", input, "-o", dir / loss.name});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "warning: " + input.string() +
                                  ": the input's channel layout (speaker mask 0x0107) is not kept: " + loss.why + "\n");
    }

    // A layout said goes on as flac writes it, even where the count implies it in one reading (5.1 with back
    // speakers); one only implied needs no tag.
    writeTones(dir / "tones.wav", 6);
    runProgram("flac", {"-s", "-f", "-o", dir / "5.1.flac", dir / "tones.wav"});
    runProgram("flac", {"-s", "-f", "-o", dir / "untagged.flac", dir / "tones.wav"});
    runProgram("metaflac", {"--remove-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK", dir / "untagged.flac"});
    for (const char* name : {"5.1", "untagged"}) {
        SCOPED_TRACE(name);
        const auto result = runTool({"render", dir / (std::string(name) + ".flac"), "-o", dir / "again.flac"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> comments = vorbisComments(dir / (std::string(name) + ".flac"));
        comments.insert(comments.begin(), "ENCODER=vorlanix-host " VORLANIX_VERSION);  // the software that wrote it
        EXPECT_EQ(vorbisComments(dir / "again.flac"), comments);
        EXPECT_EQ(probedLayout(dir / "again.flac"), name == std::string("5.1") ? "5.1" : "5.1(side)");
    }
}

// With repetitions the outputs are no longer the input's channels: an extensible output says no speaker
// positions (not libsndfile's default for the count), with a note where the input had a layout.
TEST_F(LayoutTest, RepeatedChannelsAreAtNoSpeaker)
{
    sox({"-n", "-r", "48000", "-b", "16", "-c", "2", (dir / "stereo.wav").string(), "synth", "0.2", "sine", "440"});
    const auto plain = runTool({"render", dir / "stereo.wav", "-o", dir / "twice.wav", "--repeat", "2"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(isExtensible(dir / "twice.wav"));
    EXPECT_EQ(channelMask(dir / "twice.wav"), 0u);

    const auto input = fourPointZero(dir.path(), "4.0.flac");
    const auto laid = runTool({"render", input, "-o", dir / "laid.wav", "--repeat", "2"});
    ASSERT_EQ(laid.status, 0) << laid.err;
    EXPECT_EQ(laid.errLines().back(), "warning: " + input.string() +
                                          ": the input's channel layout is not copied: with repetitions the outputs "
                                          "are no longer its channels");
    EXPECT_EQ(channelMask(dir / "laid.wav"), 0u);
}

}  // namespace
}  // namespace vorlanix::cli
