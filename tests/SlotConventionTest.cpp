// A slot called through the raw table gets its object and arguments exactly as from a member call that
// the compiler makes itself: on 32-bit Windows the object in ECX and the arguments on the stack, which
// the callee removes; elsewhere the object as the first argument. A probe effect compiled into this test
// records what arrives; a mismatch of conventions shows as a wrong object, shifted arguments or a
// corrupted stack after a few thousand calls.
#include <array>
#include <cstdint>
#include <cstring>

#include "host/ZQEffect.h"
#include "hosting/Slots.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using hosting::callSlot;

class Probe final : public ZQEffect {
public:
    Probe() : ZQEffect(nullptr, 0, 0) {}
    ~Probe() = default;

    std::int32_t Reserved23(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e,
                            std::int32_t f, std::int32_t g, std::int32_t h, std::int32_t i, std::int32_t j,
                            std::int32_t k) override
    {
        object = this;
        arguments = {a, b, c, d, e, f, g, h, i, j, k};
        return a - k;
    }

    bool GetPinName(std::int32_t index, std::int32_t direction, char* text) override
    {
        object = this;
        arguments = {index, direction};
        std::memcpy(text, "probe", 6);
        return direction == 1;
    }

    std::int32_t StepValue(std::int32_t id, std::int32_t selectorA, std::int32_t selectorB, double* value) override
    {
        object = this;
        arguments = {id, selectorA, selectorB};
        *value = *value * 2.0 + 0.25;
        return 1;
    }

    const ZQEffect* object = nullptr;
    std::array<std::int32_t, 11> arguments{};
};

TEST(SlotConvention, ObjectAndArgumentsArriveAsInAMemberCall)
{
    Probe probe;
    for (std::int32_t round = 0; round < 5000; ++round) {
        probe.object = nullptr;
        const std::int32_t result = callSlot<std::int32_t>(&probe, kSlotReserved23, round, std::int32_t{2},
                                                           std::int32_t{3}, std::int32_t{4}, std::int32_t{5},
                                                           std::int32_t{6}, std::int32_t{7}, std::int32_t{8},
                                                           std::int32_t{9}, std::int32_t{10}, -round);
        ASSERT_EQ(probe.object, &probe) << "round " << round;
        ASSERT_EQ(probe.arguments,
                  (std::array<std::int32_t, 11>{round, 2, 3, 4, 5, 6, 7, 8, 9, 10, -round})) << "round " << round;
        ASSERT_EQ(result, 2 * round);
    }

    // A one-byte truth value comes back, for either answer.
    char text[8] = {};
    EXPECT_TRUE(callSlot<bool>(&probe, kSlotGetPinName, std::int32_t{-4}, std::int32_t{1}, text));
    EXPECT_EQ(probe.arguments[0], -4);
    EXPECT_FALSE(callSlot<bool>(&probe, kSlotGetPinName, std::int32_t{9}, std::int32_t{0}, text));
    EXPECT_EQ(probe.arguments[0], 9);
    EXPECT_STREQ(text, "probe");

    // An address argument after three integers.
    double value = 1.5;
    probe.object = nullptr;
    EXPECT_EQ(callSlot<std::int32_t>(&probe, kSlotStepValue, std::int32_t{2}, std::int32_t{-1},
                                     std::int32_t{1}, &value),
              1);
    EXPECT_EQ(probe.object, &probe);
    EXPECT_EQ((std::array<std::int32_t, 3>{probe.arguments[0], probe.arguments[1], probe.arguments[2]}),
              (std::array<std::int32_t, 3>{2, -1, 1}));
    EXPECT_EQ(value, 3.25);
}

}  // namespace
}  // namespace vorlanix::testing
