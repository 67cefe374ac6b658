// Parts of the live host on their own: the queue between the command loop and the audio thread, and the
// port names made from pin names.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdint>
#include <string>
#include <thread>

#include "tools/live/PortNames.h"
#include "tools/live/SpscQueue.h"

namespace vorlanix::live {
namespace {

TEST(SpscQueue, HoldsItsCapacityRefusesMoreAndGivesItemsBackInOrderAcrossTheWrap)
{
    SpscQueue<int> queue(5);
    ASSERT_EQ(queue.capacity(), 8u);
    int item = 0;
    EXPECT_FALSE(queue.pop(item));
    for (int round = 0; round < 3; ++round) {  // the indexes run past the storage's end
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.push(round * 100 + i));
        EXPECT_FALSE(queue.push(-1)) << "a full queue takes nothing";
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(queue.pop(item));
            EXPECT_EQ(item, round * 100 + i);
        }
        EXPECT_FALSE(queue.pop(item));
    }
}

TEST(SpscQueue, TwoThreadsPassEveryItemOnceInOrder)
{
    struct Item {
        std::uint64_t number;
        std::uint64_t check;  // a second word, so that a torn copy shows
    };
    SpscQueue<Item> queue(64);
    constexpr std::uint64_t kItems = 20000;
    std::thread producer([&] {
        for (std::uint64_t n = 0; n < kItems;) {
            if (queue.push({n, ~n})) {
                ++n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t expected = 0, wrong = 0;
    Item item{};
    while (expected < kItems) {
        if (!queue.pop(item)) {
            std::this_thread::yield();
            continue;
        }
        wrong += item.number != expected || item.check != ~expected ? 1 : 0;
        ++expected;
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(queue.pop(item));
}

TEST(PortNames, KeepWhatJackTakesAndReplaceWhatItCannot)
{
    const struct {
        const char* pin;
        const char* port;
    } cases[] = {
        {"Input[0]", "Input[0]"},
        {"Gain[1] (2)", "Gain[1] (2)"},
        {"Left:Right", "Left_Right"},
        {"tab\there", "tab_here"},
        {"caf\xc3\xa9", "caf__"},
        {"", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(portName(c.pin), c.port) << c.pin;
    // A name too long for a full port name is cut to what fits beside the longest client name.
    const std::string cut = portName(std::string(400, 'x'));
    EXPECT_EQ(static_cast<int>(cut.size()), jack_port_name_size() - jack_client_name_size() - 1);
}

}  // namespace
}  // namespace vorlanix::live
