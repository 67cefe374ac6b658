// Reading and writing the gain effect's properties, and the one-decibel step.
#include <cmath>
#include <cstring>

#include "effect/PlugIn.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"

namespace vorlanix {

namespace {

// Values travel by address with no alignment promise.
template <class T>
T readValue(const void* value)
{
    T result;
    std::memcpy(&result, value, sizeof result);
    return result;
}

template <class T>
void writeValue(void* value, T result)
{
    std::memcpy(value, &result, sizeof result);
}

constexpr std::int32_t clampTo(std::int32_t value, std::int32_t low, std::int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

constexpr double kStepSnap = 1e-6;  // a stepped gain closer than this to 0 dB is exactly +0.0

}  // namespace

void PlugIn::SetProperty(std::int32_t id, void* value, std::int32_t quiet)
{
    if (value == nullptr) {
        return;
    }
    const ReconfigurationScope scope(
        *this, id == kPropertyChannels || id == kPropertyRepetitions || id == kPropertyPinType);
    switch (id) {
    case kPropertyBypass:
        bypass = readValue<std::int32_t>(value);
        send(HostMessage::PropertyChanged, kPropertyBypass, nullptr);
        break;
    case kPropertyPinType:
        ChangePinFormat(static_cast<PinFormat*>(value));
        return;  // never echoed
    case kPropertyGainValue: {
        const double requested = readValue<double>(value);
        ChannelGain& entry = gainTable[currentChannel];
        if (!(requested == entry.value)) {  // IEEE: -0.0 equals 0.0, a NaN equals nothing
            entry.value = requested;
            send(HostMessage::PropertyChanged, kPropertyGainValue, nullptr);
        }
        break;
    }
    case kPropertyGainScale: {
        const std::int32_t requested = readValue<std::int32_t>(value);
        ChannelGain& entry = gainTable[currentChannel];
        if (requested != entry.scale) {
            entry.scale = requested;
            send(HostMessage::PropertyChanged, kPropertyGainScale, nullptr);
        }
        break;
    }
    case kPropertyChannels:
        ChangeChannelCount(readValue<std::int32_t>(value));
        break;
    case kPropertyCurrentChannel: {
        const std::int32_t requested = readValue<std::int32_t>(value);
        if (requested != currentChannel) {
            currentChannel = clampTo(requested, 0, channelCount - 1);
            send(HostMessage::PropertyChanged, kPropertyCurrentChannel, nullptr);
            send(HostMessage::PropertyChanged, kPropertyGainValue, nullptr);
            send(HostMessage::PropertyChanged, kPropertyGainScale, nullptr);
        }
        break;
    }
    case kPropertyCoupling: {
        coupling = readValue<std::int32_t>(value);
        send(HostMessage::PropertyChanged, kPropertyCoupling, nullptr);
        send(HostMessage::PropertyChanged, kPropertyCurrentChannel, nullptr);
        // "Current Channel" is enabled exactly while coupling is off.
        PropertyDescriptor notice;
        std::memset(&notice, 0, sizeof notice);
        notice.propertyId = kPropertyCurrentChannel;
        notice.enabled = coupling == 0 ? 1 : 0;
        send(HostMessage::UpdatePropertyState, 2, &notice);
        break;
    }
    case kPropertyRepetitions:
        ChangeRepetitionCount(readValue<std::int32_t>(value));
        break;
    case kPropertyMute:
        mute = readValue<std::int32_t>(value);
        send(HostMessage::PropertyChanged, kPropertyMute, nullptr);
        return;  // never echoed
    default:
        return;
    }
    if (quiet == 0) {
        // The echo carries the caller's own address, so it shows what was asked, not what was stored.
        send(HostMessage::ReportPropertyValue, id, value);
    }
}

std::int32_t PlugIn::GetProperty(std::int32_t id, void* value)
{
    if (value == nullptr) {
        return 0;
    }
    switch (id) {
    case kPropertyBypass: writeValue(value, bypass); return 1;
    case kPropertyPinType: {
        // The effect stores no format: it hands on the host's default, whole. The record is cleared
        // first so that nothing of the effect's stack reaches the caller if the host fills only part.
        PinFormat format;
        std::memset(&format, 0, sizeof format);
        send(HostMessage::GetDefaultFormat, 0, &format);
        std::memcpy(value, &format, sizeof format);
        return 1;
    }
    case kPropertyGainValue: writeValue(value, gainTable[currentChannel].value); return 1;
    case kPropertyGainScale: writeValue(value, gainTable[currentChannel].scale); return 1;
    case kPropertyChannels: writeValue(value, channelCount); return 1;
    case kPropertyCurrentChannel: writeValue(value, coupling == 1 ? std::int32_t{-1} : currentChannel); return 1;
    case kPropertyCoupling: writeValue(value, coupling); return 1;
    case kPropertyRepetitions: writeValue(value, repetitions); return 1;
    case kPropertyMute: writeValue(value, mute); return 1;
    default: return 0;
    }
}

std::int32_t PlugIn::StepValue(std::int32_t id, std::int32_t selectorA, std::int32_t selectorB, double* value)
{
    if (value == nullptr || id != kPropertyGainValue || selectorA != 1 || selectorB != 2) {
        return 0;
    }
    const ChannelGain& entry = gainTable[currentChannel];
    if (entry.scale != kScaleDecibels) {
        return 0;
    }
    // The incoming value gives only the direction; the step starts from the stored gain.
    const double direction = readValue<double>(value);
    if (direction > 0.0) {
        writeValue(value, entry.value + 1.0);
    } else if (direction < 0.0) {
        writeValue(value, entry.value - 1.0);
    }
    if (std::fabs(readValue<double>(value)) < kStepSnap) {  // false for a NaN, which stays
        writeValue(value, 0.0);
    }
    return 1;
}

}  // namespace vorlanix
