// vorlanix-host driving modules of the interface that are not the gain: "Other" (Level, Invert, Flip Mode,
// Num Channels, Pin Type under ids 10 to 14; tests/modules) and "Pan" (one input, two outputs, no count or pin
// format property; modules/pan_effect.c). The rendered samples are held to each effect's own arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

// Drives the command-line tool with two modules that are not its own gain, and with the gain for
// contrast, and checks its reports, samples, error lines and message trace. withModule puts the
// module choice before a command, runTool returns the exit status with both output texts, and
// lines, hasLine and expectBlock match those texts by whole lines. Rendered audio is read back
// from a scratch directory local to the test and compared with values worked out here from the
// input. Successful runs are expected to end with status 0 and refused ones with status 2.
std::string otherModule() { return std::string(VORLANIX_TEST_MODULE_DIR) + "/other_effect.so"; }
// This macro is used as the module's whole path, where the one above is a directory that still
// needs the file name.
std::string panModule() { return VORLANIX_PAN_MODULE; }

// A newline at the very end adds no empty line, but blank lines inside the text stay, and
// expectBlock relies on that for blocks that span one.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Compares whole lines, so changed spacing or extra text at either end fails where a substring
// search would pass.
bool hasLine(const std::string& text, const std::string& line)
{
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// The lines from the one equal to `first` on, as many as `expected` has.
void expectBlock(const std::string& text, const std::vector<std::string>& expected)
{
    // The first expected line is the anchor, so `expected` must not be empty, and the first match
    // in the text is the one used. An anchor should therefore not occur earlier in the output.
    const auto all = lines(text);
    const auto start = std::find(all.begin(), all.end(), expected.front());
    // A failed ASSERT leaves this helper but not the test that called it; the test runs on with
    // the failure recorded.
    ASSERT_NE(start, all.end()) << text;
    // Enough lines must follow the anchor before the copy below, which would otherwise run past
    // the end of the vector.
    ASSERT_GE(all.end() - start, static_cast<std::ptrdiff_t>(expected.size())) << text;
    EXPECT_EQ(std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

// The option goes in front of the command and whatever precedes it: {"--trace", "info"} becomes
// --module, the path, --trace, info. The vector is taken by value, so the caller's own list is
// unchanged.
std::vector<std::string> withModule(const std::string& module, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"--module", module});
    return arguments;
}

// A few frames of each channel: distinct values, both signs, exact in 32-bit reals.
std::vector<float> testFrames(int channels, int frames)
{
    std::vector<float> samples;
    for (int j = 0; j < frames; ++j) {
        // Frames are interleaved, and the values are multiples of 1/512, which a float holds
        // exactly. Channel 1 of frame 1 is -2 * 0.0625 + 0.001953125 = -0.123046875.
        for (int c = 0; c < channels; ++c) samples.push_back(static_cast<float>((j % 2 == 0 ? 1 : -1) * (c + 1) * 0.0625 + j * 0.001953125));
    }
    return samples;
}

// ---- info -----------------------------------------------------------------------------------------------------

TEST(ForeignModuleInfo, ShowsTheRegistrationsAsSentTheirSettingsAndTheCountsWithTheirSourceWithoutWarnings)
{
    const auto result = runTool(withModule(otherModule(), {"info"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");  // nothing was asked of it, so nothing is clamped
    // The size shown for the pin format record follows the pointer width of the build, so the
    // expected row is put together here and not written as fixed text.
    const std::string pinTypeSize = sizeof(void*) == 8 ? "64" : "60";
    EXPECT_TRUE(hasLine(result.out, "name          Other (integer 75)")) << result.out;
    // The rows are matched as one run of lines, so a property that is missing, added between them
    // or out of order fails as well as a wrong column.
    expectBlock(result.out, {
        "  id  name                 type             size  param  range, choices or labels",
        "  10  Level                 real (7)            8      1  range 0 to 4",
        "  11  Invert                on/off (9)          4      1  labels Inverted / Upright",
        "  12  Flip Mode             int32 (4)           4      1  choices None = 0, Swap Pairs = 1, Reverse = 2",
        "  13  Num Channels          int32 (4)           4      1  range 1 to 16",
        "  14  Pin Type              pin format (10)    " + pinTypeSize + "      0  -",
    });
    // The blank line and the pins heading belong to the block, which proves that nothing is
    // printed between the settings and the pins. Flip Mode is quoted because its name holds a
    // space, and Pin Type has no --set form.
    expectBlock(result.out, {
        "settings, with a fresh effect's values (render --set NAME=VALUE, or ID=VALUE)",
        "  --set Level=1           a real from 0 to 4",
        "  --set Invert=Upright    Inverted or Upright",
        "  --set 'Flip Mode=None'  None, Swap Pairs or Reverse",
        "  --set 'Num Channels=2'  an integer from 1 to 16 (a render sets it to the input's channels)",
        "  Pin Type                a pin format, set by --pins",
        "",
        "pins",
        "  counts  2 inputs, 2 outputs (from the defaults record's first two words)",
        "  inputs  In 1, In 2",
        "  outputs Out 1, Out 2",
    });
}

TEST(ForeignModuleInfo, CountsAreTheAnnouncedOnesOnceAChannelCountIsSetAndTheRecordsOtherwise)
{
    // `pins` does double duty: its first line is both the anchor expectBlock searches for and the
    // label of the case in a failure message.
    struct Case {
        std::string module;
        std::vector<std::string> arguments;
        std::vector<std::string> pins;
    };
    // The text in brackets is the point of these cases. With --channels 3 the counts come from the
    // effect's announcement; with no count asked for, they come from the defaults record.
    const Case cases[] = {
        {otherModule(), {"info", "--channels", "3"},
         {"  counts  3 inputs, 3 outputs (as the effect announced them)", "  inputs  In 1, In 2, In 3",
          "  outputs Out 1, Out 2, Out 3"}},
        {panModule(), {"info"},
         {"  counts  1 input, 2 outputs (from the defaults record's first two words)", "  inputs  Mono",
          "  outputs Left, Right"}},
        // Our own gain, asked for nothing: the fresh effect's layout, and no property set.
        {modulePath(), {"--trace", "info"},
         {"pins (2 channels x 1 repetition)", "  counts  2 inputs, 2 outputs (from the defaults record's first two words)",
          "  inputs  Input[0], Input[1]", "  outputs Gain[0], Gain[1]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pins.front());
        const auto result = runTool(withModule(c.module, c.arguments));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        expectBlock(result.out, c.pins);
        // The last case alone passes --trace, so that is where this check has weight: a bare info
        // must not change a property of the effect.
        EXPECT_EQ(result.out.find("trace: PropertyChanged"), std::string::npos) << result.out;
    }
}

// Every line info shows for a setting is a --set that render takes, and the fresh effect's values change
// nothing: the render equals one without them.
TEST(ForeignModuleInfo, WhatItPrintsPastesIntoSet)
{
    for (const std::string& module : {otherModule(), modulePath()}) {
        SCOPED_TRACE(module);
        const auto info = runTool(withModule(module, {"info"}));
        ASSERT_EQ(info.status, 0) << info.err;
        std::vector<std::string> sets;
        for (const auto& line : lines(info.out)) {
            // rfind with position 0 is a prefix test: it looks at the start of the line and
            // nowhere else.
            if (line.rfind("  --set ", 0) != 0) continue;
            // The prefix is 8 characters long and two spaces end the setting. In "  --set Level=1
            // a real" the gap begins at 15, which leaves the 7 characters of Level=1. The single
            // space inside 'Flip Mode=None' does not end it.
            std::string word = line.substr(8, line.find("  ", 8) - 8);
            // The quotes are meant for a shell. Here the arguments go to the tool as a list, so
            // the quotes would become part of the name.
            if (word.front() == '\'') word = word.substr(1, word.size() - 2);
            if (word.rfind("Num Channels=", 0) == 0) continue;  // follows the input in a render
            sets.push_back(word);
        }
        // Without this, a change in info's layout could leave the list empty, and the two renders
        // would agree without having tested a setting. "Other" gives exactly three: Level, Invert
        // and Flip Mode.
        ASSERT_GE(sets.size(), 3u) << info.out;

        ScratchDirectory dir;
        writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, testFrames(2, 64));
        std::vector<std::string> arguments = {"render", dir / "in.wav", "-o", dir / "set.wav"};
        for (const auto& set : sets) arguments.insert(arguments.end(), {"--set", set});
        const auto withSets = runTool(withModule(module, arguments));
        ASSERT_EQ(withSets.status, 0) << withSets.err;
        EXPECT_EQ(withSets.err, "");
        // The same input rendered with no settings is the reference. Samples are compared and not
        // file bytes, so header differences do not matter.
        ASSERT_EQ(runTool(withModule(module, {"render", dir / "in.wav", "-o", dir / "plain.wav"})).status, 0);
        EXPECT_EQ(readAudio<float>(dir / "set.wav").samples, readAudio<float>(dir / "plain.wav").samples);
    }
}

// ---- render ---------------------------------------------------------------------------------------------------

// "Other": output c is input source(c) times Level, negated while Invert is on; source(c) is c, its pair
// neighbour (c ^ 1, where there is one) or the channel from the other end.
TEST(ForeignModuleRender, SetTakesNamesAndIdsAndTheSamplesFollowTheEffectsArithmetic)
{
    // `factor` folds Level and Invert into one signed number, and `source` gives the input channel
    // that an output channel reads.
    struct Case {
        std::vector<std::string> sets;
        int channels;
        double factor;
        std::function<int(int channel, int channels)> source;
    };
    const auto own = [](int c, int) { return c; };
    // Flipping the lowest bit pairs 0 with 1 and 2 with 3. With three channels, 2 would pair with
    // 3, which does not exist, so channel 2 keeps its own input.
    const auto swapped = [](int c, int n) { return (c ^ 1) < n ? (c ^ 1) : c; };
    // With three channels 0 reads 2, 1 reads itself and 2 reads 0.
    const auto reversed = [](int c, int n) { return n - 1 - c; };
    // Settings left out keep the fresh effect's values: Level 1, Upright and no flip. That is why
    // the first case expects the input unchanged, and why Level=0.5 with Inverted gives -0.5.
    const Case cases[] = {
        {{}, 2, 1.0, own},
        {{"Level=0.5"}, 2, 0.5, own},
        {{"Level=0.5", "Invert=Inverted", "Flip Mode=Swap Pairs"}, 2, -0.5, swapped},
        {{"10=2", "12=Reverse"}, 3, 2.0, reversed},                     // by id
        {{"invert=inverted", "flip mode=swap pairs"}, 3, -1.0, swapped},  // names, labels and choices in any case
        {{"Level=4", "Level=0.25"}, 1, 0.25, own},                      // the last one holds
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& set : c.sets) label += set + ' ';
        SCOPED_TRACE(label);
        ScratchDirectory dir;
        const auto in = testFrames(c.channels, 300);
        writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels, in);
        // 300 frames in blocks of 128 make two full blocks and one of 44, so a short last block is
        // covered too.
        std::vector<std::string> arguments = {"render", dir / "in.wav", "-o", dir / "out.wav", "--block", "128"};
        for (const auto& set : c.sets) arguments.insert(arguments.end(), {"--set", set});
        const auto result = runTool(withModule(otherModule(), arguments));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto out = readAudio<float>(dir / "out.wav");
        // Both sizes are settled before the loop, which uses them to index the input vector.
        ASSERT_EQ(out.channels, c.channels);
        ASSERT_EQ(out.frames(), 300);
        for (std::int64_t j = 0; j < out.frames(); ++j) {
            for (int k = 0; k < c.channels; ++k) {
                // For "10=2" with "12=Reverse", output 0 of frame 0 reads channel 2, which holds 3
                // * 0.0625 = 0.1875, and 0.375 is expected.
                const double input = in[static_cast<std::size_t>(j * c.channels + c.source(k, c.channels))];
                // Exact equality holds because the factors are powers of two, with or without a
                // sign, so scaling these samples loses no bits.
                ASSERT_EQ(out.at(j, k), static_cast<float>(input * c.factor)) << "frame " << j << " output " << k;
            }
        }
        // The report uses the singular for one channel, which the last case reaches.
        const std::string channels = std::to_string(c.channels) + (c.channels == 1 ? " channel" : " channels");
        const std::string outputs = std::to_string(c.channels) + (c.channels == 1 ? " output" : " outputs");
        EXPECT_NE(result.out.find("  " + channels + " -> " + outputs + ", 48000 Hz"), std::string::npos) << result.out;
    }
}

// On 16-bit pins "Other" takes the file's integers as they are and saturates at 16 bits, rounding to nearest,
// ties to even: not the gain's truncation and wrap-around.
TEST(ForeignModuleRender, IntegerPinsSaturateAndRoundAsTheEffectDoes)
{
    ScratchDirectory dir;
    const std::vector<short> in = {10000, -20000, 5, 7, -5, 3, 1, -1};
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, in);
    struct Case {
        std::string level;
        std::vector<short> expected;
    };
    // At Level=4, 10000 becomes 40000 and is held at 32767, where a wrap to 16 bits would give
    // -25536. At Level=0.5, 7 becomes 3.5 and rounds to 4, where truncation would give 3.
    const Case cases[] = {
        {"Level=4", {32767, -32768, 20, 28, -20, 12, 4, -4}},
        {"Level=0.5", {5000, -10000, 2, 4, -2, 2, 0, 0}},  // 2.5 -> 2, 3.5 -> 4, 1.5 -> 2, 0.5 -> 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const auto result = runTool(withModule(
            otherModule(), {"render", dir / "in.wav", "-o", dir / "out.wav", "--pins", "int16", "--set", c.level}));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, c.expected);
    }
}

// "Pan" has one input and two outputs: a mono file becomes a stereo one, the input times 1 - Pan and Pan;
// a file of another channel count is refused with both counts and how to match them.
TEST(ForeignModuleRender, TheOutputHasTheOutputsTheModuleHasAndAMismatchedInputIsRefused)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    ScratchDirectory dir;
    // A quarter of a second at 8000 Hz, 2000 frames; the rate also differs from the 48000 Hz seen
    // in the test above, so the report must take it from the file.
    runProgram("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", dir / "mono.wav", "synth", "0.25", "sine", "440"});
    runProgram("sox", {"-n", "-r", "8000", "-c", "2", "-b", "16", dir / "stereo.wav", "synth", "0.25", "sine", "440"});

    // Float output keeps the quarter steps that the two gains produce; 16-bit output would have to
    // round them.
    const auto result = runTool(withModule(panModule(), {"render", dir / "mono.wav", "-o", dir / "out.wav",
                                                         "--subtype", "float", "--set", "Pan=0.25"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  1 channel -> 2 outputs, 8000 Hz"), std::string::npos) << result.out;
    const auto in = readAudio<double>(dir / "mono.wav");
    const auto out = readAudio<double>(dir / "out.wav");
    ASSERT_EQ(out.channels, 2);
    ASSERT_EQ(out.frames(), in.frames());
    for (std::int64_t j = 0; j < in.frames(); ++j) {
        // Left gets 1 - 0.25 = 0.75 of the input and right 0.25: a sample of 0.5 gives 0.375 and
        // 0.125. The product is narrowed to float first because the file stores 32-bit reals.
        ASSERT_EQ(out.at(j, 0), static_cast<double>(static_cast<float>(in.at(j, 0) * 0.75))) << j;
        ASSERT_EQ(out.at(j, 1), static_cast<double>(static_cast<float>(in.at(j, 0) * 0.25))) << j;
    }

    const auto refused = runTool(withModule(panModule(), {"render", dir / "stereo.wav", "-o", dir / "no.wav"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.errLines().size(), 1u) << refused.err;
    // The single error line must give both counts with their source, the reason the module cannot
    // be resized, and the hint for converting the file.
    for (const char* part : {"has 2 channels and the module 1 input (from the defaults record's first two words)",
                             "no \"Num Channels\" property", "channels 1"}) {
        EXPECT_NE(refused.err.find(part), std::string::npos) << refused.err;
    }
    // A refused render leaves no output file behind.
    EXPECT_FALSE(fs::exists(dir / "no.wav"));
}

// A value the module holds elsewhere once set is named, as it reads back.
TEST(ForeignModuleRender, AValueTheModuleHoldsElsewhereIsAWarning)
{
    ScratchDirectory dir;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>{1, 2, 3, 4});
    // No --module here, so the tool's own gain is used. 40 lies within the property's registered
    // range of 0 to 63, so it passes the range check, but with two channels the module reads back
    // 1.
    const auto result =
        runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--set", "Current Channel=40"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The run still succeeds: the mismatch is reported on the error stream with the file, the
    // setting as typed and the value held. Compare Current Channel=64 in the next test, which is
    // outside the range and refused.
    EXPECT_NE(result.err.find("warning: " + (dir / "in.wav").string() +
                              ": --set Current Channel=40: the module holds Current Channel at 1\n"),
              std::string::npos)
        << result.err;
}

// ---- what the module does not offer -----------------------------------------------------------------------------

TEST(ForeignModuleErrors, AnOptionOrSettingTheModuleHasNoPropertyForIsOneLineNamingWhatItOffers)
{
    ScratchDirectory dir;
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>{1, 2, 3, 4});
    // "Pan" has one input, so it needs a mono file; with the stereo one the channel mismatch could
    // be reported in place of the error under test.
    writeAudio(dir / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>{1, 2});
    // The names stand in the order of the module's ids, 10 to 14, and the text is matched as one
    // piece, so their order counts.
    const std::string offers = "it offers Level, Invert, Flip Mode, Num Channels, Pin Type";
    struct Case {
        std::string module;
        std::vector<std::string> options;
        std::vector<std::string> parts;  // of the one error line
    };
    // First come options that stand for a property the module lacks, then --set with an unknown
    // name or id or without a value, then values that do not suit the property's type. Flip Mode=1
    // is refused although 1 is the number of Swap Pairs: a choice is given by its name. The gain
    // supplies the integer cases at the end.
    const Case cases[] = {
        {otherModule(), {"--gain", "0=0.5"}, {"--gain 0=0.5: the module has no property \"Gain Channel Value\"", offers}},
        {otherModule(), {"--couple", "0"}, {"--couple 0: the module has no property \"Coupling Channel\"", offers}},
        {otherModule(), {"--bypass"}, {"--bypass: the module has no property \"Bypass\"", offers}},
        {otherModule(), {"--mute"}, {"--mute: the module has no property \"Mute\"", offers}},
        {otherModule(), {"--repeat", "2"}, {"--repeat 2: the module has no property \"Num Repetitions\"", offers}},
        {panModule(), {"--pins", "int16"}, {"--pins int16: the module has no property \"Pin Type\"", "it offers Pan"}},
        {otherModule(), {"--set", "Gain=2"}, {"--set Gain=2: the module has no property \"Gain\"", offers}},
        {otherModule(), {"--set", "99=2"}, {"the module has no property \"99\""}},
        {otherModule(), {"--set", "Level"}, {"--set Level: expected NAME=VALUE"}},
        {otherModule(), {"--set", "Level=5"}, {"--set Level=5: outside the range of Level, 0 to 4"}},
        {otherModule(), {"--set", "Level=-0.5"}, {"outside the range of Level, 0 to 4"}},
        {otherModule(), {"--set", "Level=half"}, {"'half' is not a decimal number"}},
        {otherModule(), {"--set", "Level=nan"}, {"'nan' is not a decimal number"}},
        {otherModule(), {"--set", "Invert=on"}, {"--set Invert=on: Invert is Inverted or Upright"}},
        {otherModule(), {"--set", "Flip Mode=1"}, {"choose None, Swap Pairs or Reverse"}},
        {otherModule(), {"--set", "Pin Type=int16"}, {"a pin format is set by --pins"}},
        {otherModule(), {"--set", "Num Channels=3"}, {"Num Channels follows the input's channel count"}},
        {modulePath(), {"--set", "Num Repetitions=2.5"}, {"'2.5' is not an integer"}},
        {modulePath(), {"--set", "Current Channel=64"}, {"outside the range of Current Channel, 0 to 63"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parts.front());
        std::vector<std::string> arguments = {"render", dir / (c.module == panModule() ? "mono.wav" : "in.wav"), "-o",
                                              dir / "out.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto result = runTool(withModule(c.module, arguments));
        EXPECT_EQ(result.status, 2);
        // One line exactly: a second message, or a usage text after the error, fails the case.
        ASSERT_EQ(result.errLines().size(), 1u) << result.err;
        for (const auto& part : c.parts) EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
        // Nothing on standard output and no file: the refusal comes before a report is printed.
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }

    // The demo's setting is the gain's.
    const auto demo = runTool(withModule(otherModule(), {"demo", dir / "demo.wav"}));
    EXPECT_EQ(demo.status, 2);
    EXPECT_NE(demo.err.find("the module has no property \"Gain Channel Value\"; " + offers), std::string::npos)
        << demo.err;
    EXPECT_FALSE(fs::exists(dir / "demo.wav"));

    // info's layout options likewise, before it prints anything.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--channels", "3"},
                                                    std::vector<std::string>{"--repeat", "2"}}) {
        std::vector<std::string> arguments = {"info"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const auto result = runTool(withModule(panModule(), arguments));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // The message begins with the option as typed, for example --channels 3.
        EXPECT_NE(result.err.find(options[0] + " " + options[1] + ": the module has no property"), std::string::npos)
            << result.err;
    }
}

// ---- trace ----------------------------------------------------------------------------------------------------

// The messages of a render's set-up, whole and in order, named by the module's own registrations: the
// channel count from the file (3: counts and formats announced), Level as a real, Flip Mode, the pin
// format, then the work buffers. The samples follow from the effect's arithmetic.
TEST(ForeignModuleTrace, NamesPropertiesByTheModulesRegistrationsAndShowsTheirValuesByType)
{
    ScratchDirectory dir;
    // One frame of three channels. The formats in the trace still show 64 samples, because they
    // carry the block size and not the file's length.
    writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, std::vector<short>{1, 2, 3});
    const auto result = runTool(withModule(otherModule(), {"--trace", "render", dir / "in.wav", "-o", dir / "out.wav",
                                                           "--block", "64", "--set", "Level=0.25", "--set",
                                                           "12=Reverse", "--pins", "int16"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> trace;
    for (const auto& line : lines(result.out)) {
        // The prefix is 7 characters long. Other lines of the report are dropped, and the order of
        // the messages is kept.
        if (line.rfind("trace: ", 0) == 0) trace.push_back(line.substr(7));
    }
    // The two formats differ in the type flags alone; both carry the --block value in their two
    // counts.
    const std::string native = "PinFormat{typeFlags=2 (native) auxFlag=0 sampleCount=64 auxCount=64}";
    const std::string int16 = "PinFormat{typeFlags=8 (int16) auxFlag=0 sampleCount=64 auxCount=64}";
    std::vector<std::string> expected = {"GetDefaultFormat(8) value=0 (record for the host to fill)",
                                         "SetInputCount(2) count=3"};
    // On the first announcement a side's count precedes its formats, and the inputs are complete
    // before the outputs begin.
    for (int pin = 0; pin < 3; ++pin) expected.push_back("SetInputFormat(6) pin=" + std::to_string(pin) + " " + native);
    expected.push_back("SetOutputCount(3) count=3");
    for (int pin = 0; pin < 3; ++pin) expected.push_back("SetOutputFormat(7) pin=" + std::to_string(pin) + " " + native);
    // The channel count is set first, then the --set values in the order given, and the pin format
    // last. Reverse, given by id and label, is reported as its number 2.
    expected.insert(expected.end(), {
        "PropertyChanged(29) property=13 (Num Channels)",
        "ReportPropertyValue(134) property=13 (Num Channels) value=3",
        "PropertyChanged(29) property=10 (Level)",
        "ReportPropertyValue(134) property=10 (Level) value=0.25",
        "PropertyChanged(29) property=12 (Flip Mode)",
        "ReportPropertyValue(134) property=12 (Flip Mode) value=2",
        // The gain's form of an int16 format (bit 1 with the 16-bit bit) is refused without a word, the bit alone
        // taken, and its record echoed.
        "BeginPinUpdate(131) value=0",
        "GetDefaultFormat(8) value=0 (record for the host to fill)",
    });
    // The formats are announced again for the new type, between the begin and end of the pin
    // update, but no counts are sent because they have not changed.
    for (int pin = 0; pin < 3; ++pin) expected.push_back("SetInputFormat(6) pin=" + std::to_string(pin) + " " + int16);
    for (int pin = 0; pin < 3; ++pin) expected.push_back("SetOutputFormat(7) pin=" + std::to_string(pin) + " " + int16);
    expected.insert(expected.end(), {"EndPinUpdate(132) value=0", "PropertyChanged(29) property=14 (Pin Type)",
                                     "ReportPropertyValue(134) property=14 (Pin Type) " + int16,
                                     "GetDefaultFormat(8) value=0 (record for the host to fill)"});
    // Comparing the complete list also catches messages that are repeated, added or out of order,
    // which a search for single lines would miss.
    EXPECT_EQ(trace, expected) << result.out;
    // Reversed and a quarter, rounded to nearest: 3 / 4 -> 1, 2 / 4 -> 0 (a tie, to even), 1 / 4 -> 0.
    EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, (std::vector<short>{1, 0, 0}));
}

}  // namespace
}  // namespace vorlanix::cli
