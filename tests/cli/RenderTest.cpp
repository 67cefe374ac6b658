// Renders through the built tool whose output samples are compared exactly with the products the effect
// forms: every pin encoding, the integer encodings' truncation and wrap-around, repetitions and their
// channel order, coupling, bypass and mute, several files at once.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

const double kMinus6dB = 0x1.009b9cf334252p-1;  // 10^(-6/20), correctly rounded

// What the effect writes for an integer pin: truncation toward zero, -2147483648 outside the 32-bit
// range, then the low bits of the pin's width.
std::int64_t integerOutput(double value, int width)
{
    std::int32_t whole = INT32_MIN;
    if (value > -2147483649.0 && value < 2147483648.0) whole = static_cast<std::int32_t>(std::trunc(value));
    switch (width) {
    case 2: return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole)));
    case 1: return static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint32_t>(whole)));
    default: return whole;
    }
}

std::vector<double> randomReals(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-0.9, 0.9);
    std::vector<double> values(count);
    for (auto& value : values) value = uniform(random);
    return values;
}

class RenderTest : public ::testing::Test {
protected:
    ScratchDirectory dir;
};

// ---- real-valued pins -----------------------------------------------------------------------------------

struct RealCase {
    const char* pins;
    int subtype;
};

class RealPinsTest : public RenderTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealPinsTest, OutputsAreTheGainTimesTheInputIncludingTheShortLastBlock)
{
    const auto [pins, subtype] = GetParam();
    constexpr int kChannels = 3;
    constexpr int kFrames = 1050;  // 10 blocks of 100 and a last block of 50
    const auto input = dir / "in.wav";
    const std::vector<double> samples = randomReals(kChannels * kFrames, 7);
    writeAudio(input, SF_FORMAT_WAV | subtype, kChannels, samples);
    const auto in = readAudio<double>(input);

    const auto result = runTool({"render", input, "-o", dir / "out.wav", "--pins", pins, "--block", "100",
                                 "--gain", "0=-6dB", "--gain", "1=0.5", "--gain", "2=-1"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");  // no progress bar: standard error is not a terminal

    const auto out = readAudio<double>(dir / "out.wav");
    ASSERT_EQ(out.channels, kChannels);
    ASSERT_EQ(out.frames(), kFrames);
    // The input's sample format by default, in the extensible format chunk: more than two channels.
    EXPECT_EQ(out.format, SF_FORMAT_WAVEX | subtype);
    const double gains[kChannels] = {kMinus6dB, 0.5, -1.0};
    for (std::int64_t j = 0; j < kFrames; ++j) {
        for (int c = 0; c < kChannels; ++c) {
            double expected = gains[c] * in.at(j, c);
            if (subtype == SF_FORMAT_FLOAT) expected = static_cast<float>(expected);
            ASSERT_EQ(out.at(j, c), expected) << "frame " << j << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, RealPinsTest,
                         ::testing::Values(RealCase{"native", SF_FORMAT_DOUBLE}, RealCase{"float64", SF_FORMAT_DOUBLE},
                                           RealCase{"float32", SF_FORMAT_FLOAT}),
                         [](const auto& test) { return std::string(test.param.pins); });

// ---- integer pins -----------------------------------------------------------------------------------------

struct IntegerCase {
    const char* pins;
    int width;    // bytes of a pin sample
    int subtype;  // a file format that holds exactly that width
};

// Samples in the pin's own range, with the ones whose products wrap or truncate.
std::vector<std::int64_t> integerSamples(int width, std::size_t count)
{
    const std::int64_t top = (std::int64_t{1} << (8 * width - 1)) - 1;
    std::vector<std::int64_t> values = {0, 1, -1, 7, -7, top, -top - 1, top / 2 + 1, -(top / 2) - 1, top * 5 / 8,
                                        -(top * 5 / 8)};
    std::mt19937 random(11);
    std::uniform_int_distribution<std::int64_t> uniform(-top - 1, top);
    while (values.size() < count) values.push_back(uniform(random));
    return values;
}

class IntegerPinsTest : public RenderTest, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerPinsTest, SamplesEnterUnscaledAndLeaveTruncatedAndWrapped)
{
    const auto [pins, width, subtype] = GetParam();
    constexpr int kChannels = 3;
    constexpr std::size_t kFrames = 700;
    const auto input = dir / "in.wav";
    std::vector<std::int64_t> pinSamples;
    for (const auto value : integerSamples(width, kFrames)) {
        for (int c = 0; c < kChannels; ++c) pinSamples.push_back(value);
    }
    // Into the file through libsndfile's transport of that width (8-bit values as the top of 16 bits).
    if (width == 4) {
        writeAudio(input, SF_FORMAT_WAV | subtype, kChannels, std::vector<int>(pinSamples.begin(), pinSamples.end()));
    } else {
        std::vector<short> shorts;
        for (const auto value : pinSamples) shorts.push_back(static_cast<short>(width == 1 ? value * 256 : value));
        writeAudio(input, SF_FORMAT_WAV | subtype, kChannels, shorts);
    }

    const auto result = runTool({"render", input, "-o", dir / "out.wav", "--pins", pins, "--block", "64", "--gain",
                                 "0=2", "--gain", "1=-6dB", "--gain", "2=-1.5"});
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<std::int64_t> outSamples;
    if (width == 4) {
        const auto out = readAudio<int>(dir / "out.wav");
        ASSERT_EQ(out.channels, kChannels);
        outSamples.assign(out.samples.begin(), out.samples.end());
    } else {
        const auto out = readAudio<short>(dir / "out.wav");
        ASSERT_EQ(out.channels, kChannels);
        for (const short value : out.samples) outSamples.push_back(width == 1 ? value / 256 : value);
    }
    ASSERT_EQ(outSamples.size(), pinSamples.size());
    const double gains[kChannels] = {2.0, kMinus6dB, -1.5};
    int wrapped = 0;
    for (std::size_t i = 0; i < pinSamples.size(); ++i) {
        const double product = gains[i % kChannels] * static_cast<double>(pinSamples[i]);
        const std::int64_t expected = integerOutput(product, width);
        if (expected != static_cast<std::int64_t>(std::trunc(product))) ++wrapped;
        ASSERT_EQ(outSamples[i], expected) << "sample " << i / kChannels << " channel " << i % kChannels << " in "
                                           << pinSamples[i];
    }
    EXPECT_GT(wrapped, 0);  // the case exercises the wrap-around
}

INSTANTIATE_TEST_SUITE_P(Encodings, IntegerPinsTest,
                         ::testing::Values(IntegerCase{"int32", 4, SF_FORMAT_PCM_32},
                                           IntegerCase{"int16", 2, SF_FORMAT_PCM_16},
                                           IntegerCase{"int8", 1, SF_FORMAT_PCM_U8}),
                         [](const auto& test) { return std::string(test.param.pins); });

// ---- channel layouts of 16-bit and float files ---------------------------------------------------------

// The tool reads and writes 16-bit and float files itself, splitting the frames into channels and
// interleaving the outputs with loops of their own for some channel counts: every count must give what
// libsndfile's own conversions give, over several chunks, short blocks and a frame count that fills no
// vector.
struct LayoutCase {
    int channels;
    int repetitions;
    int subtype;
    const char* pins;
};

class LayoutTest : public RenderTest, public ::testing::WithParamInterface<LayoutCase> {};

// A real as a 16-bit sample: the nearest integer, ties to even, clipped at full scale.
template <class T>
short nearest16(T value)
{
    const double scaled = std::nearbyint(static_cast<double>(value) * 32768.0);
    return static_cast<short>(std::clamp(scaled, -32768.0, 32767.0));
}

TEST_P(LayoutTest, OutputsAreTheGainedSamplesRoundedToNearestOrAsFloats)
{
    const auto [channels, repetitions, subtype, pins] = GetParam();
    // Blocks of 100 and a short last one; the wider layouts take several chunks (of about half a megabyte).
    constexpr std::int64_t kFrames = 40009;
    const int outputs = channels * repetitions;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | subtype, channels,
               randomReals(static_cast<std::size_t>(channels * kFrames), static_cast<unsigned>(channels)));
    const auto in = readAudio<double>(dir / "in.wav");
    std::vector<double> gains(static_cast<std::size_t>(channels));
    std::vector<std::string> arguments = {"render", dir / "in.wav", "-o", dir / "out.wav", "--pins", pins,
                                          "--block", "100", "--repeat", std::to_string(repetitions)};
    for (int c = 0; c < channels; ++c) {
        gains[static_cast<std::size_t>(c)] = 1.5 - 0.25 * c;  // some products clip in a 16-bit file
        arguments.insert(arguments.end(), {"--gain", std::to_string(c) + "=" + std::to_string(1.5 - 0.25 * c)});
    }
    const auto result = runTool(arguments);
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<double> products(static_cast<std::size_t>(outputs * kFrames));
    std::vector<float> floatProducts(products.size());
    for (std::int64_t j = 0; j < kFrames; ++j) {
        for (int k = 0; k < outputs; ++k) {
            const int c = k % channels;
            const std::size_t at = static_cast<std::size_t>(j * outputs + k);
            const double gain = gains[static_cast<std::size_t>(c)];
            products[at] = gain * in.at(j, c);
            // Float pins carry the input as a float and the product back as one.
            floatProducts[at] = static_cast<float>(gain * static_cast<double>(static_cast<float>(in.at(j, c))));
        }
    }
    const bool floatPins = std::string(pins) == "float32";
    if (subtype == SF_FORMAT_PCM_16) {
        const auto got = readAudio<short>(dir / "out.wav");
        ASSERT_EQ(got.channels, outputs);
        ASSERT_EQ(got.frames(), kFrames);
        for (std::size_t i = 0; i < products.size(); ++i) {
            const short want = floatPins ? nearest16(floatProducts[i]) : nearest16(products[i]);
            ASSERT_EQ(got.samples[i], want) << "frame " << i / outputs << " output " << i % outputs;
        }
    } else {
        const auto got = readAudio<float>(dir / "out.wav");
        ASSERT_EQ(got.channels, outputs);
        ASSERT_EQ(got.frames(), kFrames);
        for (std::size_t i = 0; i < products.size(); ++i) {
            const float want = floatPins ? floatProducts[i] : static_cast<float>(products[i]);
            ASSERT_EQ(got.samples[i], want) << "frame " << i / outputs << " output " << i % outputs;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(LayoutCase{1, 1, SF_FORMAT_PCM_16, "native"}, LayoutCase{1, 2, SF_FORMAT_PCM_16, "native"},
                      LayoutCase{2, 1, SF_FORMAT_PCM_16, "native"}, LayoutCase{2, 4, SF_FORMAT_PCM_16, "native"},
                      LayoutCase{5, 1, SF_FORMAT_PCM_16, "native"}, LayoutCase{8, 1, SF_FORMAT_PCM_16, "native"},
                      LayoutCase{8, 2, SF_FORMAT_PCM_16, "native"}, LayoutCase{2, 1, SF_FORMAT_PCM_16, "float32"},
                      LayoutCase{8, 1, SF_FORMAT_PCM_16, "float32"}, LayoutCase{1, 1, SF_FORMAT_FLOAT, "native"},
                      LayoutCase{2, 1, SF_FORMAT_FLOAT, "native"}, LayoutCase{6, 1, SF_FORMAT_FLOAT, "native"},
                      LayoutCase{8, 1, SF_FORMAT_FLOAT, "native"}, LayoutCase{8, 2, SF_FORMAT_FLOAT, "native"},
                      LayoutCase{2, 1, SF_FORMAT_FLOAT, "float32"}, LayoutCase{8, 1, SF_FORMAT_FLOAT, "float32"}),
    [](const auto& test) {
        const auto& layout = test.param;
        return std::to_string(layout.channels) + "x" + std::to_string(layout.repetitions) +
               (layout.subtype == SF_FORMAT_PCM_16 ? "_pcm16_" : "_float_") + layout.pins;
    });

TEST_F(RenderTest, KnownWrapAroundsOfTheEffectReachTheFile)
{
    // 20000 x 2 wraps to the negative 16-bit range; 100 x 2 stored in 8 bits is -56; -7 x 0.5 is -3.
    writeAudio(dir / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>{20000, -7});
    ASSERT_EQ(runTool({"render", dir / "a.wav", "-o", dir / "a2.wav", "--pins", "int16", "--gain", "0=2"}).status, 0);
    EXPECT_EQ(readAudio<short>(dir / "a2.wav").samples, (std::vector<short>{-25536, -14}));
    ASSERT_EQ(runTool({"render", dir / "a.wav", "-o", dir / "a3.wav", "--pins", "int16", "--gain", "0=0.5"}).status, 0);
    EXPECT_EQ(readAudio<short>(dir / "a3.wav").samples, (std::vector<short>{10000, -3}));

    writeAudio(dir / "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, std::vector<short>{100 * 256});
    ASSERT_EQ(runTool({"render", dir / "b.wav", "-o", dir / "b2.wav", "--pins", "int8", "--gain", "0=2"}).status, 0);
    EXPECT_EQ(readAudio<short>(dir / "b2.wav").samples, (std::vector<short>{-56 * 256}));
}

TEST_F(RenderTest, NativePinsClipAtFullScaleInAnIntegerFileInsteadOfWrapping)
{
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>{20000, -20000, 1000});
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--gain", "all=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, (std::vector<short>{32767, -32768, 2000}));
}

// ---- layout and modes ---------------------------------------------------------------------------------------

TEST_F(RenderTest, RepetitionsFollowOutputPinOrder)
{
    constexpr int kFrames = 300;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, randomReals(2 * kFrames, 3));
    const auto in = readAudio<double>(dir / "in.wav");
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--repeat", "3", "--gain", "0=0.5",
                                 "--gain", "1=-2"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto out = readAudio<double>(dir / "out.wav");
    ASSERT_EQ(out.channels, 6);  // output k = repetition k / 2 of channel k % 2
    const double gains[2] = {0.5, -2.0};
    for (std::int64_t j = 0; j < kFrames; ++j) {
        for (int k = 0; k < 6; ++k) ASSERT_EQ(out.at(j, k), gains[k % 2] * in.at(j, k % 2)) << j << ' ' << k;
    }
    for (const char* name : {"Gain[0]", "Gain[1]", "Gain[0] (1)", "Gain[1] (1)", "Gain[0] (2)", "Gain[1] (2)"}) {
        EXPECT_NE(result.out.find(std::string("  ") + name + " "), std::string::npos) << name << '\n' << result.out;
    }
}

TEST_F(RenderTest, ARepetitionCountTheEffectClampsIsAWarningAndRendersClamped)
{
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>{100, 200, 300, 400});
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--repeat", "40"});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_EQ(result.errLines()[0].rfind("warning: ", 0), 0u);
    EXPECT_NE(result.err.find("--repeat 40 is clamped by the effect to 32"), std::string::npos) << result.err;
    const auto out = readAudio<short>(dir / "out.wav");
    ASSERT_EQ(out.channels, 64);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(out.at(1, k), k % 2 == 0 ? 300 : 400);
}

struct ModeCase {
    const char* name;
    std::vector<std::string> options;
    const char* pins;
    double factor[3];  // what each channel's output is, times its input
    bool warns;
};

class ModeTest : public RenderTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, GainsCoupleBypassAndMuteAsTheEffectDoes)
{
    const ModeCase& mode = GetParam();
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3,
               std::vector<short>{1000, -2000, 3000, 4000, 5000, -6000, -1, 2, 3});
    const auto in = readAudio<short>(dir / "in.wav");
    std::vector<std::string> arguments = {"render", dir / "in.wav", "-o", dir / "out.wav", "--pins", mode.pins,
                                          "--gain", "0=0.5", "--gain", "1=-1", "--gain", "2=2"};
    arguments.insert(arguments.end(), mode.options.begin(), mode.options.end());
    const auto result = runTool(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(!result.err.empty(), mode.warns) << result.err;
    const auto out = readAudio<short>(dir / "out.wav");
    ASSERT_EQ(out.channels, 3);
    for (std::int64_t j = 0; j < in.frames(); ++j) {
        for (int c = 0; c < 3; ++c) {
            const double expected = std::trunc(mode.factor[c] * in.at(j, c));
            EXPECT_EQ(out.at(j, c), static_cast<short>(expected)) << mode.name << " frame " << j << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{"gains", {}, "int16", {0.5, -1.0, 2.0}, false},
                      ModeCase{"coupledToChannel1", {"--couple", "1"}, "int16", {-1.0, -1.0, -1.0}, false},
                      ModeCase{"coupledToChannel2", {"--couple", "2"}, "int16", {2.0, 2.0, 2.0}, false},
                      ModeCase{"bypass", {"--bypass"}, "int16", {1.0, 1.0, 1.0}, false},
                      ModeCase{"muteNative", {"--mute"}, "native", {0.0, 0.0, 0.0}, false},
                      // The effect's mute silences native pins only; the tool says so.
                      ModeCase{"muteInt16", {"--mute"}, "int16", {0.5, -1.0, 2.0}, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RenderTest, OutputSampleFormatIsTheInputsUnlessChosen)
{
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, std::vector<int>{1 << 20, -(1 << 24)});
    ASSERT_EQ(runTool({"render", dir / "in.wav", "-o", dir / "same.wav"}).status, 0);
    // Samples of more than 16 bits: the extensible format chunk, as SoX and FFmpeg write it.
    EXPECT_EQ(readAudio<int>(dir / "same.wav").format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);
    EXPECT_EQ(readAudio<int>(dir / "same.wav").samples, readAudio<int>(dir / "in.wav").samples);
    // One channel of floats: the plain format chunk of floats, with its cbSize, as SoX writes it.
    ASSERT_EQ(runTool({"render", dir / "in.wav", "-o", dir / "real.wav", "--subtype", "float"}).status, 0);
    EXPECT_EQ(readAudio<float>(dir / "real.wav").format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(runTool({"render", dir / "in.wav", "-o", dir / "out.flac"}).status, 0);
    EXPECT_EQ(readAudio<int>(dir / "out.flac").format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
}

TEST_F(RenderTest, SeveralFilesAtOnceEachThroughItsOwnEffect)
{
    fs::create_directory(dir / "out");
    const int channelCounts[] = {1, 2, 5, 3};
    std::vector<std::string> arguments = {"render"};
    for (int i = 0; i < 4; ++i) {
        const auto name = dir / ("in" + std::to_string(i) + ".wav");
        writeAudio(name, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, channelCounts[i],
                   randomReals(static_cast<std::size_t>(channelCounts[i]) * 5000, 20 + i));
        arguments.push_back(name);
    }
    for (const char* option : {"-d", "", "--jobs", "3", "--gain", "all=-6dB", "--block", "256"}) {
        arguments.emplace_back(*option == '\0' ? (dir / "out").string() : option);
    }
    const auto result = runTool(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wav";
        const auto in = readAudio<double>(dir / name);
        const auto out = readAudio<double>(dir / "out" / name);
        ASSERT_EQ(out.channels, in.channels);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (std::size_t s = 0; s < in.samples.size(); ++s) ASSERT_EQ(out.samples[s], kMinus6dB * in.samples[s]);
        EXPECT_NE(result.out.find(name + " -> "), std::string::npos);  // one report per file
    }
}

TEST_F(RenderTest, ReportShowsPeakAndRmsBeforeAndAfterPerOutput)
{
    std::vector<double> samples;
    for (int j = 0; j < 1000; ++j) samples.insert(samples.end(), {0.5, j % 2 == 0 ? 0.25 : -0.25, 0.0});
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 3, samples);
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--gain", "0=0.5", "--gain", "1=-6dB"});
    ASSERT_EQ(result.status, 0) << result.err;
    // 0.5 is -6.0 dBFS peak and RMS; halved, -12.0. 0.25 is -12.0; -6 dB later, -18.0. Silence is -inf.
    EXPECT_NE(result.out.find("Gain[0]      0    -6.0 -> -12.0     -6.0 -> -12.0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Gain[1]      1   -12.0 -> -18.0    -12.0 -> -18.0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Gain[2]      2    -inf -> -inf      -inf -> -inf"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[##################  ] [################    ]"), std::string::npos) << result.out;
}

int processorsOfTheTest()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// A render's report with the output's name, which its first line shows, replaced by OUT.
std::string reportFor(std::string report, const std::string& output)
{
    return report.replace(report.find(output), output.size(), "OUT");
}

class ProcessorCountTest : public RenderTest, public ::testing::WithParamInterface<int> {};

// On one processor the stages take turns on one thread; on three or more each runs on its own, and the
// reading stage may take the input's levels. Several chunks of half a megabyte, each channel at its own
// level and one spike in the last, short chunk: the file and every figure of the report are the same.
TEST_P(ProcessorCountTest, OneProcessorAndSeveralWriteTheSameBytesAndReportTheSameLevels)
{
    if (processorsOfTheTest() < 3) GTEST_SKIP() << "fewer than three processors to run the stages on";
    constexpr int kChannels = 3;
    constexpr std::int64_t kFrames = 300'001;
    std::vector<double> samples;
    for (std::int64_t j = 0; j < kFrames; ++j) {
        for (int c = 0; c < kChannels; ++c) {
            const double level = std::ldexp(1.0, -(c + 1));  // -6, -12, -18 dBFS
            samples.push_back(j % 2 == 0 ? level : -level);
        }
    }
    samples[static_cast<std::size_t>((kFrames - 10) * kChannels + 1)] = 0.75;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | GetParam(), kChannels, samples);
    const std::vector<std::string> common = {"--gain", "all=-6dB", "--block", "500"};
    auto several = common;
    several.insert(several.begin(), {"render", dir / "in.wav", "-o", dir / "several.wav"});
    auto one = common;
    one.insert(one.begin(), {"render", dir / "in.wav", "-o", dir / "one.wav"});

    const auto onSeveral = runTool(several);
    ASSERT_EQ(onSeveral.status, 0) << onSeveral.err;
    RunResult onOne;
    {
        const OneProcessor limit;
        onOne = runTool(one);
    }
    ASSERT_EQ(onOne.status, 0) << onOne.err;

    // A float file's PEAK chunk holds the time it was written.
    EXPECT_EQ(bytesWithoutPeakTimeStamp(dir / "one.wav"), bytesWithoutPeakTimeStamp(dir / "several.wav"));
    EXPECT_EQ(reportFor(onOne.out, "one.wav"), reportFor(onSeveral.out, "several.wav"));
    // -2.5 dBFS: the spike near the end of channel 1.
    EXPECT_NE(onSeveral.out.find("Gain[1]      1    -2.5 -> -8.5     -12.0 -> -18.0"), std::string::npos)
        << onSeveral.out;
}

INSTANTIATE_TEST_SUITE_P(Subtypes, ProcessorCountTest,
                         ::testing::Values(SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT),
                         [](const ::testing::TestParamInfo<int>& subtype) {
                             switch (subtype.param) {
                             case SF_FORMAT_PCM_16: return std::string("Pcm16");
                             case SF_FORMAT_PCM_24: return std::string("Pcm24");
                             case SF_FORMAT_PCM_32: return std::string("Pcm32");
                             default: return std::string("Float");
                             }
                         });

// On one processor the render splits and interleaves each block itself; on several the reading stage
// splits each chunk and the writing stage interleaves it. Shapes that take each of those loops' ways (the
// vector ones of 2 and 8 channels, the plain one, more outputs than channels, a block that does not divide
// the chunk, a short last block), each sample type that is read and written as it is, a codec that takes
// the samples block by block, and loudness taps on both sides or on the outputs alone, which keep their
// side split in the chunks: the same file and report either way.
struct ShapeCase {
    const char* name;
    int channels;
    int format;           // the input's
    const char* output;   // the output's extension
    std::vector<std::string> options;
};

void PrintTo(const ShapeCase& shape, std::ostream* out) { *out << shape.name; }

class ProcessorShapeTest : public RenderTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ProcessorShapeTest, OneProcessorAndSeveralWriteTheSameBytesAndReportTheSameLevels)
{
    if (processorsOfTheTest() < 3) GTEST_SKIP() << "fewer than three processors to run the stages on";
    const ShapeCase& shape = GetParam();
    constexpr std::int64_t kFrames = 150'001;
    const auto count = static_cast<std::size_t>(kFrames) * static_cast<std::size_t>(shape.channels);
    std::vector<double> samples = randomReals(count, 38);
    // Each channel at a level of its own; channel 0 loud enough to clip at +6 dB.
    for (std::size_t i = 0; i < count; ++i) samples[i] *= std::ldexp(1.0, -static_cast<int>(i % shape.channels));
    writeAudio(dir / "in.wav", shape.format, shape.channels, samples);
    const auto render = [&](const std::string& output) {
        std::vector<std::string> arguments = {"render", dir / "in.wav", "-o", dir / output, "--gain", "all=6dB"};
        arguments.insert(arguments.end(), shape.options.begin(), shape.options.end());
        return runTool(arguments);
    };
    const std::string several = std::string("several.") + shape.output, one = std::string("one.") + shape.output;
    const auto onSeveral = render(several);
    ASSERT_EQ(onSeveral.status, 0) << onSeveral.err;
    RunResult onOne;
    {
        const OneProcessor limit;
        onOne = render(one);
    }
    ASSERT_EQ(onOne.status, 0) << onOne.err;
    EXPECT_EQ(bytesWithoutPeakTimeStamp(dir / one), bytesWithoutPeakTimeStamp(dir / several));
    EXPECT_EQ(reportFor(onOne.out, one), reportFor(onSeveral.out, several));
    // The warnings too (clipped samples), each output's name in them replaced by OUT.
    const auto named = [](std::string text, const std::string& output) {
        for (auto at = text.find(output); at != std::string::npos; at = text.find(output, at)) {
            text.replace(at, output.size(), "OUT");
        }
        return text;
    };
    EXPECT_EQ(named(onOne.err, one), named(onSeveral.err, several));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProcessorShapeTest,
    ::testing::Values(
        ShapeCase{"EightChannelsPcm16BlocksOf300", 8, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", {"--block", "300"}},
        ShapeCase{"EightChannelsPcm16Int16Pins", 8, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", {"--pins", "int16"}},
        ShapeCase{"TwoChannelsFloatThreeRepetitions", 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav", {"--repeat", "3"}},
        ShapeCase{"EightChannelsFloatBlocksOf1000", 8, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav", {"--block", "1000"}},
        ShapeCase{"OneChannelPcm24Int32Pins", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav", {"--pins", "int32"}},
        ShapeCase{"FiveChannelsPcm32BlocksOf7", 5, SF_FORMAT_WAV | SF_FORMAT_PCM_32, "wav", {"--block", "7"}},
        ShapeCase{"SixChannelsDoubleFloat64Pins", 6, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, "wav", {"--pins", "float64"}},
        ShapeCase{"TwoChannelsPcm16IntoFlac", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "flac", {"--repeat", "2"}},
        ShapeCase{"EightChannelsPcm16WithLoudness", 8, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav", {"--loudness"}},
        // Measured beforehand: a tap on the outputs only.
        ShapeCase{"TwoChannelsPcm24Normalized", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav", {"--normalize", "lufs=-23"}}),
    [](const ::testing::TestParamInfo<ShapeCase>& shape) { return std::string(shape.param.name); });

// A file sox wrote (16-bit WAVE_FORMAT_EXTENSIBLE, six channels) arriving through a pipe, fanned out to
// twelve outputs: the same bytes and report on one processor as on several.
TEST_F(RenderTest, APipedFileOfSoxRendersAlikeOnOneProcessorAndOnSeveral)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    if (processorsOfTheTest() < 3) GTEST_SKIP() << "fewer than three processors to run the stages on";
    runProgram("sox", {"-n", "-r", "44100", "-b", "16", "-c", "6", (dir / "in.wav").string(), "synth", "5.3",
                       "pinknoise", "sine", "300", "whitenoise", "gain", "-4"});
    const auto render = [&](const std::string& output) {
        return runShell("cat in.wav | $HOST render - -o " + output + " --gain all=-3dB --repeat 2", dir.path());
    };
    const auto onSeveral = render("several.wav");
    ASSERT_EQ(onSeveral.status, 0) << onSeveral.err;
    RunResult onOne;
    {
        const OneProcessor limit;
        onOne = render("one.wav");
    }
    ASSERT_EQ(onOne.status, 0) << onOne.err;
    EXPECT_EQ(fileBytes(dir / "one.wav"), fileBytes(dir / "several.wav"));
    EXPECT_EQ(reportFor(onOne.out, "one.wav"), reportFor(onSeveral.out, "several.wav"));
}

TEST_F(RenderTest, AProgressBarShowsOnATerminalOnceTheWorkHasTakenItsDelay)
{
    // The bar waits for about a second of work; the setting shortens that wait. The bar is redrawn every
    // tenth of a second, so the render still runs for a few tenths (one-sample blocks).
    writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(8'000'000, 100));
    ::setenv("VORLANIX_PROGRESS_AFTER_MS", "0", 1);
    const auto result = runToolOnTerminal({"render", dir / "long.wav", "-o", dir / "out.wav", "--block", "1"});
    ::unsetenv("VORLANIX_PROGRESS_AFTER_MS");
    ASSERT_EQ(result.status, 0) << result.out;
    // The file's name, the bar, the time taken and the time left.
    EXPECT_NE(result.out.find("\r\033[Jrendering long.wav ["), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" elapsed, "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" left"), std::string::npos) << result.out;
    EXPECT_NE(result.out.rfind("\r\033[J"), std::string::npos) << "the bar's line is cleared at the end";
    EXPECT_LT(result.out.rfind("\r\033[J"), result.out.find("long.wav -> ")) << result.out;
}

TEST_F(RenderTest, NormalizingShowsAProgressLineWhileItMeasuresThenOneWhileItRenders)
{
    writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(8'000'000, 1000));
    const auto result = runToolOnTerminal({"render", dir / "long.wav", "-o", dir / "out.wav", "--block", "1",
                                           "--normalize", "lufs=-30"},
                                          {{"VORLANIX_PROGRESS_AFTER_MS", "0"}});
    ASSERT_EQ(result.status, 0) << result.out;
    const auto measuring = result.out.find("\r\033[Jmeasuring long.wav [");
    const auto rendering = result.out.find("\r\033[Jrendering long.wav [");
    ASSERT_NE(measuring, std::string::npos) << result.out;
    ASSERT_NE(rendering, std::string::npos) << result.out;
    EXPECT_LT(measuring, rendering);
    EXPECT_LT(result.out.rfind("\r\033[J"), result.out.find("long.wav -> ")) << "the lines are cleared before the report";
}

TEST_F(RenderTest, SeveralFilesAtOnceShowOneProgressLineEachUnderACount)
{
    // Long enough, in blocks of one sample, that both are still running at the second drawing (0.1 s on).
    for (const char* name : {"first.wav", "second.wav"}) {
        writeAudio(dir / name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(16'000'000, 100));
    }
    fs::create_directory(dir / "out");
    const auto result = runToolOnTerminal({"render", dir / "first.wav", dir / "second.wav", "-d", dir / "out",
                                           "--jobs", "2", "--block", "1"},
                                          {{"VORLANIX_PROGRESS_AFTER_MS", "0"}});
    ASSERT_EQ(result.status, 0) << result.out;
    // A redraw: up to the first of the three lines, cleared, the count, then a line per running file.
    const std::string redraw = "\033[2A\r\033[Jrendering 2 files: 0 done, 2 running\r\n  ";
    const auto at = result.out.find(redraw);
    ASSERT_NE(at, std::string::npos) << result.out;
    const auto end = result.out.find("\033[", at + redraw.size());
    const std::string frame = result.out.substr(at, end - at);
    EXPECT_NE(frame.find("  first.wav ["), std::string::npos) << frame;
    EXPECT_NE(frame.find("  second.wav ["), std::string::npos) << frame;
}

TEST_F(RenderTest, NoProgressBarShowsOnATerminalForWorkShorterThanItsDelay)
{
    writeAudio(dir / "short.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(1000, 100));
    ::setenv("VORLANIX_PROGRESS_AFTER_MS", "60000", 1);
    const auto result = runToolOnTerminal({"render", dir / "short.wav", "-o", dir / "out.wav"});
    ::unsetenv("VORLANIX_PROGRESS_AFTER_MS");
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.find("rendering short.wav"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("short.wav -> "), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vorlanix::cli
