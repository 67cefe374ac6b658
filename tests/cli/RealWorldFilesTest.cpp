// vorlanix-host on files that other tools write: what sox, ffmpeg and flac make (extensible WAV, many channels, a
// WAV streamed to a pipe) and what they read without complaint (unknown chunks, a RIFF size past the end, a
// file cut short), written here byte by byte where no tool makes them. Then how reals become integers
// (rounding, dither, clipping), integer pins against real-valued files, the output format from the
// extension, and metadata and channel layouts carried over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CliSupport.h"
#include "FileMaking.h"

namespace vorlanix::cli {
namespace {

const double kMinus6dB = std::pow(10.0, -6.0 / 20.0);

class RealWorldTest : public ::testing::Test {
protected:
    // The tool's output for `arguments` must be a success with no message on standard error.
    RunResult renderCleanly(const std::vector<std::string>& arguments)
    {
        auto result = runTool(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result;
    }

    ScratchDirectory dir;
};

// ---- valid files are read whatever their headers look like ---------------------------------------------

struct ValidCase {
    const char* name;
    std::function<void(const ScratchDirectory&, const fs::path&)> make;
};

class ValidFileTest : public RealWorldTest, public ::testing::WithParamInterface<ValidCase> {};

void soxFile(const fs::path& path)
{
    sox({"-n", "-r", "48000", "-c", "2", "-b", "16", path.string(), "synth", "0.5", "sine", "440", "sine", "600",
         "gain", "-3"});
}

TEST_P(ValidFileTest, IsRenderedAsItIsWithoutComplaint)
{
    const auto input = dir / "in.wav";
    GetParam().make(dir, input);
    const auto in = readAudio<int>(input);
    ASSERT_GT(in.frames(), 0);
    renderCleanly({"render", input, "-o", dir / "out.wav"});
    const auto out = readAudio<int>(dir / "out.wav");
    EXPECT_EQ(out.channels, in.channels);
    EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, in.format & SF_FORMAT_SUBMASK);
    EXPECT_EQ(out.samples, in.samples);  // unity gain: every integer back as it was
}

INSTANTIATE_TEST_SUITE_P(
    Files, ValidFileTest,
    ::testing::Values(
        ValidCase{"ffmpeg_extensible_24_bit",
                  [](const ScratchDirectory&, const fs::path& path) {
                      ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ac", "2", "-c:a", "pcm_s24le", path});
                  }},
        ValidCase{"ffmpeg_extensible_32_bit",
                  [](const ScratchDirectory&, const fs::path& path) {
                      ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ac", "2", "-c:a", "pcm_s32le", path});
                  }},
        ValidCase{"ffmpeg_six_channels",
                  [](const ScratchDirectory&, const fs::path& path) {
                      ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ac", "6", "-c:a", "pcm_s16le", path});
                  }},
        ValidCase{"ffmpeg_streamed_to_a_pipe",  // size fields 0xFFFFFFFF: ffmpeg could not seek back
                  [](const ScratchDirectory&, const fs::path& path) {
                      ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"}, path);
                      const auto bytes = fileBytes(path);
                      if (littleEndian32(bytes, 4) != 0xFFFFFFFFu) throw std::runtime_error("not a streamed header");
                  }},
        ValidCase{"unknown_chunks_before_the_data",
                  [](const ScratchDirectory& dir, const fs::path& path) {
                      soxFile(dir / "plain.wav");
                      auto chunks = riffChunks(fileBytes(dir / "plain.wav"));
                      const auto data = std::find_if(chunks.begin(), chunks.end(),
                                                     [](const RiffChunk& chunk) { return chunk.id == "data"; });
                      const std::string xml = "<ebuCoreMain/>";
                      chunks.insert(data, {{"id3 ", {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}},
                                           {"axml", {xml.begin(), xml.end()}},
                                           {"LGWV", {1, 2, 3, 4, 5, 6, 7}},  // odd: a pad byte follows
                                           {"zq9!", {}}});
                      writeBytes(path, riffFile(chunks));
                  }},
        ValidCase{"riff_size_beyond_the_file",
                  [](const ScratchDirectory& dir, const fs::path& path) {
                      soxFile(dir / "plain.wav");
                      auto bytes = fileBytes(dir / "plain.wav");
                      putLittleEndian32(bytes, 4, static_cast<std::uint32_t>(bytes.size() + 1'000'000));
                      writeBytes(path, bytes);
                  }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RealWorldTest, AFileCutShortIsRenderedAsFarAsItGoesWithAWarning)
{
    soxFile(dir / "whole.wav");
    const auto whole = readAudio<short>(dir / "whole.wav");
    const auto bytes = fileBytes(dir / "whole.wav");
    // 24000 frames of 4 bytes promised; cut after 1000 and a half.
    const std::size_t dataStart = bytes.size() - 24000 * 4;
    ASSERT_EQ(littleEndian32(bytes, dataStart - 4), 24000u * 4);
    writeBytes(dir / "cut.wav", {bytes.begin(), bytes.begin() + static_cast<long>(dataStart + 1000 * 4 + 2)});

    const auto result = runTool({"render", dir / "cut.wav", "-o", dir / "out.wav"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "warning: " + (dir / "cut.wav").string() +
                              ": truncated: the header promises 24000 frames, the file holds 1000; rendered those\n");
    const auto out = readAudio<short>(dir / "out.wav");
    ASSERT_EQ(out.frames(), 1000);
    EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(), whole.samples.begin()));
    EXPECT_NE(result.out.find("1000 frames"), std::string::npos) << result.out;
}

// ---- reals into integers ------------------------------------------------------------------------------------

// A float64 file of noise (sox), rendered at -6 dB into every container of 16-bit integers.
class RoundingTest : public RealWorldTest {
protected:
    void SetUp() override
    {
        sox({"-n", "-r", "48000", "-c", "2", "-b", "64", "-e", "floating-point", (dir / "in.wav").string(), "synth",
             "2", "whitenoise", "whitenoise", "gain", "-1"});
        in = readAudio<double>(dir / "in.wav");
    }

    // The mean and rms error, in steps of `bits`, of a render's integers against the exact products.
    struct Error {
        double bias;
        double rms;
        double largest;
    };
    Error errorOf(const std::vector<int>& written, int bits) const
    {
        const double step = std::ldexp(1.0, 31 - (bits - 1));  // an int sample per step of `bits`
        double sum = 0.0, squares = 0.0, largest = 0.0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const double error = written[i] / step - kMinus6dB * in.samples[i] * std::ldexp(1.0, bits - 1);
            sum += error;
            squares += error * error;
            largest = std::max(largest, std::fabs(error));
        }
        const auto count = static_cast<double>(written.size());
        return {sum / count, std::sqrt(squares / count), largest};
    }

    Audio<double> in;
};

TEST_F(RoundingTest, SixteenBitOutputsRoundToNearestAlikeInEveryContainer)
{
    std::vector<int> first;
    for (const char* extension : {".wav", ".aiff", ".caf", ".flac", ".w64", ".au"}) {
        SCOPED_TRACE(extension);
        const auto output = dir / (std::string("out") + extension);
        renderCleanly({"render", dir / "in.wav", "-o", output, "--gain", "all=-6dB", "--subtype", "pcm16"});
        const auto out = readAudio<int>(output);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (std::size_t i = 0; i < in.samples.size(); ++i) {
            const double exact = kMinus6dB * in.samples[i] * 32768.0;
            ASSERT_EQ(out.samples[i] >> 16, std::nearbyint(exact)) << "sample " << i;  // ties to even
        }
        const Error error = errorOf(out.samples, 16);
        RecordProperty(std::string("bias_lsb") + extension, std::to_string(error.bias));
        RecordProperty(std::string("rms_error_lsb") + extension, std::to_string(error.rms));
        EXPECT_LT(std::fabs(error.bias), 0.005);                 // was -0.5 step in WAV, AIFF and CAF
        EXPECT_NEAR(error.rms, 1.0 / std::sqrt(12.0), 0.005);   // the error of rounding; was 0.58 step
        EXPECT_LE(error.largest, 0.5);
        if (first.empty()) first = out.samples;
        else EXPECT_EQ(out.samples, first);
    }
}

TEST_F(RoundingTest, EveryIntegerWidthRoundsByTheSameRule)
{
    const struct {
        const char* extension;
        const char* subtype;
        int bits;
    } cases[] = {{".wav", "pcm24", 24}, {".flac", "pcm24", 24}, {".aiff", "pcm32", 32},
                 {".wav", "u8", 8},     {".aiff", "pcm8", 8},   {".flac", "pcm8", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " " + c.subtype);
        const auto output = dir / (std::string("out-") + c.subtype + c.extension);
        renderCleanly({"render", dir / "in.wav", "-o", output, "--gain", "all=-6dB", "--subtype", c.subtype});
        const auto out = readAudio<int>(output);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        const int shift = 32 - c.bits;
        for (std::size_t i = 0; i < in.samples.size(); ++i) {
            const double exact = kMinus6dB * in.samples[i] * std::ldexp(1.0, c.bits - 1);
            ASSERT_EQ(out.samples[i] >> shift, std::nearbyint(exact)) << "sample " << i;
        }
        EXPECT_LT(std::fabs(errorOf(out.samples, c.bits).bias), 0.005);
    }
}

TEST_F(RoundingTest, DitherIsTriangularOfOneStepReproducibleAndOnlyWhereIntegersAreFormed)
{
    renderCleanly({"render", dir / "in.wav", "-o", dir / "plain.wav", "--gain", "all=-6dB", "--subtype", "pcm16"});
    renderCleanly({"render", dir / "in.wav", "-o", dir / "dithered.wav", "--gain", "all=-6dB", "--subtype", "pcm16",
                   "--dither"});
    // The same output, wherever it is written, gets the same noise: its seed is its name's.
    fs::create_directory(dir / "again");
    renderCleanly({"render", dir / "in.wav", "-o", dir / "again" / "dithered.wav", "--gain", "all=-6dB", "--subtype",
                   "pcm16", "--dither"});
    EXPECT_EQ(fileHash(dir / "dithered.wav"), fileHash(dir / "again" / "dithered.wav"));
    const auto plain = readAudio<int>(dir / "plain.wav");
    const auto dithered = readAudio<int>(dir / "dithered.wav");
    EXPECT_NE(dithered.samples, plain.samples);
    const Error error = errorOf(dithered.samples, 16);
    RecordProperty("dithered_bias_lsb", std::to_string(error.bias));
    RecordProperty("dithered_rms_error_lsb", std::to_string(error.rms));
    EXPECT_LT(std::fabs(error.bias), 0.01);
    EXPECT_NEAR(error.rms, std::sqrt(1.0 / 12.0 + 1.0 / 6.0), 0.01);  // rounding's error and the dither's
    EXPECT_LE(error.largest, 1.5);

    // Reals written as reals: nothing to dither, said so.
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "real.wav", "--dither"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("--dither: WAV double holds no plain integers; nothing is dithered"), std::string::npos)
        << result.err;
    EXPECT_EQ(readAudio<double>(dir / "real.wav").samples, in.samples);
}

TEST_F(RoundingTest, DitherNoiseIsIndependentBetweenOutputsAndChannels)
{
    // A quarter of a 16-bit step on both channels: without dither every sample rounds to 0; with it, what
    // is written minus the quarter is the dither's noise and the rounding's error.
    const double quarter = 0.25 / 32768.0;
    writeAudio(dir / "dc.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, std::vector<double>(2 * 48000, quarter));
    constexpr int kStems = 4;
    std::vector<std::vector<double>> noise;  // [stem * 2 + channel]
    for (int stem = 0; stem < kStems; ++stem) {
        const auto output = dir / ("stem" + std::to_string(stem) + ".wav");
        renderCleanly({"render", dir / "dc.wav", "-o", output, "--subtype", "pcm16", "--dither"});
        const auto out = readAudio<short>(output);
        ASSERT_EQ(out.frames(), 48000);
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<double> values;
            for (std::int64_t j = 0; j < out.frames(); ++j) values.push_back(out.at(j, channel) - 0.25);
            noise.push_back(std::move(values));
        }
    }
    const auto power = [](const std::vector<double>& values) {
        double squares = 0.0;
        for (const double v : values) squares += v * v;
        return squares / static_cast<double>(values.size());
    };
    const auto correlation = [&](const std::vector<double>& a, const std::vector<double>& b) {
        double product = 0.0;
        for (std::size_t j = 0; j < a.size(); ++j) product += a[j] * b[j];
        return product / static_cast<double>(a.size()) / std::sqrt(power(a) * power(b));
    };
    const double one = power(noise[0]);
    EXPECT_NEAR(one, 1.0 / 12.0 + 1.0 / 6.0, 0.01);  // rounding's error and the dither's, whatever the signal
    // Between the channels of one file and between files: no correlation beyond chance (|r| < 4/sqrt(48000)).
    EXPECT_LT(std::fabs(correlation(noise[0], noise[1])), 0.02);
    EXPECT_LT(std::fabs(correlation(noise[0], noise[2])), 0.02);
    EXPECT_LT(std::fabs(correlation(noise[1], noise[3])), 0.02);
    // Stems summed: their noises add as powers (N x one), not as amplitudes (N^2 x one).
    std::vector<double> sum(noise[0].size(), 0.0);
    for (int stem = 0; stem < kStems; ++stem) {
        const auto& values = noise[static_cast<std::size_t>(stem * 2)];
        for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += values[j];
    }
    RecordProperty("summed_stems_noise_power_over_one", std::to_string(power(sum) / one));
    EXPECT_NEAR(power(sum) / one, kStems, 0.25 * kStems);
}

TEST_F(RoundingTest, DitherLeavesSamplesThatAreAlreadyIntegersOfTheOutputsWidthUnchanged)
{
    // 16-bit samples into 16 bits: with unity gain, with --bypass, and halved where every sample is even;
    // with a silent lead-in before a signal that needs dither, which stays digital silence.
    std::vector<short> even;
    for (int j = 0; j < 2 * 48000; ++j) even.push_back(static_cast<short>((j * 74) % 20000 - 10000));
    writeAudio(dir / "even.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, even);
    std::vector<short> halved;
    for (const short v : even) halved.push_back(static_cast<short>(v / 2));
    const struct {
        const char* how;
        std::vector<std::string> options;
        const std::vector<short>& expected;
    } cases[] = {
        {"unity gain", {}, even},
        {"--bypass", {"--bypass", "--gain", "all=0.3"}, even},
        {"halved", {"--gain", "all=0.5"}, halved},
        {"float32 pins at unity", {"--pins", "float32"}, even},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> arguments = {"render", dir / "even.wav", "-o", dir / "out.wav", "--dither"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        renderCleanly(arguments);
        EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, c.expected);
    }

    std::vector<double> leadIn(2 * 1000, 0.0);
    leadIn.insert(leadIn.end(), 2 * 4000, 0.3 / 32768.0);
    writeAudio(dir / "lead-in.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, leadIn);
    renderCleanly({"render", dir / "lead-in.wav", "-o", dir / "out.wav", "--subtype", "pcm16", "--dither"});
    const auto out = readAudio<short>(dir / "out.wav");
    ASSERT_EQ(out.samples.size(), leadIn.size());
    EXPECT_EQ(std::vector<short>(out.samples.begin(), out.samples.begin() + 2000), std::vector<short>(2000, 0));
    // From the first sample that needs it on, dithered: 0.3 of a step rounds to 0 without.
    std::int64_t nonZero = 0;
    for (std::size_t j = 2000; j < out.samples.size(); ++j) nonZero += out.samples[j] != 0 ? 1 : 0;
    EXPECT_GT(nonZero, 8000 / 4);
}

// ---- reports that say what happened ------------------------------------------------------------------------

TEST_F(RealWorldTest, NanInputSamplesAreCountedInAWarningOfTheirOwnApartFromClipping)
{
    // Float samples made here (no tool writes NaN): three in channel 0, one in channel 1, and two values in
    // channel 1 beyond full scale.
    const float nan = std::nanf("");
    std::vector<float> samples;
    for (int j = 0; j < 4800; ++j) {
        const bool nanLeft = j == 10 || j == 20 || j == 3000, nanRight = j == 40, loud = j == 50 || j == 60;
        samples.push_back(nanLeft ? nan : 0.5f * std::sin(static_cast<float>(j) / 10.0f));
        samples.push_back(nanRight ? nan : loud ? 1.5f : 0.25f);
    }
    writeAudio(dir / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, samples);
    const auto result = runTool({"render", dir / "nan.wav", "-o", dir / "out.wav", "--subtype", "pcm16"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.errLines(),
              (std::vector<std::string>{
                  "warning: " + (dir / "nan.wav").string() +
                      ": 4 input samples are NaN (not a number) (channel 0 3, channel 1 1): left out of the levels; "
                      "written as negative full scale, not counted as clipped",
                  "warning: " + (dir / "nan.wav").string() + ": " + (dir / "out.wav").string() +
                      ": 2 samples clipped at full scale (Gain[1] 2); lower the gain to keep them"}));
    // The input's levels are those of the other samples (channel 1: 0.25, and two of 1.5), not "nan".
    EXPECT_EQ(result.out.find(" nan "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("3.5 -> 0.0      -12.0 -> -12.0"), std::string::npos) << result.out;
}

TEST_F(RealWorldTest, AFloatOutputPastTheRangeOfFloatsSaysInfinity)
{
    // 1e30 times a gain of 1e9 is past the largest float (3.4e38): the file holds infinity, and the report
    // says so instead of a peak of some 780 dBFS.
    std::vector<float> samples;
    for (int j = 0; j < 480; ++j) samples.insert(samples.end(), {j % 2 == 0 ? 1e30f : 0.1f, 0.1f});
    writeAudio(dir / "huge.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, samples);
    const auto result = runTool({"render", dir / "huge.wav", "-o", dir / "out.wav", "--gain", "all=1e9"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.errLines(),
              (std::vector<std::string>{"warning: " + (dir / "huge.wav").string() + ": " + (dir / "out.wav").string() +
                                        ": samples of Gain[0] went past the range of 32-bit floats (about +770 dBFS) "
                                        "and are written as infinity; lower the gain or write --subtype double"}));
    EXPECT_NE(result.out.find("600.0 -> +inf"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("-20.0 -> 160.0"), std::string::npos) << result.out;
    const auto out = readAudio<float>(dir / "out.wav");
    EXPECT_TRUE(std::isinf(out.at(0, 0)));
    EXPECT_FLOAT_EQ(out.at(0, 1), 1e8f);
}

TEST_F(RealWorldTest, TheOutputNamesThisToolAsItsSoftwareNotTheInputsEncoder)
{
    // ffmpeg names itself in what it writes (ENCODER=Lavf..., ISFT in WAV).
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "flac", dir / "in.flac"});
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", dir / "in.wav"});
    const std::string tool = "vorlanix-host " VORLANIX_VERSION;
    renderCleanly({"render", dir / "in.flac", "-o", dir / "out.flac"});
    renderCleanly({"render", dir / "in.flac", "-o", dir / "out.ogg"});
    renderCleanly({"render", dir / "in.wav", "-o", dir / "out.wav"});
    for (const char* name : {"out.flac", "out.ogg"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> software;
        for (const auto& comment : vorbisComments(dir / name)) {
            if (comment.rfind("ENCODER=", 0) == 0 || comment.rfind("encoder=", 0) == 0) software.push_back(comment);
        }
        EXPECT_EQ(software, std::vector<std::string>{"ENCODER=" + tool});
    }
    std::vector<std::string> isft;
    for (const auto& [id, text] : infoFields(dir / "out.wav")) {
        if (id == "ISFT") isft.push_back(text);
    }
    EXPECT_EQ(isft, std::vector<std::string>{tool});
}

// ---- clipping -----------------------------------------------------------------------------------------------

TEST_F(RealWorldTest, ClippedSamplesAreCountedAndTheLevelsAreThoseWritten)
{
    // A sine at full scale (sox normalises its peak to 0 dBFS), doubled on channel 0 only.
    sox({"-n", "-r", "48000", "-c", "2", "-b", "16", (dir / "in.wav").string(), "synth", "1", "sine", "1000", "gain",
         "-n"});
    const auto in = readAudio<short>(dir / "in.wav");
    std::int64_t beyond = 0;
    for (std::int64_t j = 0; j < in.frames(); ++j) beyond += 2 * in.at(j, 0) > 32767 || 2 * in.at(j, 0) < -32768 ? 1 : 0;
    ASSERT_GT(beyond, 0);

    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--gain", "0=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "warning: " + (dir / "in.wav").string() + ": " + (dir / "out.wav").string() + ": " +
                              std::to_string(beyond) + " samples clipped at full scale (Gain[0] " +
                              std::to_string(beyond) + "); lower the gain to keep them\n");
    // The peak as written is full scale, not the +6 dB the effect formed.
    EXPECT_NE(result.out.find("Gain[0]      0     0.0 -> 0.0       -3.0 -> -1.1 "), std::string::npos) << result.out;
    const auto out = readAudio<short>(dir / "out.wav");
    EXPECT_EQ(*std::max_element(out.samples.begin(), out.samples.end()), 32767);

    // A float file holds what is beyond full scale: nothing is clipped, the level shows it.
    const auto real = runTool({"render", dir / "in.wav", "-o", dir / "float.wav", "--gain", "0=2", "--subtype", "float"});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.err, "");
    EXPECT_NE(real.out.find("Gain[0]      0     0.0 -> 6.0       -3.0 -> 3.0 "), std::string::npos) << real.out;
}

// ---- integer pins and real-valued files -----------------------------------------------------------------------

TEST_F(RealWorldTest, IntegerPinsAreRefusedForRealValuedInputsAndOutputsBeforeAnythingIsWritten)
{
    sox({"-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", (dir / "float.wav").string(), "synth",
         "0.2", "sine", "440"});
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "libvorbis", dir / "lossy.ogg"});
    soxFile(dir / "int.wav");
    const struct {
        std::vector<std::string> arguments;
        std::string phrase;
    } cases[] = {
        {{"render", dir / "float.wav", "-o", dir / "out.wav", "--pins", "int16"},
         "--pins int16 carries integers, but " + (dir / "float.wav").string() + " holds float samples"},
        {{"render", dir / "lossy.ogg", "-o", dir / "out.wav", "--pins", "int32"}, "holds vorbis samples"},
        {{"render", dir / "int.wav", "-o", dir / "out.wav", "--pins", "int8", "--subtype", "float"},
         "but " + (dir / "out.wav").string() + " would hold float samples"},
        {{"render", dir / "int.wav", "-o", dir / "out.ogg", "--pins", "int16"}, "would hold vorbis samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        const auto before = dir.names();
        const auto result = runTool(c.arguments);
        EXPECT_EQ(result.status, 2);
        ASSERT_EQ(result.errLines().size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("error: --pins ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.phrase), std::string::npos) << result.err;
        EXPECT_EQ(dir.names(), before);
    }
    // Integer files on integer pins stay as they were.
    renderCleanly({"render", dir / "int.wav", "-o", dir / "same.wav", "--pins", "int16"});
    EXPECT_EQ(readAudio<short>(dir / "same.wav").samples, readAudio<short>(dir / "int.wav").samples);
}

// ---- the output's format ------------------------------------------------------------------------------------

TEST_F(RealWorldTest, TheOutputFormatFollowsTheExtensionWithEveryCodecLibsndfileWrites)
{
    soxFile(dir / "in.wav");
    const struct {
        const char* name;
        int format;
        const char* shown;
    } cases[] = {
        {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "written as OGG vorbis (OGG holds no pcm16 samples)"},
        {"out.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "written as OGG vorbis"},
        {"out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "written as OGG opus"},
        {"out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "written as MPEG mp3"},
        {"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "written as FLAC pcm16\n"},
        {"out.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "written as AIFF pcm16\n"},
        {"out.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "written as CAF pcm16\n"},
        {"OUT.W64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "written as W64 pcm16\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = renderCleanly({"render", dir / "in.wav", "-o", dir / c.name, "--gain", "all=-6dB"});
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        const auto out = readAudio<float>(dir / c.name);
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.channels, 2);
        EXPECT_GE(out.frames(), 24000);  // lossy codecs may pad
    }
    // A codec chosen for its container.
    renderCleanly({"render", dir / "in.wav", "-o", dir / "chosen.ogg", "--subtype", "opus"});
    EXPECT_EQ(readAudio<float>(dir / "chosen.ogg").format, SF_FORMAT_OGG | SF_FORMAT_OPUS);

    const auto before = dir.names();
    const auto unknown = runTool({"render", dir / "in.wav", "-o", dir / "out.xyz"});
    EXPECT_EQ(unknown.status, 5);
    ASSERT_EQ(unknown.errLines().size(), 1u) << unknown.err;
    EXPECT_NE(unknown.err.find("error: cannot write " + (dir / "out.xyz").string() +
                               ": no audio format has the extension .xyz (known: "),
              std::string::npos)
        << unknown.err;
    EXPECT_EQ(dir.names(), before);
}

TEST_F(RealWorldTest, AnInputSubtypeTheOutputCannotHoldGivesWayToASensibleOneAndSaysSo)
{
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ac", "2", "-c:a", "libvorbis", dir / "in.ogg"});
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "libmp3lame", dir / "in.mp3"});
    // MPEG audio inside a WAV file, as ffmpeg writes it; unsigned 8-bit WAV, which AIFF holds signed.
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "libmp3lame", "-f", "wav", dir / "mpeg-in.wav"});
    sox({"-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", (dir / "float.wav").string(), "synth",
         "0.2", "sine", "440", "gain", "-1"});
    sox({"-n", "-r", "48000", "-c", "1", "-b", "8", "-e", "unsigned-integer", (dir / "u8.wav").string(), "synth",
         "0.2", "sine", "440", "gain", "-1"});
    const struct {
        const char* input;
        const char* output;
        int format;
        const char* shown;
    } cases[] = {
        {"in.ogg", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "written as WAV pcm16 (WAV holds no vorbis samples)"},
        {"in.mp3", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "written as WAV pcm16 (WAV holds no mp3 samples)"},
        {"u8.wav", "u8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, "written as AIFF pcm8 (AIFF holds no u8 samples)"},
        {"in.mp3", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "written as FLAC pcm16 (FLAC holds no mp3 samples)"},
        {"float.wav", "out24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         "written as FLAC pcm24 (FLAC holds no float samples)"},
        {"in.ogg", "again.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "written as OGG vorbis\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto result = renderCleanly({"render", dir / c.input, "-o", dir / c.output});
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        EXPECT_EQ(readAudio<float>(dir / c.output).format, c.format);
    }
    // (libsndfile finds fewer frames in it than its header promises, and the render says so.)
    const auto mpeg = runTool({"render", dir / "mpeg-in.wav", "-o", dir / "mpeg-out.wav"});
    EXPECT_EQ(mpeg.status, 0) << mpeg.err;
    EXPECT_NE(mpeg.out.find("written as WAV pcm16 (WAV holds no mp3 samples)"), std::string::npos) << mpeg.out;
    EXPECT_EQ(readAudio<float>(dir / "mpeg-out.wav").format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

TEST_F(RealWorldTest, ASampleFormatTheExtensionsContainerCannotHoldIsRefusedNamingThoseItCan)
{
    soxFile(dir / "in.wav");
    const struct {
        const char* output;
        const char* subtype;
        const char* said;
    } cases[] = {
        {"x.opus", "vorbis", "OGG (.opus) does not take 2 channels of vorbis samples (it takes opus;"},
        {"x.flac", "float", "FLAC does not take 2 channels of float samples (it takes pcm8, pcm16, pcm24;"},
        {"x.wav", "mp3", "WAV does not take 2 channels of mp3 samples (it takes u8, pcm16, pcm24, pcm32, float, double;"},
        {"x.mp3", "pcm16", "MPEG does not take 2 channels of pcm16 samples (it takes mp3;"},
        {"x.aiff", "u8", "AIFF does not take 2 channels of u8 samples (it takes pcm8, pcm16, pcm24, pcm32, float, double;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto result = runTool({"render", dir / "in.wav", "-o", dir / c.output, "--subtype", c.subtype});
        EXPECT_EQ(result.status, 5);
        EXPECT_EQ(result.errLines().size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir / c.output));
    }
    // Ogg holds Vorbis and Opus alike.
    renderCleanly({"render", dir / "in.wav", "-o", dir / "opus.ogg", "--subtype", "opus"});
    EXPECT_EQ(readAudio<float>(dir / "opus.ogg").format, SF_FORMAT_OGG | SF_FORMAT_OPUS);
}

TEST_F(RealWorldTest, TypeChoosesTheFormatWhereTheNameHasNoExtension)
{
    soxFile(dir / "in.wav");
    fs::create_directory(dir / "out");
    // Standard output, a name without an extension, and -d, whose outputs take the format's extension.
    const RunResult piped = runShell(quoted(toolPath()) + " render in.wav -o - -t flac > piped", dir.path());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readAudio<short>(dir / "piped").format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    renderCleanly({"render", dir / "in.wav", "-o", dir / "bare", "-t", "caf"});
    EXPECT_EQ(readAudio<short>(dir / "bare").format, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    const auto batch = renderCleanly({"render", dir / "in.wav", "-d", dir / "out", "-t", "opus"});
    EXPECT_NE(batch.out.find("-> " + (dir / "out" / "in.opus").string()), std::string::npos) << batch.out;
    EXPECT_EQ(readAudio<float>(dir / "out" / "in.opus").format, SF_FORMAT_OGG | SF_FORMAT_OPUS);
    EXPECT_EQ(readAudio<short>(dir / "in.wav").samples, readAudio<short>(dir / "bare").samples);

    // An extension of another format, and a name no format has: the command line is wrong.
    const auto other = runTool({"render", dir / "in.wav", "-o", dir / "x.wav", "-t", "flac"});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("-t flac names another format than the output's extension .wav"), std::string::npos)
        << other.err;
    const auto unknown = runTool({"render", dir / "in.wav", "-o", "-", "-t", "ogx"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("-t ogx: no audio format has that name (known: aif aifc aiff au"), std::string::npos)
        << unknown.err;
    renderCleanly({"render", dir / "in.wav", "-o", dir / "same.aif", "-t", "aiff"});  // one format, two names
}

TEST_F(RealWorldTest, QualitySetsALossyCodecAndIsRefusedForOtherOutputs)
{
    sox({"-n", "-r", "48000", "-c", "2", "-b", "16", (dir / "in.wav").string(), "synth", "3", "pinknoise",
         "pinknoise", "gain", "-6"});
    for (const char* extension : {".ogg", ".opus", ".mp3"}) {
        SCOPED_TRACE(extension);
        const auto smallest = dir / (std::string("q0") + extension), best = dir / (std::string("q10") + extension);
        renderCleanly({"render", dir / "in.wav", "-o", smallest, "--quality", "0"});
        renderCleanly({"render", dir / "in.wav", "-o", best, "--quality", "10"});
        EXPECT_LT(fs::file_size(smallest) * 2, fs::file_size(best));
        EXPECT_EQ(readAudio<float>(smallest).frames(), readAudio<float>(best).frames());
    }
    renderCleanly({"render", dir / "in.wav", "-o", dir / "cbr.mp3", "--bitrate-mode", "constant", "--quality", "2"});
    renderCleanly({"render", dir / "in.wav", "-o", dir / "vbr.mp3", "--bitrate-mode", "variable", "--quality", "2"});
    EXPECT_NE(fileHash(dir / "cbr.mp3"), fileHash(dir / "vbr.mp3"));

    const auto lossless = runTool({"render", dir / "in.wav", "-o", dir / "out.flac", "--quality", "5"});
    EXPECT_EQ(lossless.status, 2);
    EXPECT_NE(lossless.err.find("--quality sets a lossy codec (Vorbis, Opus, MP3); FLAC pcm16 is written as it is"),
              std::string::npos)
        << lossless.err;
    const auto vorbis = runTool({"render", dir / "in.wav", "-o", dir / "out.ogg", "--bitrate-mode", "constant"});
    EXPECT_EQ(vorbis.status, 2);
    EXPECT_NE(vorbis.err.find("--bitrate-mode sets an MP3 output's bit rate"), std::string::npos) << vorbis.err;
    EXPECT_EQ(runTool({"render", dir / "in.wav", "-o", dir / "out.ogg", "--quality", "11"}).status, 2);
    EXPECT_FALSE(fs::exists(dir / "out.flac"));
    EXPECT_FALSE(fs::exists(dir / "out.ogg"));
}

TEST_F(RealWorldTest, WavFilesOfACodecAreWrittenInTheirCodecFromAFileAndFromAPipe)
{
    // RF64, which a WAV output of unknown length starts as, holds no codec: these stay WAV. libsndfile gives
    // a GSM 6.10 file the most frames there can be, a length not known either.
    sox({"-n", "-r", "48000", "-c", "2", (dir / "source.wav").string(), "synth", "1", "sine", "440", "gain", "-3"});
    sox({(dir / "source.wav").string(), "-e", "ima-adpcm", (dir / "ima.wav").string()});
    sox({(dir / "source.wav").string(), "-e", "ms-adpcm", (dir / "ms.wav").string()});
    sox({(dir / "source.wav").string(), "-r", "8000", "-c", "1", "-e", "gsm-full-rate", (dir / "gsm.wav").string()});
    const struct {
        const char* input;
        int format;
        bool fromAPipe;  // libsndfile opens no GSM 6.10 file from a pipe
    } cases[] = {
        {"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, true},
        {"ms.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, true},
        {"gsm.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        renderCleanly({"render", dir / c.input, "-o", dir / "file.wav", "--gain", "all=-6dB"});
        const auto filed = readAudio<short>(dir / "file.wav");
        EXPECT_EQ(filed.format, c.format);
        EXPECT_GE(filed.frames(), readAudio<short>(dir / c.input).frames());  // the codec pads its last block
        if (!c.fromAPipe) continue;
        const auto piped = runShell(std::string("cat ") + c.input + " | $HOST render - -o piped.wav --gain all=-6dB",
                                    dir.path());
        ASSERT_EQ(piped.status, 0) << piped.err;
        const auto streamed = readAudio<short>(dir / "piped.wav");
        EXPECT_EQ(streamed.format, c.format);
        EXPECT_EQ(streamed.samples, filed.samples);
    }
}

// ---- metadata -------------------------------------------------------------------------------------------------

TEST_F(RealWorldTest, StringsAndTheBroadcastChunkAreCopiedWhereTheOutputHoldsThem)
{
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "pcm_s16le", "-metadata", "title=Night Take",
            "-metadata", "artist=The Players", "-metadata", "comment=second try", "-write_bext", "1", "-metadata",
            "time_reference=1234567890", "-metadata", "description=a description", "-metadata",
            "originator=the desk", dir / "in.wav"});
    for (const char* name : {"out.wav", "out.flac"}) {
        SCOPED_TRACE(name);
        renderCleanly({"render", dir / "in.wav", "-o", dir / name, "--gain", "all=-6dB"});
        SF_INFO info{};
        SNDFILE* file = sf_open((dir / name).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        const auto text = [&](int kind) {
            const char* value = sf_get_string(file, kind);
            return std::string(value != nullptr ? value : "");
        };
        EXPECT_EQ(text(SF_STR_TITLE), "Night Take");
        EXPECT_EQ(text(SF_STR_ARTIST), "The Players");
        EXPECT_EQ(text(SF_STR_COMMENT), "second try");
        SF_BROADCAST_INFO broadcast{};
        const bool hasBroadcast = sf_command(file, SFC_GET_BROADCAST_INFO, &broadcast, sizeof broadcast) == SF_TRUE;
        if (std::string(name) == "out.wav") {
            ASSERT_TRUE(hasBroadcast);
            EXPECT_EQ(broadcast.time_reference_low, 1234567890u);
            EXPECT_EQ(broadcast.time_reference_high, 0u);
            EXPECT_EQ(std::string(broadcast.description), "a description");
            EXPECT_EQ(std::string(broadcast.originator), "the desk");
        }
        sf_close(file);
    }
}

// Every tag of a FLAC file of the flac tool, with cover art of metaflac's: all of them, repeated and custom
// ones too, into FLAC, Ogg Vorbis and Opus outputs (field names in upper case, as the formats' own tools
// write them), the picture with them; into WAV INFO every one that has a field there, with a note of the
// others; libsndfile's strings where the output has only those.
TEST_F(RealWorldTest, EveryStringOfTheInputIsCopiedWhereTheOutputHoldsIt)
{
    struct Tag {
        int kind;           // libsndfile's string, 0: none
        const char* field;  // the Vorbis comment field
        const char* text;
        const char* info;   // the WAV INFO field; null: none
    };
    const Tag tags[] = {
        {SF_STR_TITLE, "TITLE", "Night Take", "INAM"},
        {SF_STR_COPYRIGHT, "COPYRIGHT", "2024 The Players", "ICOP"},
        {SF_STR_SOFTWARE, "SOFTWARE", "desk recorder 3", "ISFT"},
        {SF_STR_ARTIST, "ARTIST", "The Players", "IART"},
        {0, "ARTIST", "Guest Singer", nullptr},  // a second value: INFO holds one
        {SF_STR_COMMENT, "COMMENT", "second try", "ICMT"},
        {SF_STR_DATE, "DATE", "2024-05-01", "ICRD"},
        {SF_STR_ALBUM, "ALBUM", "Live at the Hall", "IPRD"},
        {SF_STR_LICENSE, "LICENSE", "CC BY 4.0", nullptr},
        {SF_STR_TRACKNUMBER, "TRACKNUMBER", "7", "ITRK"},
        {SF_STR_GENRE, "GENRE", "Jazz", "IGNR"},
        {0, "ISRC", "GBAYE2400123", "ISRC"},
        {0, "ALBUMARTIST", "The Players & Friends", nullptr},
        {0, "IENG", "Mixing Désk", "IENG"},
        {0, "MOOD", "Ça va, très calme", nullptr},
        {0, "REPLAYGAIN_TRACK_GAIN", "-3.20 dB", nullptr},
    };
    sox({"-n", "-r", "48000", "-b", "16", "-c", "1", (dir / "plain.wav").string(), "synth", "0.3", "sine", "440"});
    std::vector<std::string> arguments = {"-s", "-f", "-o", dir / "in.flac"};
    for (const Tag& tag : tags) arguments.insert(arguments.end(), {"-T", std::string(tag.field) + '=' + tag.text});
    arguments.push_back(dir / "plain.wav");
    runProgram("flac", arguments);
    ffmpeg({"-f", "lavfi", "-i", "color=red:s=8x8", "-frames:v", "1", dir / "cover.png"});
    runProgram("metaflac", {"--import-picture-from=3||front cover||" + (dir / "cover.png").string(), dir / "in.flac"});

    // In each field's order; a repeated field's values in theirs.
    const auto byField = [](std::vector<std::string> comments) {
        std::stable_sort(comments.begin(), comments.end(), [](const std::string& a, const std::string& b) {
            return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
        });
        return comments;
    };
    // Every field as it was, but the software that wrote the file: this tool.
    const std::string tool = "vorlanix-host " VORLANIX_VERSION;
    const auto isSoftware = [](const Tag& tag) { return std::string(tag.field) == "SOFTWARE"; };
    std::vector<std::string> expected;
    for (const Tag& tag : tags) {
        expected.push_back(isSoftware(tag) ? "ENCODER=" + tool : std::string(tag.field) + '=' + tag.text);
    }
    for (const char* name : {"out.flac", "out.ogg", "out.opus"}) {
        SCOPED_TRACE(name);
        renderCleanly({"render", dir / "in.flac", "-o", dir / name, "--gain", "all=-6dB"});
        EXPECT_EQ(byField(vorbisComments(dir / name)), byField(expected));
        ffmpeg({"-i", dir / name, "-an", "-c:v", "copy", dir / "picture.png"});
        EXPECT_EQ(fileBytes(dir / "picture.png"), fileBytes(dir / "cover.png"));
    }

    const auto wav = runTool({"render", dir / "in.flac", "-o", dir / "out.wav", "--gain", "all=-6dB"});
    ASSERT_EQ(wav.status, 0) << wav.err;
    const std::string input = (dir / "in.flac").string();
    EXPECT_EQ(wav.errLines(), (std::vector<std::string>{
                                  "warning: " + input + ": WAV INFO has no field for ALBUMARTIST, LICENSE, MOOD, "
                                                        "REPLAYGAIN_TRACK_GAIN: left out",
                                  "warning: " + input + ": WAV holds one value of each tag: the further values of "
                                                        "ARTIST are left out",
                                  "warning: " + input + ": WAV holds no cover art here: a picture left out",
                              }));
    std::vector<std::pair<std::string, std::string>> inInfo;
    for (const Tag& tag : tags) {
        if (tag.info == nullptr) continue;
        // Latin-1, as WAV INFO is read, where every character has a place there.
        std::string latin1;
        for (std::size_t i = 0; tag.text[i] != '\0'; ++i) {
            const auto byte = static_cast<unsigned char>(tag.text[i]);
            if (byte == 0xC3) latin1 += static_cast<char>(0xC0 | (static_cast<unsigned char>(tag.text[++i]) & 0x3F));
            else latin1 += tag.text[i];
        }
        inInfo.emplace_back(tag.info, isSoftware(tag) ? tool : latin1);
    }
    auto written = infoFields(dir / "out.wav");
    std::sort(written.begin(), written.end());
    std::sort(inInfo.begin(), inInfo.end());
    EXPECT_EQ(written, inInfo);

    // AIFF gets libsndfile's strings, and the note of the rest.
    const auto aiff = runTool({"render", dir / "in.flac", "-o", dir / "out.aiff"});
    ASSERT_EQ(aiff.status, 0) << aiff.err;
    ASSERT_FALSE(aiff.errLines().empty());
    EXPECT_EQ(aiff.errLines().front(), "warning: " + input + ": AIFF output gets only libsndfile's ten strings (title, "
                                                             "artist, ...), none for ALBUMARTIST, IENG, ISRC, MOOD, "
                                                             "REPLAYGAIN_TRACK_GAIN: left out");
    SF_INFO info{};
    SNDFILE* file = sf_open((dir / "out.aiff").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    const char* title = sf_get_string(file, SF_STR_TITLE);
    EXPECT_STREQ(title, "Night Take");
    sf_close(file);
}

// A WAV file's INFO list, in Latin-1 as most are, with the fields that libsndfile's strings do not have:
// every field into a WAV output as it was, and into FLAC as UTF-8 under the Vorbis names of the same meaning
// (its own name where there is none).
TEST_F(RealWorldTest, EveryInfoFieldOfAWavFileSurvivesInItsTextAndIntoFlac)
{
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"INAM", "Caf\xE9 Session"}, {"IART", "Ensemble"}, {"ISRC", "Studio B tapes"}, {"IENG", "J. M\xFCller"},
        {"ITCH", "Tech Name"},       {"IKEY", "live; caf\xE9"}, {"ISBJ", "Rehearsal"}, {"IPRT", "2"},
        {"ICMT", "no edits"},        {"ISMP", "00:00:01:00"},
    };
    std::vector<std::uint8_t> list = {'I', 'N', 'F', 'O'};
    for (const auto& [id, text] : fields) {
        list.insert(list.end(), id.begin(), id.end());
        const std::size_t size = text.size() + 1;
        list.resize(list.size() + 4);
        putLittleEndian32(list, list.size() - 4, static_cast<std::uint32_t>(size));
        list.insert(list.end(), text.begin(), text.end());
        list.push_back(0);
        if (size % 2 == 1) list.push_back(0);
    }
    sox({"-n", "-r", "44100", "-b", "16", "-c", "1", (dir / "plain.wav").string(), "synth", "0.2", "sine", "440"});
    auto chunks = riffChunks(fileBytes(dir / "plain.wav"));
    chunks.insert(chunks.end() - 1, RiffChunk{"LIST", list});
    writeBytes(dir / "in.wav", riffFile(chunks));

    renderCleanly({"render", dir / "in.wav", "-o", dir / "out.wav", "--gain", "all=-6dB"});
    auto written = infoFields(dir / "out.wav");
    auto expected = fields;
    const std::string tool = "vorlanix-host " VORLANIX_VERSION;
    expected.emplace_back("ISFT", tool);  // the software that wrote the output
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);

    renderCleanly({"render", dir / "in.wav", "-o", dir / "out.flac"});
    std::vector<std::string> comments = vorbisComments(dir / "out.flac");
    std::sort(comments.begin(), comments.end());
    EXPECT_EQ(comments, (std::vector<std::string>{"ARTIST=Ensemble", "COMMENT=no edits", "ENCODER=" + tool,
                                                  "IENG=J. M\xC3\xBCller",
                                                  "IKEY=live; caf\xC3\xA9", "IPRT=2", "ISBJ=Rehearsal",
                                                  "ISMP=00:00:01:00", "ISRC=Studio B tapes", "ITCH=Tech Name",
                                                  "TITLE=Caf\xC3\xA9 Session"}));
}

TEST_F(RealWorldTest, TheChannelLayoutOfAnExtensibleFileSurvivesUnlessRepetitionsChangeTheChannels)
{
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.3", "-ac", "6", "-channel_layout", "5.1", "-c:a", "pcm_s16le",
            dir / "in.wav"});
    ASSERT_EQ(channelMask(dir / "in.wav"), 0x3Fu);
    renderCleanly({"render", dir / "in.wav", "-o", dir / "out.wav", "--gain", "all=-6dB"});
    EXPECT_EQ(channelMask(dir / "out.wav"), 0x3Fu);

    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "twice.wav", "--repeat", "2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "warning: " + (dir / "in.wav").string() +
                              ": the input's channel layout is not copied: with repetitions the outputs are no "
                              "longer its channels\n");
    EXPECT_EQ(channelMask(dir / "twice.wav"), 0u);
    EXPECT_EQ(readAudio<short>(dir / "twice.wav").channels, 12);
}

// Each repetition of a channel is that channel as a render without repetitions writes it, in blocks of the
// default length and of shorter ones, whatever way the effect fans a block out: a 5.1 file of ffmpeg
// (24-bit, extensible) read from the disk, and six channels of sox (16-bit, extensible) through a pipe.
TEST_F(RealWorldTest, EveryRepetitionIsItsChannelAsRenderedOnceInBlocksOfEveryLength)
{
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=1.3:c=pink", "-ac", "6", "-channel_layout", "5.1", "-c:a",
            "pcm_s24le", dir / "ffmpeg.wav"});
    sox({"-n", "-r", "44100", "-b", "16", "-c", "6", (dir / "sox.wav").string(), "synth", "1.7", "pinknoise", "sine",
         "300", "whitenoise", "gain", "-2"});
    // The command line up to the input's name, and the name.
    const std::vector<std::pair<std::string, std::string>> sources = {{"", "ffmpeg.wav"}, {"cat sox.wav | ", "-"}};
    for (const auto& [feeding, source] : sources) {
        const auto render = [&](const std::string& output, const std::string& more) {
            const auto result = runShell(feeding + "$HOST render " + source + " -o " + output +
                                             " --gain all=+4.5dB " + more,
                                         dir.path());
            EXPECT_EQ(result.status, 0) << source << ": " << result.err;
        };
        render("once.wav", "");
        const auto once = readAudio<int>(dir / "once.wav");
        ASSERT_EQ(once.channels, 6) << source;
        for (const char* block : {"512", "300", "100"}) {
            render("thrice.wav", std::string("--repeat 3 --block ") + block);
            const auto thrice = readAudio<int>(dir / "thrice.wav");
            ASSERT_EQ(thrice.channels, 18) << source << ", blocks of " << block;
            ASSERT_EQ(thrice.frames(), once.frames()) << source << ", blocks of " << block;
            for (std::int64_t j = 0; j < once.frames(); ++j) {
                for (int k = 0; k < thrice.channels; ++k) {
                    ASSERT_EQ(thrice.at(j, k), once.at(j, k % once.channels))
                        << source << ", blocks of " << block << ": frame " << j << ", output " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorlanix::cli
