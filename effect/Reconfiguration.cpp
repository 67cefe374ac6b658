// Changing the channel count, the repetition count and the pin format, and announcing the pin layout.
#include <cstdlib>
#include <cstring>

#include "effect/PlugIn.h"
#include "host/PropertyId.h"

namespace vorlanix {

namespace {
constexpr std::int32_t clampTo(std::int32_t value, std::int32_t low, std::int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}
}  // namespace

// A host may call back into the effect from inside any message sent here, so the effect is complete
// whenever a message leaves it: every count, the current channel, the gain table and the work buffers are
// stored before the first message, and the steps after a message work from the state as the host's
// calls left it (another change may have run in between).
void PlugIn::ChangeChannelCount(std::int32_t requested)
{
    if (requested == channelCount) {  // compared before clamping
        return;
    }
    const std::int32_t newCount = clampTo(requested, 1, kMaxChannels);
    const std::int32_t oldCount = channelCount;

    // The table always moves to new storage. Without it the effect stays exactly as it was.
    auto* table = static_cast<ChannelGain*>(std::calloc(static_cast<std::size_t>(newCount), sizeof(ChannelGain)));
    if (table == nullptr) {
        return;
    }
    const ReconfigurationScope scope(*this);
    const std::int32_t kept = oldCount < newCount ? oldCount : newCount;
    std::memcpy(table, gainTable, static_cast<std::size_t>(kept) * sizeof(ChannelGain));  // reserved bytes too
    for (std::int32_t c = kept; c < newCount; ++c) {
        table[c].value = 1.0;
        table[c].scale = kScaleLinear;
    }
    std::free(gainTable);
    gainTable = table;

    FreeWorkBuffers();  // while channelCount still holds the old count
    channelCount = newCount;
    // The corrections that the messages below announce are made before the first of them.
    const bool currentMoves = currentChannel > newCount - 1;
    if (currentMoves) {
        currentChannel = newCount - 1;
    }
    const bool repetitionsForced = repetitions * newCount > kMaxChannels;
    if (repetitionsForced) {
        repetitions = kMaxChannels / newCount;
    }

    PinFormat record;
    BuildWorkBuffers(record);  // also when no set existed before

    if (currentMoves) {
        send(HostMessage::PropertyChanged, kPropertyCurrentChannel, nullptr);
        send(HostMessage::PropertyChanged, kPropertyGainValue, nullptr);
        send(HostMessage::PropertyChanged, kPropertyGainScale, nullptr);
    }
    if (repetitionsForced) {
        AnnounceRepetitions();
    }
    AnnouncePins(record);
    send(HostMessage::PropertyChanged, kPropertyChannels, nullptr);
}

void PlugIn::ChangeRepetitionCount(std::int32_t requested)
{
    const std::int32_t limit = kMaxChannels / channelCount;
    if (requested == repetitions) {  // compared before clamping
        return;
    }
    const ReconfigurationScope scope(*this);
    repetitions = clampTo(requested, 1, limit);
    AnnounceRepetitions();
}

void PlugIn::AnnounceRepetitions()
{
    PinFormat record;
    std::memset(&record, 0, sizeof record);
    send(HostMessage::GetDefaultFormat, 0, &record);
    AnnouncePins(record);
    send(HostMessage::PropertyChanged, kPropertyRepetitions, nullptr);
}

// The counts are read afresh for every message: a change that the host makes from inside one of them has
// announced its own layout, and the rest of this announcement then stays within it.
void PlugIn::AnnouncePins(PinFormat& record)
{
    send(HostMessage::SetInputCount, channelCount, nullptr);
    for (std::int32_t i = 0; i < channelCount; ++i) {
        send(HostMessage::SetInputFormat, i, &record);
    }
    send(HostMessage::SetOutputCount, outputCount(), nullptr);
    for (std::int32_t k = 0; k < outputCount(); ++k) {
        send(HostMessage::SetOutputFormat, k, &record);
    }
}

void PlugIn::ChangePinFormat(PinFormat* format)
{
    if (format == nullptr || (format->typeFlags & kAcceptedFormatMask) == 0) {
        return;  // refused without a message
    }
    const ReconfigurationScope scope(*this);
    send(HostMessage::BeginPinUpdate, 0, nullptr);
    for (std::int32_t i = 0; i < channelCount; ++i) {
        send(HostMessage::SetInputFormat, i, format);  // the caller's record itself
    }
    for (std::int32_t k = 0; k < outputCount(); ++k) {
        send(HostMessage::SetOutputFormat, k, format);
    }
    ResizeWorkBuffers(*format);
    send(HostMessage::EndPinUpdate, 0, nullptr);
    send(HostMessage::PropertyChanged, kPropertyPinType, nullptr);
}

std::int32_t PlugIn::ApplyPinFormat(std::int32_t, std::int32_t, PinFormat* format)
{
    ChangePinFormat(format);
    return 0;
}

}  // namespace vorlanix
