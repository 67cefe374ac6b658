// vorlanix-host live against a real JACK server (jackd's dummy driver) of the test's own: what it plays is
// compared sample for sample with a render of the same input, and its ends, errors and counters are
// checked as a user meets them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "CliSupport.h"
#include "LiveSupport.h"

namespace vorlanix::livetest {
namespace {

using namespace std::chrono_literals;
using cli::ScratchDirectory;

// Periods of 1024 frames (21 ms): long enough that a machine busy with other tests rarely makes the
// server miss one.
constexpr int kPeriod = 1024;
constexpr std::size_t kSignalFrames = 48000;

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<JackServer>(kPeriod); }
    void TearDown() override
    {
        tool.reset();
        clients.clear();
        server.reset();
    }

    // The tool with `arguments` after "live", its client named `name`; waits until it is ready.
    void start(std::vector<std::string> arguments, const std::string& name = "fx")
    {
        const std::string firstOutput = name + ":Gain[0]";
        arguments.insert(arguments.begin(), {"live", "--name", name});
        tool = std::make_unique<LiveTool>(arguments, scratch / "live.err");
        ASSERT_TRUE(waitForPort(watcher().client(), firstOutput)) << "the tool's ports did not appear";
        // Ready, its ports connected, once it has said so.
        for (int wait = 0; wait < 3000 && tool->errorLines().empty(); ++wait) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(tool->errorLines().empty()) << "the tool said nothing";
    }

    TestClient& watcher()
    {
        if (!watch) watch = std::make_unique<TestClient>(TestClient::Options{"watcher", {}, 0, 0, 0, 0});
        return *watch;
    }

    // A player of `channels` test signals into the tool's inputs and a recorder of `outputs` of its outputs.
    TestClient& player(int channels)
    {
        std::vector<std::vector<float>> signals;
        for (int c = 0; c < channels; ++c) signals.push_back(testSignal(kSignalFrames, c));
        clients.push_back(std::make_unique<TestClient>(TestClient::Options{"player", signals, 0, 0, 0, 0}));
        for (int c = 0; c < channels; ++c) {
            clients.back()->connect(clients.back()->outputName(c), "fx:Input[" + std::to_string(c) + "]");
        }
        return *clients.back();
    }
    TestClient& recorder(const std::vector<std::string>& outputs)
    {
        clients.push_back(std::make_unique<TestClient>(
            TestClient::Options{"recorder", {}, static_cast<int>(outputs.size()), 3 * kSignalFrames, 0, 0}));
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            clients.back()->connect("fx:" + outputs[k], clients.back()->inputName(static_cast<int>(k)));
        }
        return *clients.back();
    }

    static void playToTheEnd(TestClient& play)
    {
        for (int wait = 0; wait < 500 && !play.finishedPlaying(); ++wait) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(play.finishedPlaying());
        std::this_thread::sleep_for(50ms);  // a few periods more
    }

    // The input as a float WAV file, and its render with `options` (float outputs, read back).
    std::vector<std::vector<float>> rendered(int channels, const std::vector<std::string>& options)
    {
        const auto input = scratch / "input.wav";
        if (!std::filesystem::exists(input)) {
            std::vector<std::vector<float>> signals;
            for (int c = 0; c < channels; ++c) signals.push_back(testSignal(kSignalFrames, c));
            std::vector<float> interleaved;
            for (std::size_t j = 0; j < kSignalFrames; ++j) {
                for (int c = 0; c < channels; ++c) interleaved.push_back(signals[static_cast<std::size_t>(c)][j]);
            }
            cli::writeAudio(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, interleaved);
        }
        const auto output = scratch / ("render" + std::to_string(renders++) + ".wav");
        std::vector<std::string> arguments = {"render", input.string(), "-o", output.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const auto result = cli::runTool(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        const auto audio = cli::readAudio<float>(output);
        std::vector<std::vector<float>> planes(static_cast<std::size_t>(audio.channels));
        for (std::int64_t j = 0; j < audio.frames(); ++j) {
            for (int c = 0; c < audio.channels; ++c) planes[static_cast<std::size_t>(c)].push_back(audio.at(j, c));
        }
        return planes;
    }

    ScratchDirectory scratch;
    std::unique_ptr<JackServer> server;
    std::unique_ptr<TestClient> watch;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::unique_ptr<LiveTool> tool;
    int renders = 0;
};

// The recorded frames that carry the clock (see testSignal), each with the input frame it came from. Frames
// near an xrun are left out: a period the server gave up waiting for may reach the recorder half written (the
// tool's first outputs of the new period beside the last outputs of the one before), which is the server's
// doing, not the tool's. Those are counted in `excused`.
struct Clocked {
    std::size_t position;  // in the recording
    std::size_t frame;     // of the input
};
std::vector<Clocked> clocked(const std::vector<float>& clock, const std::vector<std::size_t>& xruns = {},
                             std::size_t* excused = nullptr)
{
    const auto nearXrun = [&](std::size_t at) {
        for (const std::size_t xrun : xruns) {
            if (at + 4 * kPeriod >= xrun && at <= xrun + kPeriod) return true;
        }
        return false;
    };
    std::vector<Clocked> frames;
    for (std::size_t at = 0; at < clock.size(); ++at) {
        const auto frame = clockFrame(clock[at]);
        if (!frame) continue;
        if (nearXrun(at)) {
            if (excused != nullptr) ++*excused;
            continue;
        }
        frames.push_back({at, *frame});
    }
    return frames;
}

// Most of the input came through on time: a loaded machine may make the server miss a period now and then.
void expectMostFrames(const std::vector<Clocked>& frames, std::size_t excused)
{
    EXPECT_GT(frames.size(), kSignalFrames / 4) << "of " << kSignalFrames << " frames played, " << excused
                                                    << " near an xrun";
}

// How many clocked frames of `recording` differ from `expected` at their input frame.
std::size_t differences(const std::vector<float>& recording, const std::vector<Clocked>& frames,
                        const std::vector<float>& expected)
{
    std::size_t count = 0;
    for (const auto& [position, frame] : frames) count += recording[position] != expected[frame] ? 1 : 0;
    return count;
}

class GainChangeWhilePlaying : public LiveTest, public ::testing::WithParamInterface<const char*> {};

// Pins, and the way the change comes: standard input, or OSC.
TEST_P(GainChangeWhilePlaying, MatchesARenderWithTheSameChangeSampleForSample)
{
    const std::string variant = GetParam();
    const bool overOsc = variant == "osc";
    const std::string pins = overOsc ? "float32" : variant;
    std::vector<std::string> arguments = {"--channels", "2", "--pins", pins};
    if (overOsc) arguments.insert(arguments.end(), {"--osc", "0"});
    start(arguments);
    TestClient& record = recorder({"Gain[0]", "Gain[1]"});
    TestClient& play = player(2);
    play.play();
    std::this_thread::sleep_for(300ms);
    if (overOsc) {
        OscClient osc(oscPort(tool->errorLines()));
        EXPECT_EQ(osc.ask("/vorlanix/gain", "is", {0}, {"-6dB"}), "ok gain 0 -6dB");
    } else {
        EXPECT_EQ(tool->ask("gain 0 -6dB"), "ok gain 0 -6dB");
    }
    playToTheEnd(play);
    record.stopRecording();

    const auto unity = rendered(2, {"--pins", pins});
    const auto changed = rendered(2, {"--pins", pins, "--gain", "0=-6dB"});
    const auto left = record.recording(0);
    // Channel 1, the clock, kept its unity gain throughout: each of its samples is exactly its input's.
    std::size_t excused = 0;
    const auto frames = clocked(record.recording(1), record.xrunPositions(), &excused);
    expectMostFrames(frames, excused);
    ASSERT_FALSE(frames.empty());

    // Channel 0: the unity render up to a period's start, the changed render from there to the end.
    std::size_t change = 0;
    while (change < frames.size() && left[frames[change].position] == unity[0][frames[change].frame]) ++change;
    ASSERT_GT(change, 0u);
    ASSERT_LT(change, frames.size()) << "the change never took effect";
    // Unless the frames before it were left out for an xrun, the change shows at the start of a period.
    if (frames[change].position == frames[change - 1].position + 1) {
        EXPECT_EQ(frames[change].position % kPeriod, 0u) << "a change takes effect at the start of a period";
    }
    const std::vector<Clocked> after(frames.begin() + static_cast<std::ptrdiff_t>(change), frames.end());
    EXPECT_EQ(differences(left, after, changed[0]), 0u) << "of " << after.size() << " frames after the change";
}

INSTANTIATE_TEST_SUITE_P(Pins, GainChangeWhilePlaying, ::testing::Values("float32", "native", "osc"),
                         [](const auto& test) { return std::string(test.param); });

TEST_F(LiveTest, EveryCommandIsAnsweredWithOneLineAndABadLineChangesNothing)
{
    start({"--channels", "2"});
    TestClient& record = recorder({"Gain[0]", "Gain[1]"});
    TestClient& play = player(2);
    play.play();
    const struct {
        const char* line;
        const char* answer;  // a regular expression for the whole line
    } cases[] = {
        {"gain 2 0.5", "error: gain 2 0.5: channel '2' is not one of 0 to 1"},
        {"gain 0", "error: gain 0: expected gain CH VALUE.*"},
        {"gain 0 loud", "error: gain 0 loud: value 'loud' is neither a decimal factor .*"},
        {"gain 0 nan", "error: gain 0 nan: .*"},
        {"gain -1 0.5", "error: gain -1 0.5: channel '-1' .*"},
        {"couple 5", "error: couple 5: channel '5' .*"},
        {"bypass maybe", "error: bypass maybe: expected bypass on\\|off"},
        {"mute", "error: mute: expected mute on\\|off"},
        {"repeat 0", "error: repeat 0: expected repeat R with R from 1 to 32 .*"},
        {"repeat 33", "error: repeat 33: expected repeat R with R from 1 to 32 .*"},
        {"pins int16", "error: pins int16: expected pins float32\\|native"},
        {"status now", "error: status now: status takes no argument"},
        {"louder", "error: louder: unknown command \\(try help\\)"},
        {"help", "commands: gain CH VALUE .*"},
        {"status", "status: peak Gain\\[0\\] [-0-9.inf]+, Gain\\[1\\] [-0-9.inf]+ dBFS; load [0-9.]+ %; xruns [0-9]+; .*"},
    };
    for (const auto& c : cases) {
        const std::string answer = tool->ask(c.line);
        EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer))) << c.line << " -> " << answer;
    }
    playToTheEnd(play);
    record.stopRecording();

    // Nothing changed: channel 0 is the unity render throughout (and channel 1 is the clock, unchanged).
    const auto unity = rendered(2, {"--pins", "float32"});
    std::size_t excused = 0;
    const auto frames = clocked(record.recording(1), record.xrunPositions(), &excused);
    expectMostFrames(frames, excused);
    EXPECT_EQ(differences(record.recording(0), frames, unity[0]), 0u);
    EXPECT_EQ(tool->ask("quit"), "ok quit");
    EXPECT_EQ(tool->wait(10s), 0);
}

TEST_F(LiveTest, OscMessagesAreTheCommandsAndABadOneIsAnErrorReplyThatChangesNothing)
{
    start({"--channels", "2", "--osc", "0"});
    OscClient osc(oscPort(tool->errorLines()));
    const struct {
        std::string path, types;
        std::vector<int> ints;
        std::vector<std::string> strings;
        std::vector<double> reals;
        const char* reply;  // a regular expression for the whole reply
    } cases[] = {
        {"/vorlanix/gain", "ii", {1, 2}, {}, {}, "ok gain 1 2"},
        {"/vorlanix/gain", "sf", {}, {"all"}, {0.5}, "ok gain all 0.5"},
        {"/vorlanix/bypass", "i", {1}, {}, {}, "ok bypass on"},
        {"/vorlanix/bypass", "F", {}, {}, {}, "ok bypass off"},
        {"/vorlanix/couple", "s", {}, {"off"}, {}, "ok couple off"},
        {"/vorlanix/status", "", {}, {}, {}, "status: peak Gain\\[0\\] .*"},
        {"/vorlanix/gain", "is", {2}, {"0.5"}, {}, "error: gain 2 0.5: channel '2' is not one of 0 to 1"},
        {"/vorlanix/gain", "is", {0}, {"-6 dB"}, {}, "error: /vorlanix/gain: argument 2 holds a blank; .*"},
        {"/vorlanix/gain", "iN", {0}, {}, {}, "error: /vorlanix/gain: argument 2 of type 'N': .*"},
        {"/vorlanix/louder", "", {}, {}, {}, "error: louder: unknown command \\(try help\\)"},
        {"/other/gain", "", {}, {}, {}, "error: OSC address /other/gain: expected /vorlanix/COMMAND, .*"},
    };
    for (const auto& c : cases) {
        const std::string reply = osc.ask(c.path, c.types, c.ints, c.strings, c.reals);
        EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << c.path << " " << c.types << " -> " << reply;
    }
    EXPECT_EQ(osc.askRaw("not OSC"), "error: a datagram that is no OSC message");
    // Standard input saw none of it, and still answers.
    EXPECT_EQ(tool->ask("quit"), "ok quit");
    EXPECT_EQ(tool->wait(10s), 0);
}

TEST_F(LiveTest, ReconfigurationsGiveWholePeriodsOfSilenceAndNothingElseWrong)
{
    start({"--channels", "2"});
    TestClient& record = recorder({"Gain[0]", "Gain[1]"});
    TestClient& play = player(2);
    EXPECT_EQ(tool->ask("gain 0 0.5"), "ok gain 0 0.5");
    play.play();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tool->ask("repeat 3"), "ok repeat 3: 6 outputs, float32 pins");
    EXPECT_NE(jack_port_by_name(record.client(), "fx:Gain[1] (2)"), nullptr);
    EXPECT_EQ(tool->ask("pins native"), "ok pins native: 6 outputs, native pins");
    EXPECT_EQ(tool->ask("repeat 1"), "ok repeat 1: 2 outputs, native pins");
    EXPECT_EQ(jack_port_by_name(record.client(), "fx:Gain[0] (1)"), nullptr);
    // A new period length: the tool prepares the effect for it on JACK's buffer-size callback.
    ASSERT_EQ(jack_set_buffer_size(record.client(), kPeriod / 2), 0);
    playToTheEnd(play);
    record.stopRecording();
    const std::string status = tool->ask("status");

    // Every frame carries the gained signal, or silence in whole periods while the effect was reconfigured.
    const auto half = rendered(2, {"--gain", "0=0.5"});
    const auto left = record.recording(0), clock = record.recording(1);
    const auto xruns = record.xrunPositions();
    std::size_t excused = 0;
    const auto frames = clocked(clock, xruns, &excused);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(differences(left, frames, half[0]), 0u);
    EXPECT_GT(frames.size(), kSignalFrames / 4) << excused << " near an xrun";
    const std::size_t shortest = kPeriod / 2;
    const auto onTime = clocked(std::vector<float>(clock.size(), clockSample(0)), xruns);
    std::vector<bool> checked(clock.size(), false);
    for (const auto& [position, frame] : onTime) checked[position] = true;
    for (std::size_t at = frames.front().position; at < frames.back().position; ++at) {
        if (clock[at] != 0.0f || !checked[at]) continue;
        const std::size_t period = at - at % shortest;
        bool quiet = true;
        for (std::size_t j = period; j < period + shortest; ++j) {
            quiet = quiet && ((clock[j] == 0.0f && left[j] == 0.0f) || !checked[j]);
        }
        ASSERT_TRUE(quiet) << "a period that is neither the signal nor silence at " << period;
    }

    // The status: the new period, and each output's peak since the start, in dBFS with one decimal (to a
    // tenth of a decibel: a period the server missed may hold the largest sample).
    const auto peakOf = [](const std::vector<float>& samples) {
        float most = 0.0f;
        for (const float sample : samples) most = std::max(most, std::fabs(sample));
        return 20.0 * std::log10(static_cast<double>(most));
    };
    std::smatch peaks;
    ASSERT_TRUE(std::regex_search(status, peaks, std::regex("^status: peak Gain\\[0\\] (-?[0-9.]+), Gain\\[1\\] (-?[0-9.]+) dBFS;")))
        << status;
    EXPECT_NEAR(std::stod(peaks[1]), peakOf(half[0]), 0.15) << status;
    EXPECT_NEAR(std::stod(peaks[2]), peakOf(half[1]), 0.15) << status;
    EXPECT_NE(status.find("; " + std::to_string(kPeriod / 2) + " frames at 48000 Hz"), std::string::npos) << status;
}

TEST_F(LiveTest, QuitAndSignalsDisconnectAndExitZeroWithASummary)
{
    for (const std::string end : {"quit", "SIGINT", "SIGTERM"}) {
        SCOPED_TRACE(end);
        // A client of its own name each time: the server may still be closing the one before.
        const std::string name = "fx-" + end;
        start({"--channels", "2"}, name);
        if (end == "quit") {
            EXPECT_EQ(tool->ask("quit"), "ok quit");
        } else {
            tool->signal(end == "SIGINT" ? SIGINT : SIGTERM);
        }
        EXPECT_EQ(tool->wait(10s), 0);
        EXPECT_EQ(jack_port_by_name(watcher().client(), (name + ":Gain[0]").c_str()), nullptr) << "the ports are gone";
        const auto lines = tool->errorLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("live: client " + name + ", 2 inputs, 2 outputs, float32 pins, 1024 "
                                                          "frames at 48000 Hz; .*")))
            << lines[0];
        EXPECT_TRUE(std::regex_match(lines[1], std::regex("live: peak .*; xruns [0-9]+; .*"))) << lines[1];
        tool.reset();
    }
}

TEST_F(LiveTest, ConnectsThePortsItIsGiven)
{
    // The watcher records nothing; its two input ports only receive connections.
    watch = std::make_unique<TestClient>(TestClient::Options{"watcher", {}, 2, 0, 0, 0});
    start({"--channels", "2", "--repeat", "2", "--connect-out", "watcher:in_1,,watcher:in_0"});
    const char** from = jack_port_get_all_connections(watcher().client(), jack_port_by_name(watcher().client(), "watcher:in_0"));
    ASSERT_NE(from, nullptr);
    EXPECT_STREQ(from[0], "fx:Gain[0] (1)");
    jack_free(from);
    from = jack_port_get_all_connections(watcher().client(), jack_port_by_name(watcher().client(), "watcher:in_1"));
    ASSERT_NE(from, nullptr);
    EXPECT_STREQ(from[0], "fx:Gain[0]");
    jack_free(from);
}

TEST_F(LiveTest, APortThatDoesNotExistIsAOneLineError)
{
    tool = std::make_unique<LiveTool>(std::vector<std::string>{"live", "--channels", "1", "--connect-in", "nobody:out"},
                                      scratch / "live.err");
    EXPECT_EQ(tool->wait(10s), 2);
    EXPECT_EQ(tool->errorLines(),
              std::vector<std::string>{"error: --connect-in nobody:out: no such port (jack_lsp lists them)"});
}

TEST_F(LiveTest, AServerKilledMidRunEndsTheToolWithOneLineAndStatusSeven)
{
    start({"--channels", "2"});
    TestClient& play = player(2);
    play.play();
    std::this_thread::sleep_for(200ms);
    clients.clear();
    watch.reset();
    server->kill();
    const auto status = tool->wait(10s);
    ASSERT_TRUE(status.has_value()) << "the tool hangs after its server died";
    EXPECT_EQ(*status, 7);
    const auto lines = tool->errorLines();
    ASSERT_EQ(lines.size(), 2u) << "the banner and one error line";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("error: the JACK server stopped.*"))) << lines[1];
}

TEST_F(LiveTest, XrunsOfASlowPeriodAreCountedInStatusAndAtTheEnd)
{
    start({"--channels", "1"});
    // A client that misses the deadline: every second period takes four periods' time.
    clients.push_back(std::make_unique<TestClient>(TestClient::Options{"staller", {{0.0f}}, 0, 0, 2, 85}));
    std::this_thread::sleep_for(600ms);
    const std::string answer = tool->ask("status");
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(answer, counted, std::regex("; xruns ([0-9]+);"))) << answer;
    EXPECT_GT(std::stoi(counted[1]), 0) << answer;
    clients.clear();
    EXPECT_EQ(tool->ask("quit"), "ok quit");
    EXPECT_EQ(tool->wait(10s), 0);
    const auto lines = tool->errorLines();
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(std::regex_search(lines.back(), counted, std::regex("; xruns ([0-9]+);"))) << lines.back();
    EXPECT_GT(std::stoi(counted[1]), 0);
}

TEST(LiveWithoutServer, IsAOneLineErrorNamingHowToStartOne)
{
    cli::RunOptions options;
    options.environment["JACK_DEFAULT_SERVER"] = "vorlanix-none-" + std::to_string(::getpid());
    const auto result = cli::runTool({"live", "--channels", "2"}, options);
    EXPECT_EQ(result.status, 7);
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find("no JACK server is running: start one, e.g. jackd -d dummy"), std::string::npos)
        << result.err;
}

TEST(LiveWithoutServer, RefusesALayoutTheEffectCannotTakeBeforeConnecting)
{
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"live", "--channels", "3", "--repeat", "22"}, "error: --repeat 22: 3 channels take 1 to 21 repetitions"},
        {{"live", "--channels", "2", "--connect-in", "a:b,c:d,e:f"}, "error: --connect-in names 3 ports for 2 inputs"},
        {{"live", "--channels", "65"}, "error: --channels: Value 65 not in range"},
        {{"live", "--channels", "2", "--pins", "int16"}, "error: --pins: int16 not in"},
    };
    for (const auto& c : cases) {
        const auto result = cli::runTool(c.arguments);
        EXPECT_EQ(result.status, 2) << c.error;
        ASSERT_EQ(result.errLines().size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
    }
}

}  // namespace
}  // namespace vorlanix::livetest
