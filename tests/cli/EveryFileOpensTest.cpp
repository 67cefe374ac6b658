// Every container the tool writes, in every sample format it writes there and at every length (0 frames
// included), opens in sox, in ffmpeg and in the tool itself, with no error or warning, and decodes to the
// samples the tool wrote. What neither tool says of its own files of a container is no fault of ours and
// is named below, with the reason, where it is let pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

struct Container {
    const char* extension;
    std::vector<const char*> subtypes;
    bool lossy;
};

const Container kContainers[] = {
    {".wav", {"u8", "pcm16", "pcm24", "pcm32", "float", "double"}, false},
    {".w64", {"u8", "pcm16", "pcm24", "pcm32", "float", "double"}, false},
    {".aiff", {"pcm8", "pcm16", "pcm24", "pcm32", "float", "double"}, false},
    {".caf", {"pcm8", "pcm16", "pcm24", "pcm32", "float", "double"}, false},
    {".au", {"pcm8", "pcm16", "pcm24", "pcm32", "float", "double"}, false},
    {".flac", {"pcm8", "pcm16", "pcm24"}, false},
    {".ogg", {"vorbis", "opus"}, true},
    {".opus", {"opus"}, true},
    {".mp3", {"mp3"}, true},
};

// ffmpeg's notes that it prints for every file of these containers, its own and sox's included: about the
// container, not about this file; and, for an empty file, about the empty output it makes of it.
bool ffmpegSaysOfEveryFile(const std::string& line)
{
    return line.find("Guessed Channel Layout") != std::string::npos ||
           line.find("Cannot check for SPDIF") != std::string::npos ||  // a WAV file with no samples to probe
           line.find("Output file is empty, nothing was encoded") != std::string::npos ||
           line.find("Estimating duration from bitrate") != std::string::npos ||
           line.find("skipping CAF chunk: 7065616B (peak)") != std::string::npos;  // CAF's own 'peak' chunk
}

std::vector<std::string> lines(const std::string& text, bool (*allowed)(const std::string&))
{
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && (allowed == nullptr || !allowed(line))) kept.push_back(line);
        start = end + 1;
    }
    return kept;
}

std::vector<float> floatsOf(const fs::path& path)
{
    const auto bytes = fileBytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

class EveryFileOpensTest : public ::testing::TestWithParam<int> {
protected:
    // A render of `frames` frames of sox's two tones into the container, in the sample format.
    fs::path renderInto(const Container& container, const char* subtype)
    {
        const auto output = dir / (std::string("out-") + subtype + container.extension);
        const auto result = runTool({"render", source, "-o", output, "--subtype", subtype, "--gain", "all=-6dB"});
        EXPECT_EQ(result.status, 0) << output << '\n' << result.err;
        EXPECT_EQ(result.err, "") << output;
        return output;
    }

    void SetUp() override
    {
        // A tenth of a second, or none of it (trim 0 0).
        const RunResult made = runShell("sox -n -r 48000 -c 2 -b 64 -e floating-point source.wav synth 0.1 sine 440 "
                                        "sine 660 gain -1" + std::string(GetParam() == 0 ? " trim 0 0" : ""),
                                        dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        source = dir / "source.wav";
    }

    ScratchDirectory dir;
    fs::path source;
};

TEST_P(EveryFileOpensTest, InSoxFfmpegAndTheToolWithoutAWordAndWithTheSamplesWritten)
{
    const int frames = GetParam() == 0 ? 0 : 4800;
    for (const auto& container : kContainers) {
        for (const char* subtype : container.subtypes) {
            const std::string name = std::string(container.extension) + " " + subtype;
            SCOPED_TRACE(name);
            const fs::path output = renderInto(container, subtype);
            // The tool reads it back (an empty FLAC file's header says "length not known", as FLAC says 0).
            const auto again = runTool({"render", output, "-o", dir / "again.wav"});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.err, "");
            if (!container.lossy || frames == 0) {
                const std::string length = std::to_string(frames).append(" frames");
                EXPECT_NE(again.out.find(length), std::string::npos) << again.out;
            }
            const Audio<float> written = frames == 0 ? Audio<float>{2, 48000, 0, {}} : readAudio<float>(output);
            EXPECT_EQ(written.channels, 2);

            // sox: every container but Opus, which Debian's sox does not read; at 0 frames not AIFF, of
            // which sox opens no empty file, its own included ("Missing SSND chunk"). libsndfile writes AU
            // with no annotation field, which sox warns of ("header size 24 is too small"). sox reads W64
            // and CAF through libsndfile, which scales their reals by their PEAK chunk (sox's own files too):
            // their samples are compared through ffmpeg only.
            const std::string extension = container.extension;
            const bool opus = std::string(subtype) == "opus";
            const bool reals = std::string(subtype) == "float" || std::string(subtype) == "double";
            const bool soxScales = reals && (extension == ".w64" || extension == ".caf");
            const bool soxReads = !opus && !(frames == 0 && extension == ".aiff");
            if (soxReads) {
                const RunResult sox = runShell("sox -V2 " + quoted(output) + " -t f32 sox.f32", dir.path());
                EXPECT_EQ(sox.status, 0) << sox.err;
                const auto said = lines(sox.err, [](const std::string& line) {
                    return line.find("au: header size 24 is too small") != std::string::npos;
                });
                EXPECT_TRUE(said.empty()) << sox.err;
                const auto decoded = floatsOf(dir / "sox.f32");
                if (soxScales) {
                    EXPECT_EQ(decoded.size(), written.samples.size());
                } else if (!container.lossy) {
                    ASSERT_EQ(decoded.size(), written.samples.size());
                    for (std::size_t i = 0; i < decoded.size(); ++i) {
                        ASSERT_NEAR(decoded[i], written.samples[i], 6e-8) << "sample " << i;
                    }
                } else if (frames > 0) {
                    // sox's MP3 decoder keeps the encoder's delay and padding, up to three frames of 1152.
                    EXPECT_NEAR(static_cast<double>(decoded.size()), 2.0 * frames, 2.0 * 3 * 1152);
                }
            }

            // ffmpeg: at 0 frames it opens no W64 or MP3 file, its own included.
            const bool ffmpegReads = frames > 0 || !(extension == ".w64" || std::string(subtype) == "mp3");
            if (ffmpegReads) {
                const RunResult ffmpeg = runShell(
                    "ffmpeg -nostdin -v warning -y -i " + quoted(output) + " -f f32le ffmpeg.f32", dir.path());
                EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
                EXPECT_TRUE(lines(ffmpeg.err, ffmpegSaysOfEveryFile).empty()) << ffmpeg.err;
                const auto decoded = floatsOf(dir / "ffmpeg.f32");
                if (!container.lossy) {
                    ASSERT_EQ(decoded.size(), written.samples.size());
                    for (std::size_t i = 0; i < decoded.size(); ++i) {
                        ASSERT_NEAR(decoded[i], written.samples[i], 6e-8) << "sample " << i;
                    }
                } else if (frames > 0) {
                    EXPECT_NEAR(static_cast<double>(decoded.size()), 2.0 * frames, 2.0 * 2048);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, EveryFileOpensTest, ::testing::Values(0, 4800),
                         [](const ::testing::TestParamInfo<int>& length) {
                             return length.param == 0 ? "Empty" : "TenthOfASecond";
                         });

}  // namespace
}  // namespace vorlanix::cli
