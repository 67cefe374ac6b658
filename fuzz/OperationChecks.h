// What the operation fuzzer holds the effect to: the model of its state as the interface shows it, and the
// checks of an operation's messages, of the state after it and of the invariants at every message, all
// through the interface only. A breach prints what was expected and aborts, so that the fuzzer keeps the
// input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ChannelGain.h"
#include "hosting/EffectInstance.h"
#include "hosting/RecordingHost.h"
#include "reference/ReferenceKernel.h"

namespace vorlanix::fuzzing {

// The operation in progress, named in a breach's report.
extern const char* currentOperation;

[[noreturn]] void breach(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define EXPECT(condition)                                                                                        \
    do {                                                                                                         \
        if (!(condition)) ::vorlanix::fuzzing::breach(__LINE__, "%s", #condition);                               \
    } while (0)
#define EXPECT_EQUAL(actual, expected)                                                                           \
    do {                                                                                                         \
        const long long actualValue = static_cast<long long>(actual);                                            \
        const long long expectedValue = static_cast<long long>(expected);                                        \
        if (actualValue != expectedValue)                                                                        \
            ::vorlanix::fuzzing::breach(__LINE__, "%s is %lld, expected %lld", #actual, actualValue,             \
                                        expectedValue);                                                          \
    } while (0)

// What the effect's state should be, as far as the interface shows it.
struct Model {
    std::int32_t channels = 2;
    std::int32_t repetitions = 1;
    std::int32_t current = 0;
    std::int32_t coupling = 0;
    std::int32_t bypass = 0;
    std::int32_t mute = 0;
    std::vector<ChannelGain> gains = std::vector<ChannelGain>(2, ChannelGain{1.0, kScaleLinear, {}});
    bool hasSet = false;
    bool setKnown = true;                   // false: no set, or one of no samples (a block shows nothing of it)
    std::int32_t length = 0;                // N, while a set is present
    std::vector<std::vector<double>> work;  // the work buffers, which keep their contents between blocks

    std::int32_t outputs() const { return channels * repetitions; }

    void freeSet()
    {
        hasSet = false;
        setKnown = true;
        length = 0;
        work.clear();
    }
    void noSetOrEmptySet()
    {
        freeSet();
        setKnown = false;
    }
    void buildSet(std::int32_t count)
    {
        freeSet();
        if (count < 0) return;  // no set, never a partial one
        hasSet = true;
        length = count;
        work.assign(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(count), 0.0));
    }
    double gain(std::int32_t channel) const
    {
        if (bypass == 1) return 1.0;
        const ChannelGain& entry = gains[static_cast<std::size_t>(coupling == 1 ? current : channel)];
        return entry.scale == kScaleDecibels ? decibelsToGain(entry.value) : entry.value;
    }
};

// What the operation's messages should be besides their sequence: the harness's record of a pin-format
// change in progress (whose messages carry the caller's record, not an announcement's) and whether the
// pin layout was asked for (whose request need not clear its record).
struct MessageContext {
    const void* appliedFormat = nullptr;
    bool readingPinType = false;
};

// Compares what the host received during the operation with what was expected, then checks the records
// the messages carried.
void checkMessages(hosting::EffectInstance& effect, const std::vector<hosting::Call>& expected, const Model& model,
                   const MessageContext& context);

// Independently of the model: every SetInputCount n is followed by SetInputFormat 0..n-1 in order,
// SetOutputCount m and SetOutputFormat 0..m-1, and n and m are the counts the effect then reports.
void checkAnnouncementsWellFormed(hosting::EffectInstance& effect, const std::vector<hosting::Call>& calls);

// The gain table as handed over: 16 bytes per channel, the model's values and codes, reserved bytes 0.
void checkTable(const hosting::Message& message, const Model& model);

// The state after every operation, read through the interface, against the limits and the model.
void checkState(hosting::EffectInstance& effect, const Model& model);

// What the interface shows at a message: the counts, the current channel and coupling, and the gain table
// as TableBlockA hands it over.
struct InterfaceView {
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t current;
    std::int32_t coupling;
    std::int32_t tableValue;
    std::size_t tableSize;
};

// What must hold whenever the effect sends a message; `justSent`: the message itself is also checked
// against the counts (not after calls back from inside it, which may have changed them since).
void checkInvariants(const InterfaceView& view, const hosting::Message& message, bool justSent);

}  // namespace vorlanix::fuzzing
