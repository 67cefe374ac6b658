// The operation fuzzer's checks, through the interface only (OperationChecks.h).
#include "fuzz/OperationChecks.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/PinFormat.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"

namespace vorlanix::fuzzing {

using hosting::Call;
using M = HostMessage;

// Holds one effect under test to a model of its state, and aborts the process at the first
// difference. After an operation, checkMessages compares the host's log with the expected calls
// and then the records those messages carried; checkState then reads the properties and the gain
// table back. The log links the two: checkState requires it empty on entry and leaves it empty.
// checkInvariants stands apart from the model and judges a view gathered while a message is being
// handled. Each failure goes through breach, which reports the operation that currentOperation
// names at that moment.
const char* currentOperation = "";

void breach(int line, const char* format, ...)
{
    std::fprintf(stderr, "\n==== invariant breached (line %d) during %s: ", line, currentOperation);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "\n");
    // The checks count on not returning from here: a failed size check, for example, must stop
    // before the copy or index that follows it.
    std::abort();
}

namespace {

// The effect's limits: 1 to 64 channels, channels x repetitions at most 64, the current channel in range,
// or -1 while coupled.
void checkLimits(std::int32_t channels, std::int32_t repetitions, std::int32_t current, std::int32_t coupling)
{
    EXPECT(channels >= 1 && channels <= kMaxChannels);
    // With 3 channels, 21 repetitions pass (63 outputs) and 22 do not (66).
    EXPECT(repetitions >= 1 && channels * repetitions <= kMaxChannels);
    // Only the value 1 counts as coupled. The model stores whatever integer a coupling write
    // carries, so with 2 the current channel must still be an ordinary index.
    if (coupling == 1) {
        EXPECT_EQUAL(current, -1);
    } else {
        EXPECT(current >= 0 && current < channels);
    }
}

// The object's raw bytes, padding included, for comparison with a recorded message. A value to be
// compared this way should be cleared with memset first, as padding would otherwise be
// indeterminate.
template <class T>
std::vector<std::uint8_t> bytes(const T& value)
{
    std::vector<std::uint8_t> result(sizeof(T));
    std::memcpy(result.data(), &value, sizeof(T));
    return result;
}

}  // namespace

void checkMessages(hosting::EffectInstance& effect, const std::vector<Call>& expected, const Model& model,
                   const MessageContext& context)
{
    const auto& messages = effect.host().messages();
    const std::vector<Call> actual = effect.host().calls();
    const std::size_t common = std::min(actual.size(), expected.size());
    // The common part is compared before the lengths, so a missing or extra message in the middle
    // is reported at the place where the sequences part, not merely as a wrong total.
    for (std::size_t i = 0; i < common; ++i) {
        if (!(actual[i] == expected[i])) {
            breach(__LINE__, "message %zu is {%d, %d, %p}, expected {%d, %d, %p} (%zu sent, %zu expected)", i,
                   static_cast<int>(actual[i].code), actual[i].value, actual[i].pointer,
                   static_cast<int>(expected[i].code), expected[i].value, expected[i].pointer, actual.size(),
                   expected.size());
        }
    }
    if (actual.size() != expected.size()) {
        breach(__LINE__, "%zu messages sent, expected %zu", actual.size(), expected.size());
    }
    checkAnnouncementsWellFormed(effect, actual);

    const auto& host = effect.host();
    PinFormat zero;
    std::memset(&zero, 0, sizeof zero);
    // If the host leaves the request unanswered, the record stays as the effect cleared it, so the
    // announcement must carry zeros.
    const PinFormat filled = host.fillDefaultFormat ? host.defaultFormat : zero;
    const void* announced = nullptr;  // the record of the present announcement
    for (const auto& message : messages) {
        switch (message.message()) {
        case M::GetDefaultFormat:
            // Requests of the work buffers and of the pin layout clear their record first.
            if (!context.readingPinType) EXPECT(message.record == bytes(zero));
            break;
        // A new announcement may use a record at another address, so the address is learned afresh
        // from its first format message.
        case M::SetInputCount: announced = nullptr; break;
        case M::SetInputFormat:
        case M::SetOutputFormat:
            if (message.pointer != context.appliedFormat) {
                // One record, as the host filled it, serves every pin of an announcement.
                EXPECT(message.record == bytes(filled));
                if (announced == nullptr) announced = message.pointer;
                EXPECT(message.pointer == announced);
            }
            break;
        case M::TableBlockA:
        case M::TableBlockB: checkTable(message, model); break;
        case M::UpdatePropertyState: {
            // The size comes first because the copy below reads a whole descriptor from the
            // recorded bytes.
            EXPECT(message.record.size() == sizeof(PropertyDescriptor));
            PropertyDescriptor notice;
            std::memcpy(&notice, message.record.data(), sizeof notice);
            EXPECT_EQUAL(notice.propertyId, kPropertyCurrentChannel);
            // Enabled only at coupling 0 exactly: a stored 2 gives 0 here, although the current
            // channel then still reads as an index and not -1.
            EXPECT_EQUAL(notice.enabled, model.coupling == 0 ? 1 : 0);
            EXPECT(notice.extra == nullptr);
            EXPECT_EQUAL(notice.typeCode, 0);
            EXPECT_EQUAL(notice.name[0], 0);
            break;
        }
        default: break;
        }
    }
}

void checkAnnouncementsWellFormed(hosting::EffectInstance& effect, const std::vector<Call>& calls)
{
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].code != M::SetInputCount) continue;
        const std::int32_t inputs = calls[i].value;
        EXPECT(inputs >= 1 && inputs <= kMaxChannels);
        // Makes sure that the entry after the input formats exists. With i = 0 and 2 inputs, the
        // formats are entries 1 and 2 and the output count is entry 3, so at least 4 calls are
        // needed.
        EXPECT(i + static_cast<std::size_t>(inputs) + 1 < calls.size());
        for (std::int32_t pin = 0; pin < inputs; ++pin) {
            const Call& call = calls[i + 1 + static_cast<std::size_t>(pin)];
            EXPECT(call.code == M::SetInputFormat && call.value == pin);
        }
        const std::size_t at = i + 1 + static_cast<std::size_t>(inputs);
        EXPECT(calls[at].code == M::SetOutputCount);
        const std::int32_t outputs = calls[at].value;
        // The remainder cannot divide by zero, since inputs was found to be at least 1 above.
        EXPECT(outputs >= inputs && outputs <= kMaxChannels && outputs % inputs == 0);
        EXPECT(at + static_cast<std::size_t>(outputs) < calls.size());
        for (std::int32_t pin = 0; pin < outputs; ++pin) {
            const Call& call = calls[at + 1 + static_cast<std::size_t>(pin)];
            EXPECT(call.code == M::SetOutputFormat && call.value == pin);
        }
        // These are the counts at the time of the check, so two announcements in one list must
        // both carry the final ones. Going from 2 channels x 32 repetitions to 3 channels cuts the
        // repetitions to 21, and both announcements then say 3 and 63.
        EXPECT_EQUAL(inputs, effect.getInt(kPropertyChannels));
        EXPECT_EQUAL(outputs, inputs * effect.getInt(kPropertyRepetitions));
    }
}

void checkTable(const hosting::Message& message, const Model& model)
{
    EXPECT_EQUAL(message.value, model.channels * 16);
    EXPECT(message.pointer != nullptr);
    EXPECT_EQUAL(message.record.size(), static_cast<std::size_t>(model.channels) * sizeof(ChannelGain));
    for (std::int32_t c = 0; c < model.channels; ++c) {
        ChannelGain entry;
        std::memcpy(&entry, message.record.data() + static_cast<std::size_t>(c) * sizeof entry, sizeof entry);
        const ChannelGain& wanted = model.gains[static_cast<std::size_t>(c)];
        // The gain is compared bit by bit: a NaN matches itself only with the same payload, and
        // -0.0 differs from 0.0, neither of which == would give.
        if (std::memcmp(&entry.value, &wanted.value, sizeof entry.value) != 0 || entry.scale != wanted.scale) {
            breach(__LINE__, "gain entry %d is {%g, %d}, expected {%g, %d}", c, entry.value, entry.scale,
                   wanted.value, wanted.scale);
        }
        for (std::uint8_t reserved : entry.reserved) EXPECT_EQUAL(reserved, 0);
    }
}

void checkState(hosting::EffectInstance& effect, const Model& model)
{
    currentOperation = "state check";
    // The log must have been cleared after the operation's own messages were checked; otherwise
    // they would be taken for messages sent by the reads below.
    EXPECT(effect.host().messages().empty());
    const std::int32_t channels = effect.getInt(kPropertyChannels);
    const std::int32_t repetitions = effect.getInt(kPropertyRepetitions);
    const std::int32_t current = effect.getInt(kPropertyCurrentChannel);
    const std::int32_t coupling = effect.getInt(kPropertyCoupling);
    checkLimits(channels, repetitions, current, coupling);
    EXPECT_EQUAL(channels, model.channels);
    EXPECT_EQUAL(repetitions, model.repetitions);
    EXPECT_EQUAL(coupling, model.coupling);
    // The model keeps the real index while coupled, though the interface shows -1; the gain and
    // scale reads below must still be those of that index.
    EXPECT_EQUAL(current, model.coupling == 1 ? -1 : model.current);
    EXPECT_EQUAL(effect.getInt(kPropertyBypass), model.bypass);
    EXPECT_EQUAL(effect.getInt(kPropertyMute), model.mute);
    EXPECT_EQUAL(effect.getInt(kPropertyGainScale), model.gains[static_cast<std::size_t>(model.current)].scale);
    const double value = effect.getReal(kPropertyGainValue);
    // Compared as bytes because EXPECT_EQUAL converts to an integer, which would drop the fraction
    // and cannot hold a NaN.
    EXPECT(std::memcmp(&value, &model.gains[static_cast<std::size_t>(model.current)].value, sizeof value) == 0);
    EXPECT(effect.host().messages().empty());  // reading sends nothing

    effect.dataBlockA();  // the table, 16 bytes per channel, readable in full
    EXPECT_EQUAL(effect.host().messages().size(), 1u);
    EXPECT(effect.host().messages()[0].message() == M::TableBlockA);
    checkTable(effect.host().messages()[0], model);
    // The next operation's messages are compared from the first entry on, so this table message
    // must not stay in the log.
    effect.host().clear();
}

// Takes no model, because the harness moves its model to the outcome before it calls the effect;
// in the middle of an operation the two may rightly differ.
void checkInvariants(const InterfaceView& view, const hosting::Message& message, bool justSent)
{
    const std::int32_t channels = view.channels;
    const std::int32_t repetitions = view.repetitions;
    const std::int32_t current = view.current;
    checkLimits(channels, repetitions, current, view.coupling);
    EXPECT_EQUAL(view.tableValue, channels * 16);
    EXPECT_EQUAL(view.tableSize, static_cast<std::size_t>(channels) * sizeof(ChannelGain));
    if (!justSent) return;
    switch (message.message()) {
    // The effect must therefore have its new counts in force before it announces them. With 3
    // channels and 21 repetitions, the output count is 63 and output pins run from 0 to 62.
    case M::SetInputCount: EXPECT_EQUAL(message.value, channels); break;
    case M::SetOutputCount: EXPECT_EQUAL(message.value, channels * repetitions); break;
    case M::SetInputFormat: EXPECT(message.value >= 0 && message.value < channels); break;
    case M::SetOutputFormat: EXPECT(message.value >= 0 && message.value < channels * repetitions); break;
    default: break;
    }
}

}  // namespace vorlanix::fuzzing
