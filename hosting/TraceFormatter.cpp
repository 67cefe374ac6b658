#include "hosting/TraceFormatter.h"

#include <charconv>
#include <cstring>
#include <sstream>

#include "host/ChannelGain.h"
#include "host/ListInfo.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"

namespace vorlanix::hosting {

const char* propertyName(std::int32_t id)
{
    switch (id) {
    case kPropertyBypass: return "Bypass";
    case kPropertyPinType: return "Pin Type";
    case kPropertyGainValue: return "Gain Channel Value";
    case kPropertyGainScale: return "Gain Channel Scale";
    case kPropertyChannels: return "Num Channels";
    case kPropertyCurrentChannel: return "Current Channel";
    case kPropertyCoupling: return "Coupling Channel";
    case kPropertyRepetitions: return "Num Repetitions";
    case kPropertyMute: return "Mute";
    default: return nullptr;
    }
}

std::string typeFlagsName(std::int32_t typeFlags)
{
    static constexpr struct {
        std::int32_t bit;
        const char* name;
    } kBits[] = {{kTypeNative, "native"}, {kTypeInt32, "int32"},     {kTypeInt16, "int16"},
                 {kTypeInt8, "int8"},     {kTypeFloat32, "float32"}, {kTypeFloat64, "float64"},
                 {kTypeNoEncodingA, "1"}, {kTypeNoEncodingB, "256"}};
    std::string text;
    std::int32_t rest = typeFlags;
    for (const auto& entry : kBits) {
        if ((typeFlags & entry.bit) == 0) continue;
        if (!text.empty()) text += '|';
        text += entry.name;
        rest &= ~entry.bit;
    }
    if (rest != 0) {
        if (!text.empty()) text += '|';
        text += "0x" + [rest] {
            std::ostringstream hex;
            hex << std::hex << static_cast<std::uint32_t>(rest);
            return hex.str();
        }();
    }
    return text.empty() ? "none" : text;
}

namespace {

// The shortest text that reads back as the same real.
std::string real(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string quoted(const char* text, std::size_t size)
{
    return '"' + std::string(text, strnlen(text, size)) + '"';
}

void describePinFormat(std::ostream& out, const PinFormat& format)
{
    out << "PinFormat{typeFlags=" << format.typeFlags << " (" << typeFlagsName(format.typeFlags) << ")"
        << " auxFlag=" << static_cast<int>(format.auxFlag) << " sampleCount=" << format.sampleCount
        << " auxCount=" << format.auxCount << '}';
}

void describeCompanion(std::ostream& out, const Message& message)
{
    if (message.companion.size() < sizeof(std::int32_t)) return;
    std::int32_t kind = 0;
    std::memcpy(&kind, message.companion.data(), sizeof kind);
    switch (kind) {
    case kCompanionRange: {
        const auto range = message.companionAs<RangeInfo>();
        out << " RangeInfo{maximum=" << real(range.maximum) << " minimum=" << real(range.minimum)
            << " rangeFlag=" << static_cast<int>(range.rangeFlag) << '}';
        break;
    }
    case kCompanionToggle: {
        const auto toggle = message.companionAs<ToggleInfo>();
        out << " ToggleInfo{on=" << quoted(toggle.onLabel, sizeof toggle.onLabel)
            << " off=" << quoted(toggle.offLabel, sizeof toggle.offLabel) << '}';
        break;
    }
    case kCompanionList: {
        const auto list = message.companionAs<ListInfo>();
        out << " ListInfo{itemCount=" << list.itemCount << " items=";
        for (std::size_t offset = 0; offset + sizeof(ListItem) <= message.items.size();
             offset += sizeof(ListItem)) {
            ListItem item;
            std::memcpy(&item, message.items.data() + offset, sizeof item);
            out << (offset == 0 ? "" : ",") << quoted(item.label, sizeof item.label);
            if (item.valueAddress != nullptr) out << '=' << *item.valueAddress;  // lives as long as the effect
        }
        out << '}';
        break;
    }
    default: out << " companion kind=" << kind; break;
    }
}

void describeProperty(std::ostream& out, std::int32_t id, const std::vector<Registration>* registrations)
{
    out << " property=" << id;
    if (registrations != nullptr) {
        if (const Registration* registration = findById(*registrations, id)) out << " (" << registration->name << ')';
        return;
    }
    const char* name = propertyName(id);
    if (name != nullptr) out << " (" << name << ')';
}

// The type of a property's value: the registered one, else the gain effect's.
std::int32_t valueType(std::int32_t id, const std::vector<Registration>* registrations)
{
    if (registrations != nullptr) {
        const Registration* registration = findById(*registrations, id);
        return registration != nullptr ? registration->typeCode : kPropertyInt32;
    }
    switch (id) {
    case kPropertyGainValue: return kPropertyReal;
    case kPropertyPinType: return kPropertyPinFormat;
    default: return kPropertyInt32;
    }
}

}  // namespace

std::string formatMessage(const Message& message, std::int32_t answer, const std::vector<Registration>* registrations)
{
    std::ostringstream out;
    const char* name = hostMessageName(message.code);
    out << (name != nullptr ? name : "Unknown") << '(' << message.code << ')';

    switch (message.message()) {
    case HostMessage::SetInputCount:
    case HostMessage::SetOutputCount: out << " count=" << message.value; break;
    case HostMessage::SetInputFormat:
    case HostMessage::SetOutputFormat:
        out << " pin=" << message.value << ' ';
        describePinFormat(out, message.as<PinFormat>());
        break;
    case HostMessage::GetDefaultFormat: out << " value=" << message.value << " (record for the host to fill)"; break;
    case HostMessage::QuerySampleCount: out << " value=" << message.value << " answer=" << answer; break;
    case HostMessage::TableBlockA:
    case HostMessage::TableBlockB: {
        out << " bytes=" << message.value << " gains=[";
        for (std::size_t offset = 0; offset + sizeof(ChannelGain) <= message.record.size();
             offset += sizeof(ChannelGain)) {
            ChannelGain gain;
            std::memcpy(&gain, message.record.data() + offset, sizeof gain);
            out << (offset == 0 ? "" : ", ") << real(gain.value) << (gain.scale == kScaleDecibels ? " dB" : "");
            if (gain.scale != kScaleDecibels && gain.scale != kScaleLinear) out << " (scale " << gain.scale << ')';
        }
        out << ']';
        break;
    }
    case HostMessage::RegisterProperty:
    case HostMessage::UpdatePropertyState: {
        const auto descriptor = message.as<PropertyDescriptor>();
        out << " value=" << message.value << " PropertyDescriptor{propertyId=" << descriptor.propertyId
            << " name=" << quoted(descriptor.name, sizeof descriptor.name)
            << " enabled=" << static_cast<int>(descriptor.enabled) << " typeCode=" << descriptor.typeCode
            << " valueSize=" << descriptor.valueSize << '}';
        describeCompanion(out, message);
        break;
    }
    case HostMessage::PropertyChanged: describeProperty(out, message.value, registrations); break;
    case HostMessage::ReportPropertyValue: {
        describeProperty(out, message.value, registrations);
        const std::int32_t type = valueType(message.value, registrations);
        if (type == kPropertyReal && message.record.size() >= sizeof(double)) {
            out << " value=" << real(message.as<double>());
        } else if (type == kPropertyPinFormat && message.record.size() >= sizeof(PinFormat)) {
            out << ' ';
            describePinFormat(out, message.as<PinFormat>());
        } else if (message.record.size() >= sizeof(std::int32_t)) {
            out << " value=" << message.as<std::int32_t>();
        }
        break;
    }
    default:
        out << " value=" << message.value;
        if (message.pointer != nullptr) out << " pointer=" << message.pointer;
        break;
    }
    return out.str();
}

}  // namespace vorlanix::hosting
