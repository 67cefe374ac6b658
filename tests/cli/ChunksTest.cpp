// What a WAV file carries besides its samples and strings: the broadcast extension chunk's loudness fields,
// kept true to what is written. Inputs are written byte by byte, as no tool at hand writes these chunks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "FileMaking.h"

namespace vorlanix::cli {
namespace {

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::int16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(value) >> 8) & 0xFF);
}

std::int16_t get16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The format chunk of 16-bit PCM.
RiffChunk pcm16Format(int channels, int sampleRate)
{
    std::vector<std::uint8_t> body(16);
    const auto frameBytes = static_cast<std::uint32_t>(channels * 2);
    body[0] = 1;
    body[2] = static_cast<std::uint8_t>(channels);
    putLittleEndian32(body, 4, static_cast<std::uint32_t>(sampleRate));
    putLittleEndian32(body, 8, static_cast<std::uint32_t>(sampleRate) * frameBytes);
    body[12] = static_cast<std::uint8_t>(frameBytes);
    body[14] = 16;
    return {"fmt ", body};
}

// A quiet ramp, different in every channel.
RiffChunk pcm16Data(int channels, int frames)
{
    std::vector<std::uint8_t> body(static_cast<std::size_t>(channels * frames * 2));
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            put16(body, static_cast<std::size_t>((f * channels + c) * 2), static_cast<std::int16_t>((f % 200) * (c + 3)));
        }
    }
    return {"data", body};
}

// The broadcast extension chunk's loudness fields, in hundredths, in their order in the chunk.
constexpr std::size_t kLoudnessAt = 412;
using Loudness = std::array<std::int16_t, 5>;  // value, range, true peak, momentary, short-term
constexpr std::int16_t kNotMeasured = 0x7FFF;

RiffChunk broadcastChunk(std::int16_t version, const Loudness& loudness)
{
    std::vector<std::uint8_t> body(602);
    const std::string description = "Scene 4 take 2";
    const std::string originator = "field recorder";
    std::copy(description.begin(), description.end(), body.begin());
    std::copy(originator.begin(), originator.end(), body.begin() + 256);
    const std::string date = "2024-05-0112:30:00";
    std::copy(date.begin(), date.end(), body.begin() + 320);
    putLittleEndian32(body, 338, 48000 * 3600);  // time reference: one hour in
    put16(body, 346, version);
    for (std::size_t i = 0; i < 64; ++i) body[348 + i] = static_cast<std::uint8_t>(i + 1);  // UMID
    if (version >= 2) {
        for (std::size_t i = 0; i < loudness.size(); ++i) put16(body, kLoudnessAt + 2 * i, loudness[i]);
    }
    return {"bext", body};
}

std::vector<std::uint8_t> chunkBody(const fs::path& path, const std::string& id)
{
    for (const auto& chunk : riffChunks(fileBytes(path))) {
        if (chunk.id == id) return chunk.body;
    }
    return {};
}

class ChunksTest : public ::testing::Test {
protected:
    RunResult render(std::vector<std::string> arguments)
    {
        auto result = runTool(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return result;
    }

    ScratchDirectory dir;
};

// Loudness fields of a version 2 chunk move with the gain where every output has the same one (the range
// stays, a field not measured stays so), and say "not measured" where the outputs' gains differ.
TEST_F(ChunksTest, BroadcastLoudnessFieldsFollowTheGainOrSayNotMeasured)
{
    const Loudness input = {-2300, 850, -150, -1720, -1900};
    const Loudness unmeasuredPeak = {-2300, 850, kNotMeasured, -1720, -1900};
    const Loudness nothing = {kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured};
    const struct {
        const char* name;
        Loudness in;
        std::vector<std::string> options;
        Loudness out;
    } cases[] = {
        {"every channel -6 dB", input, {"--gain", "all=-6dB"}, {-2900, 850, -750, -2320, -2500}},
        {"a factor of 2, repeated", input, {"--gain", "all=2", "--repeat", "2"}, {-1698, 850, 452, -1118, -1298}},
        {"a factor of -1", input, {"--gain", "all=-1"}, input},
        {"bypass", input, {"--gain", "all=-6dB", "--bypass"}, input},
        {"coupled to one channel", input, {"--gain", "1=+3dB", "--couple", "1"}, {-2000, 850, 150, -1420, -1600}},
        {"a field not measured", unmeasuredPeak, {"--gain", "all=-6dB"}, {-2900, 850, kNotMeasured, -2320, -2500}},
        {"one channel only", input, {"--gain", "0=-6dB"}, nothing},
        {"muted", input, {"--mute"}, nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = dir / "in.wav";
        writeBytes(in, riffFile({pcm16Format(2, 48000), broadcastChunk(2, c.in), pcm16Data(2, 4800)}));
        std::vector<std::string> arguments = {"render", in, "-o", dir / "out.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        render(arguments);
        const auto before = chunkBody(in, "bext");
        const auto after = chunkBody(dir / "out.wav", "bext");
        ASSERT_GE(after.size(), 602u);
        Loudness written{};
        for (std::size_t i = 0; i < written.size(); ++i) written[i] = get16(after, kLoudnessAt + 2 * i);
        EXPECT_EQ(written, c.out);
        // Everything before the loudness fields (description to UMID) is as it was.
        EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + kLoudnessAt),
                  std::vector<std::uint8_t>(before.begin(), before.begin() + kLoudnessAt));
    }
}

// A chunk of version 1 has no loudness fields: the output's chunk, of version 2, says they were not measured
// (rather than 0 LUFS, which its reserved bytes would read as), and keeps all the rest.
TEST_F(ChunksTest, BroadcastChunkOfVersionOneBecomesVersionTwoWithNothingMeasured)
{
    const auto in = dir / "in.wav";
    auto chunk = broadcastChunk(1, {});
    for (std::size_t i = kLoudnessAt; i < kLoudnessAt + 10; ++i) chunk.body[i] = 0;
    writeBytes(in, riffFile({pcm16Format(1, 44100), chunk, pcm16Data(1, 4410)}));
    render({"render", in, "-o", dir / "out.wav", "--gain", "all=-6dB"});
    const auto after = chunkBody(dir / "out.wav", "bext");
    ASSERT_GE(after.size(), 602u);
    EXPECT_EQ(get16(after, 346), 2);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(get16(after, kLoudnessAt + 2 * i), kNotMeasured) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 346),
              std::vector<std::uint8_t>(chunk.body.begin(), chunk.body.begin() + 346));
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 348, after.begin() + kLoudnessAt),
              std::vector<std::uint8_t>(chunk.body.begin() + 348, chunk.body.begin() + kLoudnessAt));
}

}  // namespace
}  // namespace vorlanix::cli
