// The live host's process callback under a real JACK server, watched from outside (RealtimeWatch): while
// it runs the effect, applies every kind of change, outputs silence through reconfigurations and follows a
// new period length, it allocates nothing, takes no lock and makes no system call.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <thread>

#include "LiveSupport.h"
#include "RealtimeWatch.h"
#include "hosting/Module.h"
#include "tools/live/LiveEngine.h"

namespace vorlanix::livetest {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeAudioThread, AllocatesNothingTakesNoLockAndMakesNoSystemCall)
{
    JackServer server(256);
    const hosting::Module module(VORLANIX_MODULE_PATH);
    live::LiveSetup setup;
    setup.channels = 4;
    setup.name = "fx";
    realtime::watchRegistrations(true);
    live::LiveEngine engine(module, setup, {});
    realtime::watchRegistrations(false);

    std::vector<std::vector<float>> signals;
    for (int c = 0; c < 4; ++c) signals.push_back(testSignal(96000, c));
    TestClient player({"player", signals, 0, 0, 0, 0});
    TestClient recorder({"recorder", {}, 4, 4 * 96000, 0, 0});
    for (int c = 0; c < 4; ++c) {
        player.connect(player.outputName(c), "fx:Input[" + std::to_string(c) + "]");
        recorder.connect("fx:Gain[" + std::to_string(c) + "]", recorder.inputName(c));
    }
    player.play();

    const live::Change changes[] = {
        {live::Change::Gain, 0, -6.0, true, false}, {live::Change::Gain, -1, 0.5, false, false},
        {live::Change::Couple, 2, 1.0, false, false}, {live::Change::Gain, 1, 3.0, true, false},
        {live::Change::Uncouple, -1, 1.0, false, false}, {live::Change::Bypass, -1, 1.0, false, true},
        {live::Change::Bypass, -1, 1.0, false, false}, {live::Change::Mute, -1, 1.0, false, true},
        {live::Change::Mute, -1, 1.0, false, false},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& change : changes) {
            ASSERT_TRUE(engine.send(change));
            std::this_thread::sleep_for(15ms);
        }
        engine.reconfigure(round + 2, round % 2 == 0 ? live::LivePins::Native : live::LivePins::Float32);
    }
    // A new period length reaches the engine through JACK's buffer-size callback.
    ASSERT_EQ(jack_set_buffer_size(player.client(), 128), 0);
    std::this_thread::sleep_for(150ms);
    for (const auto& change : changes) ASSERT_TRUE(engine.send(change));
    std::this_thread::sleep_for(150ms);

    const live::LiveStatus status = engine.status();
    EXPECT_EQ(status.frames, 128u);
    EXPECT_GT(status.periods, 50u);
    const realtime::Report report = realtime::report();
    EXPECT_GE(report.callbacks, status.periods);  // silent periods too, when one fell in a reconfiguration
    EXPECT_EQ(report.allocations, 0u);
    EXPECT_EQ(report.locks, 0u);
    if (report.systemCallsWatched) {
        EXPECT_TRUE(report.systemCalls.empty()) << "system call " << report.systemCalls.front() << " and "
                                                << report.systemCalls.size() - 1 << " more";
    } else {
        std::cout << "system calls not watched: this kernel has no syscall user dispatch\n";
    }
}

}  // namespace
}  // namespace vorlanix::livetest
