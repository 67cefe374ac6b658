// The demo, info's tables, the trace of host messages, and where the module is found.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

// A newline at the end adds no empty last line, and empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Compares whole lines, so column spacing counts and a line that merely contains the text does not
// match.
bool hasLine(const std::string& text, const std::string& line)
{
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

TEST(DemoTest, WritesTheRenderedTestSignalIntoTheCurrentDirectoryAndReports)
{
    ScratchDirectory dir;
    RunOptions options;
    // The demo is given no file name, so its output lands in the working directory; a scratch one
    // keeps it apart from other tests.
    options.workingDirectory = dir.path();
    const auto result = runTool({"demo"}, options);
    // Stops here on failure, since the rest would only report a file that is missing.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"vorlanix-demo.wav"});

    // Read as double, samples are scaled to the range -1 to 1, so a peak of 1 is 0 dB.
    const auto out = readAudio<double>(dir / "vorlanix-demo.wav");
    EXPECT_EQ(out.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);  // extensible: more than two channels
    ASSERT_EQ(out.channels, 8);  // 4 channels x 2 repetitions
    // Three seconds at 48000 frames a second: 144000 frames.
    EXPECT_EQ(out.frames(), 3 * 48000);
    // Peaks: 220 Hz at -6 dBFS by -6 dB, 330 Hz at -12 by 0.5, 440 Hz at -3 inverted, 660 Hz at -20 by +9 dB.
    const double expectedPeakDb[4] = {-12.0, -12.0 + 20 * std::log10(0.5), -3.0, -11.0};
    // Outputs 0 to 3 are the first repetition and 4 to 7 the second, so k % 4 is the source
    // channel: output 6 must equal output 2 sample for sample and reach the level of channel 2, -3
    // dB.
    for (int k = 0; k < 8; ++k) {
        double peak = 0.0;
        for (std::int64_t j = 0; j < out.frames(); ++j) {
            peak = std::max(peak, std::abs(out.at(j, k)));
            // An assertion, so the first differing frame ends the test instead of reporting a
            // failure for every later one.
            ASSERT_EQ(out.at(j, k), out.at(j, k % 4)) << "repetition " << k / 4 << " differs at frame " << j;
        }
        // 0.05 dB is about 0.6 percent of the amplitude, room for 16-bit rounding and for a crest
        // that falls between two samples. A silent output gives minus infinity and fails.
        EXPECT_NEAR(20 * std::log10(peak), expectedPeakDb[k % 4], 0.05) << "output " << k;
    }
    // The label of the last output: channel 3 in repetition 1. The first repetition carries no
    // number.
    EXPECT_NE(result.out.find("  Gain[3] (1)  "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("wrote vorlanix-demo.wav"), std::string::npos) << result.out;
}

TEST(DemoTest, WritesToTheNamedFile)
{
    ScratchDirectory dir;
    const auto result = runTool({"demo", dir / "mine.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Also shows that the default file is not written beside the named one.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"mine.wav"});
}

TEST(InfoTest, ShowsTheModuleTheRegisteredPropertiesThePinsAndTheDefaultFormat)
{
    // Values that differ from each other, so that a mix-up of channels, repetitions and block size
    // would show in the output.
    const auto result = runTool({"info", "--channels", "2", "--repeat", "3", "--block", "256"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& out = result.out;
    EXPECT_TRUE(hasLine(out, "name          Vorlanix (integer 75)")) << out;
    EXPECT_TRUE(hasLine(out, "defaults      offset 0 = 2, offset 4 = 2, offset 16 = 1")) << out;
    EXPECT_TRUE(hasLine(out, "effect name   Vorlanix")) << out;

    // The nine registrations, in the order the effect sends them.
    const std::string pinTypeSize = sizeof(void*) == 8 ? "64" : "60";
    // The heading and nine rows, compared character by character. Only the size of the pin format
    // depends on the platform: 64 with 8-byte pointers, else 60. The test's own pointer size
    // decides, so test and tool must be built for the same width.
    const std::vector<std::string> table = {
        "  id  name                 type             size  param  range, choices or labels",
        "   2  Gain Channel Value    real (7)            8      1  range -2147483647 to 2147483647",
        "   3  Gain Channel Scale    int32 (4)           4      1  choices linear = 0, dB = 1",
        "   5  Current Channel       int32 (4)           4      1  range 0 to 63",
        "   6  Coupling Channel      on/off (9)          4      1  labels ON / OFF",
        "   7  Num Repetitions       int32 (4)           4      1  range 1 to 64",
        "   4  Num Channels          int32 (4)           4      1  range 1 to 64",
        "  32  Mute                  on/off (9)          4      1  labels ON / OFF",
        "   0  Bypass                on/off (9)          4      1  labels ON / OFF",
        "   1  Pin Type              pin format (10)    " + pinTypeSize + "      0  -",
    };
    // The heading is looked up first, so text before the table may change freely. From there the
    // ten lines are compared as one block, and a missing, added or swapped row among them fails.
    const auto all = lines(out);
    const auto start = std::find(all.begin(), all.end(), table[0]);
    ASSERT_NE(start, all.end()) << out;
    // Keeps the range taken below from running past the end when the output stops inside the
    // table.
    ASSERT_GE(all.end() - start, static_cast<std::ptrdiff_t>(table.size()));
    EXPECT_EQ(std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(table.size())), table);

    EXPECT_TRUE(hasLine(out, "pins (2 channels x 3 repetitions)")) << out;
    EXPECT_TRUE(hasLine(out, "  inputs  Input[0], Input[1]")) << out;
    // Outputs are listed repetition by repetition, not channel by channel: 2 x 3 gives six.
    EXPECT_TRUE(hasLine(out, "  outputs Gain[0], Gain[1], Gain[0] (1), Gain[1] (1), Gain[0] (2), Gain[1] (2)")) << out;
    // The sample count is the 256 given with --block.
    EXPECT_TRUE(hasLine(out, "  input   typeFlags 2 (native), auxFlag 0, sampleCount 256, auxCount 256  (result 0)"))
        << out;
    EXPECT_TRUE(hasLine(out, "  output  typeFlags 2 (native), auxFlag 0, sampleCount 256, auxCount 256  (result 1)"))
        << out;
}

// The 12 agrees with 64 / 5 rounded down: 5 x 12 is 60 outputs, where 13 repetitions would make
// 65. The clamped run still succeeds, and the pins line shows the count really used.
TEST(InfoTest, ARepetitionCountTheEffectClampsIsAWarning)
{
    const auto result = runTool({"info", "--channels", "5", "--repeat", "20"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "warning: --repeat 20 is clamped by the effect to 12 for 5 channels\n");
    EXPECT_TRUE(hasLine(result.out, "pins (5 channels x 12 repetitions)")) << result.out;
}

TEST(TraceTest, PrintsEveryHostMessageWithItsParametersAndRecordAsTheEffectSendsIt)
{
    ScratchDirectory dir;
    // One frame of three channels is enough, because the test looks at messages and not at sound.
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, std::vector<short>{1, 2, 3});
    const auto result = runTool({"--trace", "render", dir / "in.wav", "-o", dir / "out.wav", "--pins", "int16",
                                 "--block", "128", "--gain", "1=0.5"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto all = lines(result.out);
    std::ptrdiff_t previous = -1;
    // Searches only behind the last match, so the expected lines must come in this order, though
    // others may stand between them. A line that occurs twice in the list needs two occurrences in
    // the output. If nothing is found, the result is the number of lines.
    const auto position = [&all, &previous](const std::string& line) {
        return std::find(all.begin() + previous + 1, all.end(), "trace: " + line) - all.begin();
    };
    // The pin numbers count from 0, so pin 2 is the third input that the three-channel file needs.
    // The count of 128 comes from --block, and type flags 9 are 8 + 1.
    const std::vector<std::string> expected = {
        // 2 -> 3 channels: the work buffers from the host's default format, then the pin announcement.
        "GetDefaultFormat(8) value=0 (record for the host to fill)",
        "SetInputCount(2) count=3",
        "SetInputFormat(6) pin=2 PinFormat{typeFlags=2 (native) auxFlag=0 sampleCount=128 auxCount=128}",
        "SetOutputCount(3) count=3",
        "PropertyChanged(29) property=4 (Num Channels)",
        "ReportPropertyValue(134) property=4 (Num Channels) value=3",
        // --gain 1=0.5: current channel, scale, value.
        "ReportPropertyValue(134) property=5 (Current Channel) value=1",
        "PropertyChanged(29) property=2 (Gain Channel Value)",
        "ReportPropertyValue(134) property=2 (Gain Channel Value) value=0.5",
        // --pins int16: bit 1 with the 16-bit bit.
        "BeginPinUpdate(131) value=0",
        "SetOutputFormat(7) pin=2 PinFormat{typeFlags=9 (int16|1) auxFlag=0 sampleCount=128 auxCount=128}",
        "EndPinUpdate(132) value=0",
        "PropertyChanged(29) property=1 (Pin Type)",
    };
    for (const auto& line : expected) {
        // Must stop at the first miss: `previous` would otherwise move to the end, and the next
        // search would start beyond it.
        const auto at = position(line);
        ASSERT_LT(at, static_cast<std::ptrdiff_t>(all.size())) << "missing or out of order: " << line << '\n'
                                                                << result.out;
        previous = at;
    }
}

// A traced real is what was sent: the shortest text that reads back as the same bits, not six digits.
TEST(TraceTest, RealsAreShownInFullSoThatTheyReadBackAsSent)
{
    ScratchDirectory dir;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>{1, 2});
    // Ends with --gain, so each case only has to add the value.
    const std::string render[] = {"--trace", "render", dir / "in.wav", "-o", dir / "out.wav", "--gain"};
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const auto renderWith = [&](const std::string& gain) {
        std::vector<std::string> arguments(std::begin(render), std::end(render));
        arguments.push_back(gain);
        return arguments;
    };
    // With six digits, 0.30000000000000004 would print as 0.3, which is a different double. The
    // last case goes the other way: its 17 digits shrink to 16 because the shorter text already
    // reads back as the same double. It also shows that a gain in dB is sent as dB and not as a
    // linear factor.
    const Case cases[] = {
        {{"--trace", "info"},
         "RegisterProperty(27) value=1 PropertyDescriptor{propertyId=2 name=\"Gain Channel Value\" enabled=1 "
         "typeCode=7 valueSize=8} RangeInfo{maximum=2147483647 minimum=-2147483647 rangeFlag=1}"},
        {renderWith("1=0.123456789"), "ReportPropertyValue(134) property=2 (Gain Channel Value) value=0.123456789"},
        {renderWith("1=0.30000000000000004"),
         "ReportPropertyValue(134) property=2 (Gain Channel Value) value=0.30000000000000004"},
        {renderWith("1=-2.9756335870083319dB"),
         "ReportPropertyValue(134) property=2 (Gain Channel Value) value=-2.975633587008332"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = runTool(c.arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        const auto all = lines(result.out);
        // Looks for the line anywhere in the output, since order is not the point here.
        EXPECT_TRUE(std::find(all.begin(), all.end(), "trace: " + c.line) != all.end()) << result.out;
    }
}

// ---- where the module is found ------------------------------------------------------------------------------

TEST(ModuleLocationTest, IsFoundNextToTheToolByDefaultByOptionAndByEnvironment)
{
    // Tests the default alone: runTool removes any VORLANIX_MODULE that the test itself inherited.
    EXPECT_EQ(runTool({"info"}).status, 0);
    EXPECT_EQ(runTool({"--module", modulePath(), "info"}).status, 0);
    RunOptions options;
    options.environment["VORLANIX_MODULE"] = modulePath();
    EXPECT_EQ(runTool({"info"}, options).status, 0);

    // A name relative to the working directory, not one for the loader's search path.
    ScratchDirectory dir;
    // The copy gives the name a file in the working directory. The loader takes a name without a
    // slash as one to look up on its search path, so a bare "copy.so" works only if the tool makes
    // a path of it.
    fs::copy_file(modulePath(), dir / "copy.so");
    RunOptions here;
    here.workingDirectory = dir.path();
    const auto result = runTool({"--module", "copy.so", "info"}, here);
    EXPECT_EQ(result.status, 0) << result.err;
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the name as it was given.
    EXPECT_EQ(result.out.rfind("module        copy.so\n", 0), 0u) << result.out;
}

// Asks the loader which file the address of a libsndfile function was loaded from, so no library
// path has to be written into the test. Gives an empty string if the loader has no name for it.
std::string libraryWithoutTheExports()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&sf_version_string), &info);  // libsndfile: a library, not an effect module
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

TEST(ModuleLocationTest, AModuleThatCannotBeLoadedOrLacksAnExportIsAOneLineError)
{
    ScratchDirectory dir;
    writeBytes(dir / "text.so", {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'b'});
    const std::string other = libraryWithoutTheExports();
    ASSERT_FALSE(other.empty());
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
    };
    // The cases are a missing file, a file that is no library, a library that lacks the exports, a
    // missing file named by the environment, and a command that would write output. All must end
    // alike, with status 3.
    const std::vector<Case> cases = {
        {{"--module", dir / "missing.so", "info"}, {}},
        {{"--module", dir / "text.so", "info"}, {}},
        {{"--module", other, "info"}, {}},
        {{"info"}, {{"VORLANIX_MODULE", dir / "missing.so"}}},
        {{"--module", dir / "missing.so", "demo", dir / "demo.wav"}, {}},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.environment = c.environment;
        const auto result = runTool(c.arguments, options);
        EXPECT_EQ(result.status, 3) << c.arguments[1];
        // A single line, so the loader's own message must not spread over several.
        ASSERT_EQ(result.errLines().size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // The demo case must leave no demo.wav behind, so the module has to be loaded before the
    // output is created.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"text.so"});
}

TEST(HelpTest, DocumentsTheExitStatusesForTheToolAndEveryCommand)
{
    // The first entry spells out its type because the list's element type is deduced from it; the
    // braced entries after it then convert.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"render", "--help"},
                                                      {"info", "--help"}, {"demo", "--help"}}) {
        const auto result = runTool(arguments);
        EXPECT_EQ(result.status, 0);
        // The leading spaces and the column are part of the expected text, but more may follow on
        // the same line.
        for (const char* line : {"  2    wrong command line", "  3    the module cannot be loaded",
                                 "  4    an input is unreadable", "  5    an output cannot be written",
                                 "  130  interrupted by SIGINT"}) {
            EXPECT_NE(result.out.find(line), std::string::npos) << arguments[0] << ": " << line << '\n' << result.out;
        }
    }
}

TEST(HelpTest, RenderStatesTheBoundOfBlockAndTheFormatsThatStream)
{
    const auto result = runTool({"render", "--help"});
    EXPECT_NE(result.out.find("(1 to 16384)"), std::string::npos) << result.out;
    // Searched as one piece, so the help must not break the line inside this phrase.
    EXPECT_NE(result.out.find("in a format that streams: WAV, AU, FLAC, Ogg Vorbis, Opus or MP3"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("-n,--no-clobber"), std::string::npos) << result.out;
}

// The input follows a --gain value directly, so an option that took several values would swallow
// the file name.
TEST(CommandLineTest, EachGainTakesOneValueSoOptionsMayComeBeforeTheInput)
{
    ScratchDirectory dir;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>{1000, -2000, 3000, 4000});
    const auto result =
        runTool({"render", "--gain", "all=0.5", "--gain", "1=-1", dir / "in.wav", "-o", dir / "out.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The later --gain replaces the earlier one for channel 1 instead of multiplying it. Channel 0
    // is halved, 1000 to 500 and 3000 to 1500; channel 1 is inverted, -2000 to 2000 and 4000 to
    // -4000. Multiplied gains would give 1000 and -2000 there.
    EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, (std::vector<short>{500, 2000, 1500, -4000}));
}

}  // namespace
}  // namespace vorlanix::cli
