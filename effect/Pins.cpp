// Pin names and the effect's default pin format.
#include <cstdint>
#include <cstdio>

#include "effect/PlugIn.h"

namespace vorlanix {

namespace {
// Holds every name that any 32-bit index produces, e.g. "Gain[0] (2147483647)".
constexpr std::size_t kPinNameLimit = 32;
constexpr std::int32_t kDirectionInput = 0;
constexpr std::int32_t kDirectionOutput = 1;
}  // namespace

bool PlugIn::GetPinName(std::int32_t index, std::int32_t direction, char* text)
{
    if (text == nullptr) {
        return true;
    }
    if (direction == kDirectionInput) {
        std::snprintf(text, kPinNameLimit, "Input[%d]", static_cast<int>(index));
    } else if (direction == kDirectionOutput) {
        // Output k carries repetition k / channelCount of channel k % channelCount.
        if (index < channelCount) {
            std::snprintf(text, kPinNameLimit, "Gain[%d]", static_cast<int>(index));
        } else {
            std::snprintf(text, kPinNameLimit, "Gain[%d] (%d)", static_cast<int>(index % channelCount),
                          static_cast<int>(index / channelCount));
        }
    }
    return true;
}

std::int32_t PlugIn::GetDefaultPinFormat(std::int32_t, std::int32_t direction, PinFormat* format)
{
    if ((direction != kDirectionInput && direction != kDirectionOutput) || format == nullptr) {
        return -1;
    }
    // The pointer parameter of this message is the value 1, not an address.
    const std::int32_t count =
        send(HostMessage::QuerySampleCount, 0, reinterpret_cast<void*>(static_cast<std::intptr_t>(1)));
    format->typeFlags = kTypeNative;
    format->auxFlag = 0;
    format->sampleCount = count;
    format->auxCount = count;
    return direction;
}

}  // namespace vorlanix
