// Loudness through the built tool: --normalize brings speech (espeak-ng), music-like tones (sox) and noise to
// the target as FFmpeg's ebur128 filter measures the output; a ceiling that keeps the target out of reach
// stops the gain there and says so; --album gives every file one gain; --gain applies on top; the JSON
// report carries FFmpeg's key names; `measure` agrees with FFmpeg on a 5.1 file, its LFE left out; and
// --loudness changes no byte of the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

void sox(const std::vector<std::string>& arguments) { runProgram("sox", arguments); }

void ffmpeg(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    runProgram("ffmpeg", all);
}

// What FFmpeg's ebur128 filter measures of a file: the last value of each key it reports per frame.
struct FfmpegLoudness {
    double integrated = NAN, range = NAN, truePeak = -INFINITY;  // LUFS, LU, dBTP (the largest channel's)
};

FfmpegLoudness ffmpegLoudness(const fs::path& file, const ScratchDirectory& scratch)
{
    const fs::path log = scratch / "ebur128.txt";
    runProgram("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", file.string(), "-af",
                          "ebur128=peak=true:metadata=1,ametadata=mode=print:file=" + log.string(), "-f", "null", "-"});
    FfmpegLoudness result;
    const std::vector<std::uint8_t> bytes = fileBytes(log);
    const std::string text(bytes.begin(), bytes.end());
    std::istringstream lines(text);
    const std::string prefix = "lavfi.r128.";
    double peak = 0.0;
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (line.rfind(prefix, 0) != 0 || equals == std::string::npos) continue;
        const std::string key = line.substr(prefix.size(), equals - prefix.size());
        const double value = std::stod(line.substr(equals + 1));
        if (key == "I") result.integrated = value;
        else if (key == "LRA") result.range = value;
        else if (key.rfind("true_peaks_ch", 0) == 0) peak = std::max(peak, value);
    }
    result.truePeak = 20.0 * std::log10(peak);
    return result;
}

// The number that follows `label` in `text` (after blanks), or NaN where there is none.
double numberAfter(const std::string& text, const std::string& label)
{
    const auto at = text.find(label);
    if (at == std::string::npos) return NAN;
    const char* begin = text.c_str() + at + label.size();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    return end == begin ? NAN : value;
}

// The material: speech (espeak-ng where installed, else a syllable-like tone pattern), music-like chords
// with tremolo and a fade, and pink noise, at levels far from -23 LUFS.
struct Material {
    const char* name;
    void (*make)(const fs::path&);
};

void speech(const fs::path& path)
{
    if (haveProgram("espeak-ng")) {
        runProgram("espeak-ng", {"-w", path.string(), "Loudness is measured over the whole programme, gated, in "
                                                      "loudness units. The quick brown fox jumps over the lazy dog, "
                                                      "and then it rests for a while before it speaks again."});
        return;
    }
    sox({"-n", "-r", "22050", "-c", "1", "-b", "16", path.string(), "synth", "8", "sine", "180-260", "tremolo", "4",
         "90", "gain", "-18"});
}

void music(const fs::path& path)
{
    sox({"-n", "-r", "44100", "-c", "2", "-b", "16", path.string(), "synth", "12", "pluck", "C3", "pluck", "E3",
         "pluck", "G3", "pluck", "C4", "tremolo", "3", "40", "fade", "0.5", "12", "2", "gain", "-9"});
}

void noise(const fs::path& path)
{
    sox({"-n", "-r", "48000", "-c", "2", "-b", "24", path.string(), "synth", "10", "pinknoise", "gain", "-30"});
}

constexpr Material kMaterials[] = {{"speech", speech}, {"music", music}, {"noise", noise}};

TEST(Normalize, BringsSpeechMusicAndNoiseToTheTargetAsFfmpegMeasuresIt)
{
    const ScratchDirectory scratch;
    for (const Material& material : kMaterials) {
        SCOPED_TRACE(material.name);
        const fs::path in = scratch / (std::string(material.name) + ".wav");
        const fs::path out = scratch / (std::string(material.name) + "-23.wav");
        material.make(in);
        const RunResult run = runTool({"render", in.string(), "-o", out.string(), "--normalize", "lufs=-23,tp=-1"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("normalize lufs=-23,tp=-1: gain "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("set by the target of -23.0 LUFS"), std::string::npos) << run.out;
        const FfmpegLoudness measured = ffmpegLoudness(out, scratch);
        EXPECT_NEAR(measured.integrated, -23.0, 0.1);
        EXPECT_LE(measured.truePeak, -1.0 + 0.2);
        // The tool's own line of what was reached agrees.
        EXPECT_NE(run.out.find("reached: -23.0 LUFS"), std::string::npos) << run.out;
    }
}

// A quiet tone with a click every second, its peaks far above its loudness: -10 LUFS would put its true peak
// past -1 dBTP, so the gain stops at the ceiling, the report and a warning say so, and the render succeeds.
TEST(Normalize, StopsAtTheCeilingWhereTheTargetIsOutOfReach)
{
    const ScratchDirectory scratch;
    const fs::path in = scratch / "clicks.wav", out = scratch / "out.wav";
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.01*sin(2*PI*1000*t)+if(lt(mod(t\\,1)\\,0.001)\\,0.5\\,0):s=48000:d=6",
            "-c:a", "pcm_s24le", in.string()});
    const RunResult run = runTool({"render", in.string(), "-o", out.string(), "--normalize", "lufs=-10,tp=-1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("set by the true peak ceiling of -1.0 dBTP: -10.0 LUFS is out of reach"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("warning: "), std::string::npos) << run.err;
    const FfmpegLoudness measured = ffmpegLoudness(out, scratch);
    EXPECT_LT(measured.integrated, -10.5);
    EXPECT_NEAR(measured.truePeak, -1.0, 0.2);
}

TEST(Normalize, APeakTargetAndTheIntegerCeiling)
{
    const ScratchDirectory scratch;
    const fs::path in = scratch / "in.wav", peak = scratch / "peak.wav", loud = scratch / "loud.wav";
    sox({"-n", "-r", "44100", "-c", "2", "-b", "16", in.string(), "synth", "5", "pinknoise", "gain", "-20"});
    RunResult run = runTool({"render", in.string(), "-o", peak.string(), "--normalize", "peak=-1dB"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("set by the sample peak target of -1.0 dBFS"), std::string::npos) << run.out;
    const Audio<double> written = readAudio<double>(peak);
    double largest = 0.0;
    for (double v : written.samples) largest = std::max(largest, std::fabs(v));
    EXPECT_NEAR(20.0 * std::log10(largest), -1.0, 0.01);

    // Without a ceiling, a 16-bit output's full scale is one: nothing clips.
    run = runTool({"render", in.string(), "-o", loud.string(), "--normalize", "lufs=-3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("ceiling of full scale (the output holds integers)"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("clipped"), std::string::npos) << run.err;
}

// Two files an album: one gain for both, from their joint loudness, so that they keep their difference.
TEST(Normalize, AnAlbumTakesOneGain)
{
    const ScratchDirectory scratch;
    const fs::path loud = scratch / "loud.wav", quiet = scratch / "quiet.wav";
    fs::create_directory(scratch / "out");
    sox({"-n", "-r", "48000", "-c", "2", "-b", "16", loud.string(), "synth", "8", "pinknoise", "gain", "-15"});
    sox({"-n", "-r", "48000", "-c", "2", "-b", "16", quiet.string(), "synth", "8", "pinknoise", "gain", "-21"});
    const RunResult run = runTool({"render", loud.string(), quiet.string(), "-d", (scratch / "out").string(),
                                   "--normalize", "lufs=-23", "--album"});
    ASSERT_EQ(run.status, 0) << run.err;
    const FfmpegLoudness before = ffmpegLoudness(loud, scratch), quietBefore = ffmpegLoudness(quiet, scratch);
    const FfmpegLoudness after = ffmpegLoudness(scratch / "out" / "loud.wav", scratch);
    const FfmpegLoudness quietAfter = ffmpegLoudness(scratch / "out" / "quiet.wav", scratch);
    EXPECT_NEAR(after.integrated - before.integrated, quietAfter.integrated - quietBefore.integrated, 0.05);
    // The album (the louder file dominating the joint loudness) lands near the target; neither file alone does.
    EXPECT_GT(after.integrated, -23.0);
    EXPECT_LT(quietAfter.integrated, -23.0);
    const RunResult album = runTool({"measure", "--album", (scratch / "out" / "loud.wav").string(),
                                     (scratch / "out" / "quiet.wav").string()});
    ASSERT_EQ(album.status, 0) << album.err;
    const auto albumRow = album.out.find("\n  album ");
    ASSERT_NE(albumRow, std::string::npos) << album.out;
    EXPECT_NEAR(numberAfter(album.out, "\n  album "), -23.0, 0.05) << album.out;
}

// --gain applies after the normalising gain, and the output is measured as written.
TEST(Normalize, GainOnTopIsMeasuredOnTheOutput)
{
    const ScratchDirectory scratch;
    const fs::path in = scratch / "in.wav", out = scratch / "out.wav";
    noise(in);
    const RunResult run =
        runTool({"render", in.string(), "-o", out.string(), "--normalize", "lufs=-23", "--gain", "all=-6dB"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NEAR(ffmpegLoudness(out, scratch).integrated, -29.0, 0.1);
    EXPECT_NE(run.out.find("reached: -29.0 LUFS"), std::string::npos) << run.out;
}

// The JSON report: FFmpeg's loudnorm key names, with numbers that say what the text says.
TEST(LoudnessReport, JsonCarriesFfmpegKeyNames)
{
    const ScratchDirectory scratch;
    const fs::path in = scratch / "in.wav", out = scratch / "out.wav";
    music(in);
    const RunResult run = runTool(
        {"render", in.string(), "-o", out.string(), "--normalize", "lufs=-23,tp=-2", "--report", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* key : {"input_i", "input_tp", "input_lra", "input_thresh", "output_i", "output_tp", "output_lra",
                            "output_thresh", "target_offset", "input_m_max", "input_s_max", "gain"}) {
        EXPECT_TRUE(std::isfinite(numberAfter(run.out, std::string("\"") + key + "\": "))) << key << " in " << run.out;
    }
    EXPECT_NE(run.out.find("\"normalization_type\": \"linear\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"output_i\": -23.0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"input_weights\": [1.00, 1.00]"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("loudness "), std::string::npos) << "no text report with --report json";

    const RunResult measured = runTool({"measure", "--report", "json", out.string()});
    ASSERT_EQ(measured.status, 0) << measured.err;
    EXPECT_NE(measured.out.find("\"input_i\": -23.0"), std::string::npos) << measured.out;
}

// A 5.1 file from FFmpeg, its channel layout in the header: the LFE (here the loudest channel) is left out and
// the surrounds weigh 1.41, as FFmpeg weighs them, and the report says so.
TEST(Measure, AgreesWithFfmpegOnAFiveOneFile)
{
    const ScratchDirectory scratch;
    const fs::path file = scratch / "surround.wav";
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=8:c=pink:a=0.1:seed=3", "-f", "lavfi", "-i", "sine=f=50:d=8",
            "-filter_complex",
            "[0]asplit=5[a][b][c][d][e];[1]volume=0.9[lfe];[a][b][c][lfe][d][e]join=inputs=6:channel_layout=5.1",
            "-c:a", "pcm_s24le", file.string()});
    const RunResult run = runTool({"measure", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("weights: 1.0 1.0 1.0 0.0 1.41 1.41 (L R C LFE"), std::string::npos) << run.out;
    const FfmpegLoudness theirs = ffmpegLoudness(file, scratch);
    const RunResult json = runTool({"measure", "--report", "json", file.string()});
    EXPECT_NEAR(numberAfter(json.out, "\"input_i\": "), theirs.integrated, 0.1) << json.out;
}

// --loudness measures; it changes nothing written.
TEST(LoudnessReport, MeasuringChangesNoByteOfTheOutput)
{
    const ScratchDirectory scratch;
    const fs::path in = scratch / "in.wav", plain = scratch / "plain.wav", measured = scratch / "measured.wav";
    music(in);
    ASSERT_EQ(runTool({"render", in.string(), "-o", plain.string(), "--gain", "all=-3dB"}).status, 0);
    const RunResult run =
        runTool({"render", in.string(), "-o", measured.string(), "--gain", "all=-3dB", "--loudness=outputs"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fileHash(plain), fileHash(measured));
    EXPECT_NE(run.out.find("I LUFS"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Gain[1]"), std::string::npos) << run.out;
}

TEST(Normalize, RefusesWhatItCannotDo)
{
    const ScratchDirectory scratch;
    const fs::path in = scratch / "in.wav", silent = scratch / "silent.wav", out = scratch / "out.wav";
    noise(in);
    sox({"-n", "-r", "48000", "-c", "1", "-b", "16", silent.string(), "trim", "0", "2"});
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"render", in.string(), "-o", out.string(), "--normalize", "lufs=loud"}, 2, "lufs=loud is not a level"},
        {{"render", in.string(), "-o", out.string(), "--normalize", "lufs=-23,peak=-1,tp=-1"}, 2, "one of tp= and peak="},
        {{"render", in.string(), "-o", out.string(), "--normalize", "gain=3"}, 2, "unknown key 'gain'"},
        {{"render", in.string(), "-o", out.string(), "--album"}, 2, "--album goes with --normalize"},
        {{"render", "-", "-o", out.string(), "--normalize", "lufs=-23"}, 2, "standard input cannot be read twice"},
        {{"render", in.string(), "-o", out.string(), "--normalize", "lufs=-23", "--bypass"}, 2, "--bypass would undo"},
        {{"render", silent.string(), "-o", out.string(), "--normalize", "lufs=-23"}, 4, "nothing to normalise"},
        {{"render", in.string(), "-o", out.string(), "--loudness=everything"}, 2, "--loudness=outputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const RunResult run = runTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        ASSERT_EQ(run.errLines().size(), 1u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace vorlanix::cli
