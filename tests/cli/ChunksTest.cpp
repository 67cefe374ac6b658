// What a WAV file carries besides its samples and strings: cue points and their labels, sampler and
// instrument data and iXML, carried where the output holds them; the broadcast extension chunk's loudness
// fields, kept true to what is written. Inputs are written byte by byte, as no tool at hand writes these chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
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

Loudness loudnessOf(const fs::path& path)
{
    const auto after = chunkBody(path, "bext");
    Loudness written{};
    if (after.size() < kLoudnessAt + 10) return written;
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = get16(after, kLoudnessAt + 2 * i);
    return written;
}

// A sine of 1 kHz at -20 dBFS in both channels, 5 s.
RiffChunk toneData()
{
    constexpr int kFrames = 48000 * 5;
    std::vector<std::uint8_t> body(static_cast<std::size_t>(kFrames * 4));
    for (int f = 0; f < kFrames; ++f) {
        const auto value = static_cast<std::int16_t>(std::lrint(3276.7 * std::sin(2.0 * 3.141592653589793 * 1000.0 * f / 48000.0)));
        put16(body, static_cast<std::size_t>(f * 4), value);
        put16(body, static_cast<std::size_t>(f * 4 + 2), value);
    }
    return {"data", body};
}

// What ffmpeg's EBU R 128 meter finds in a file: integrated loudness, loudness range and true peak, in
// hundredths.
std::array<int, 3> ffmpegLoudness(const fs::path& path, const fs::path& directory)
{
    const auto result = runShell("ffmpeg -nostdin -nostats -i " + quoted(path.string()) +
                                     " -filter_complex ebur128=peak=true -f null - 2>&1",
                                 directory);
    const std::string& text = result.out;
    // The summary comes last.
    const auto after = [&](const std::string& label) {
        const auto at = text.rfind(label);
        return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + label.size(), nullptr);
    };
    return {static_cast<int>(std::lrint(after("I:") * 100)), static_cast<int>(std::lrint(after("LRA:") * 100)),
            static_cast<int>(std::lrint(after("Peak:") * 100))};
}

// Into a file the loudness fields are measured on what is written, whatever the gains (outputs of different
// gains, a chunk of version 1 too, which is written as version 2); silence is not measured. The rest of the
// chunk, description to UMID, is as it was.
TEST_F(ChunksTest, InAFileTheBroadcastLoudnessFieldsAreMeasuredOnWhatIsWritten)
{
    const Loudness claims = {-2300, 850, -150, -1720, -1900};
    const struct {
        const char* name;
        std::int16_t version;
        std::vector<std::string> options;
        bool silent;
    } cases[] = {
        {"every channel -6 dB", 2, {"--gain", "all=-6dB"}, false},
        {"one channel -6 dB", 2, {"--gain", "0=-6dB"}, false},
        {"a chunk of version 1", 1, {"--gain", "all=+2dB"}, false},
        {"muted", 2, {"--mute"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = dir / "in.wav";
        writeBytes(in, riffFile({pcm16Format(2, 48000), broadcastChunk(c.version, claims), toneData()}));
        std::vector<std::string> arguments = {"render", in, "-o", dir / "out.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        render(arguments);
        const Loudness written = loudnessOf(dir / "out.wav");
        const auto after = chunkBody(dir / "out.wav", "bext");
        ASSERT_GE(after.size(), 602u);
        EXPECT_EQ(get16(after, 346), 2);
        const auto before = chunkBody(in, "bext");
        EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 346),
                  std::vector<std::uint8_t>(before.begin(), before.begin() + 346));
        EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 348, after.begin() + kLoudnessAt),
                  std::vector<std::uint8_t>(before.begin() + 348, before.begin() + kLoudnessAt));
        if (c.silent) {
            EXPECT_EQ(written, (Loudness{kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured}));
            continue;
        }
        const auto reference = ffmpegLoudness(dir / "out.wav", dir.path());
        EXPECT_NEAR(written[0], reference[0], 5) << "integrated";
        EXPECT_NEAR(written[1], reference[1], 10) << "range";
        EXPECT_NEAR(written[2], reference[2], 10) << "true peak";
        // A steady tone: its loudest 400 ms and 3 s are as loud as the whole.
        EXPECT_NEAR(written[3], written[0], 10) << "momentary";
        EXPECT_NEAR(written[4], written[0], 10) << "short-term";
    }
}

// The loudness fields weigh the channels as the loudness report does, top back speakers among the
// surrounds: a file of twelve channels (7.1.4, its layout from ffmpeg) whose only sound is in those two.
TEST_F(ChunksTest, TheBroadcastLoudnessFieldsWeighTheChannelsAsTheReportDoes)
{
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    const auto in = dir / "in.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=f=1000:d=5", "-filter_complex",
            "[0]volume=0.3,asplit=2[a][b];anullsrc=r=48000:cl=mono,atrim=duration=5,asplit=10[s0][s1][s2][s3][s4][s5]"
            "[s6][s7][s8][s9];[s0][s1][s2][s3][s4][s5][s6][s7][s8][s9][a][b]"
            "join=inputs=12:channel_layout=FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR[o]",
            "-map", "[o]", "-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "description=top", in.string()});
    const auto result = render({"render", in, "-o", dir / "out.wav", "--loudness", "--report", "json"});
    const auto at = result.out.find("\"output_i\": ");
    ASSERT_NE(at, std::string::npos) << result.out;
    const double reported = std::strtod(result.out.c_str() + at + 12, nullptr);
    EXPECT_NE(result.out.find("\"output_weights\": [1.00, 1.00, 1.00, 0.00, 1.41, 1.41, 1.41, 1.41, 1.00, 1.00, 1.41, 1.41]"),
              std::string::npos) << result.out;
    EXPECT_NEAR(loudnessOf(dir / "out.wav")[0], reported * 100, 1.0);
}

// Into a stream, whose header goes out before the samples, the loudness fields of a version 2 chunk move with
// the gain where every output has the same one (the range stays, a field not measured stays so), and say
// "not measured" where the outputs' gains differ; a version 1 chunk says nothing was measured (rather than
// 0 LUFS, which its reserved bytes would read as).
TEST_F(ChunksTest, IntoAStreamTheBroadcastLoudnessFieldsFollowTheGainOrSayNotMeasured)
{
    const Loudness input = {-2300, 850, -150, -1720, -1900};
    const Loudness unmeasuredPeak = {-2300, 850, kNotMeasured, -1720, -1900};
    const Loudness nothing = {kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured};
    const struct {
        const char* name;
        std::int16_t version;
        Loudness in;
        std::string options;
        Loudness out;
    } cases[] = {
        {"every channel -6 dB", 2, input, "--gain all=-6dB", {-2900, 850, -750, -2320, -2500}},
        {"a factor of 2, repeated", 2, input, "--gain all=2 --repeat 2", {-1698, 850, 452, -1118, -1298}},
        {"a factor of -1", 2, input, "--gain all=-1", input},
        {"bypass", 2, input, "--gain all=-6dB --bypass", input},
        {"coupled to one channel", 2, input, "--gain 1=+3dB --couple 1", {-2000, 850, 150, -1420, -1600}},
        {"a field not measured", 2, unmeasuredPeak, "--gain all=-6dB", {-2900, 850, kNotMeasured, -2320, -2500}},
        {"one channel only", 2, input, "--gain 0=-6dB", nothing},
        {"muted", 2, input, "--mute", nothing},
        {"a chunk of version 1", 1, {}, "--gain all=-6dB", nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "in.wav", riffFile({pcm16Format(2, 48000), broadcastChunk(c.version, c.in), pcm16Data(2, 4800)}));
        const auto result = runShell("$HOST render in.wav -o - " + c.options + " | cat > out.wav", dir.path());
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(loudnessOf(dir / "out.wav"), c.out);
        EXPECT_EQ(get16(chunkBody(dir / "out.wav", "bext"), 346), 2);
    }
}

// ---- cue points, labels, sampler and instrument data, iXML ----------------------------------------------

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values)
{
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::size_t at = 0;
    for (const auto value : values) {
        putLittleEndian32(bytes, at, value);
        at += 4;
    }
    return bytes;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> text(const std::string& characters)
{
    return {characters.begin(), characters.end()};
}

constexpr std::uint32_t fourCc(const char (&id)[5])
{
    return std::uint32_t{static_cast<unsigned char>(id[0])} | std::uint32_t{static_cast<unsigned char>(id[1])} << 8 |
           std::uint32_t{static_cast<unsigned char>(id[2])} << 16 | std::uint32_t{static_cast<unsigned char>(id[3])} << 24;
}

// Two cue points at frames 1000 and 3000 with their labels ("Verse", "Chorus!": one of odd length), a sampler
// chunk with one forward loop between them, an instrument chunk, and an iXML chunk.
std::vector<RiffChunk> engineersChunks()
{
    const auto cue = words({2}) + words({1, 1000, fourCc("data"), 0, 0, 1000}) + words({2, 3000, fourCc("data"), 0, 0, 3000});
    const auto label = [](std::uint32_t id, const std::string& name) {
        auto body = words({id}) + text(name);
        body.push_back(0);
        auto chunk = text("labl") + words({static_cast<std::uint32_t>(body.size())}) + body;
        if (body.size() % 2 == 1) chunk.push_back(0);
        return chunk;
    };
    const auto adtl = text("adtl") + label(1, "Verse") + label(2, "Chorus!");
    const auto smpl = words({0, 0, 1000000000u / 48000, 60, 0, 0, 0, 1, 0}) + words({1, 0, 1000, 2999, 0, 0});
    const std::vector<std::uint8_t> inst = {60, 0, 0, 0, 127, 0, 127};
    const auto ixml = text("<?xml version=\"1.0\"?><BWFXML><PROJECT>Night</PROJECT><TRACK_LIST><TRACK_COUNT>2"
                           "</TRACK_COUNT></TRACK_LIST></BWFXML>");
    return {{"cue ", cue}, {"LIST", adtl}, {"smpl", smpl}, {"inst", inst}, {"iXML", ixml}};
}

fs::path writeEngineersFile(const fs::path& path)
{
    std::vector<RiffChunk> chunks = {pcm16Format(2, 48000)};
    for (auto& chunk : engineersChunks()) chunks.push_back(chunk);
    chunks.push_back(pcm16Data(2, 4800));
    writeBytes(path, riffFile(chunks));
    return path;
}

// Into WAV every chunk goes as it was, with repetitions too but for iXML, which names the input's tracks.
TEST_F(ChunksTest, CuePointsLabelsSamplerDataAndIxmlGoIntoWavAsTheyWere)
{
    const auto in = writeEngineersFile(dir / "in.wav");
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> dropped;
    } cases[] = {
        {"a gain", {"--gain", "all=-6dB"}, {}},
        {"repetitions", {"--repeat", "2"}, {"iXML"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"render", in, "-o", dir / "out.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto result = render(arguments);
        std::vector<std::string> expectedNotes;
        for (const auto& id : c.dropped) {
            expectedNotes.push_back("warning: " + in.string() + ": the input's " + id +
                                    " chunk is not copied: it describes the input's channels, and with repetitions "
                                    "the outputs are no longer those");
        }
        EXPECT_EQ(result.errLines(), expectedNotes);
        const auto written = riffChunks(fileBytes(dir / "out.wav"));
        for (const auto& chunk : engineersChunks()) {
            const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), chunk.id) != c.dropped.end();
            const auto found = std::find_if(written.begin(), written.end(), [&](const RiffChunk& w) {
                return w.id == chunk.id && w.body == chunk.body;
            });
            EXPECT_EQ(found != written.end(), !dropped) << chunk.id;
        }
    }
    // libsndfile reads the copy as it read the input.
    SF_INFO info{};
    SNDFILE* file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    SF_CUES cues{};
    EXPECT_EQ(sf_command(file, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
    EXPECT_EQ(cues.cue_count, 2u);
    SF_INSTRUMENT instrument{};
    EXPECT_EQ(sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
    EXPECT_EQ(instrument.loop_count, 1);
    EXPECT_EQ(instrument.loops[0].start, 1000u);
    sf_close(file);
}

// An AIFF file's markers: position and name of each, from its MARK chunk (big-endian).
std::vector<std::pair<std::uint32_t, std::string>> aiffMarkers(const fs::path& path)
{
    const auto bytes = fileBytes(path);
    const auto big = [&](std::size_t at, int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
        return value;
    };
    std::vector<std::pair<std::uint32_t, std::string>> markers;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = big(at + 4, 4);
        if (std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4) == "MARK") {
            std::size_t p = at + 10;
            for (std::uint32_t k = 0; k < big(at + 8, 2); ++k) {
                const std::uint32_t position = big(p + 2, 4);
                const std::size_t length = bytes[p + 6];
                markers.emplace_back(position, std::string(bytes.begin() + static_cast<long>(p) + 7,
                                                           bytes.begin() + static_cast<long>(p + 7 + length)));
                p += 7 + length + ((length + 1) % 2);
            }
        }
        at += 8 + size + (size & 1);
    }
    return markers;
}

// Into AIFF the cue points go as markers with their labels, as libsndfile writes them (of the cue points or the
// loops, one); what an output cannot hold is named.
TEST_F(ChunksTest, OtherContainersGetWhatTheyHoldAndANoteOfTheRest)
{
    const auto in = writeEngineersFile(dir / "in.wav");
    const std::string prefix = "warning: " + in.string() + ": the input's ";
    const auto aiff = render({"render", in, "-o", dir / "out.aiff"});
    EXPECT_EQ(aiff.errLines(), (std::vector<std::string>{
                                   prefix + "iXML chunk is not copied: AIFF holds none",
                                   prefix + "sampler and instrument data are not copied: AIFF gets the cue points "
                                            "in their place",
                               }));
    EXPECT_EQ(aiffMarkers(dir / "out.aiff"),
              (std::vector<std::pair<std::uint32_t, std::string>>{{1000, "Verse"}, {3000, "Chorus!"}}));

    const auto flac = render({"render", in, "-o", dir / "out.flac"});
    EXPECT_EQ(flac.errLines(), (std::vector<std::string>{
                                   prefix + "iXML chunk is not copied: FLAC holds none",
                                   prefix + "2 cue points are not copied: FLAC holds none",
                                   prefix + "sampler and instrument data are not copied: FLAC holds none",
                               }));
}

}  // namespace
}  // namespace vorlanix::cli
