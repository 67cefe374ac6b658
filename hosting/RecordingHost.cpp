#include "hosting/RecordingHost.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <unordered_map>

#include "host/ListInfo.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"

namespace vorlanix::hosting {

namespace {

// Which host each effect talks to. Effects on different threads send at the same time, so the map is
// guarded; the host itself is used by one thread at a time, like its effect.
std::mutex registryMutex;
std::unordered_map<ZQEffect*, RecordingHost*>& registry()
{
    static std::unordered_map<ZQEffect*, RecordingHost*> hosts;
    return hosts;
}

std::vector<std::uint8_t> copyBytes(const void* address, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return {bytes, bytes + size};
}

// The size of the value that ReportPropertyValue points at, by property.
std::size_t propertyValueSize(std::int32_t id)
{
    switch (id) {
    case kPropertyGainValue: return sizeof(double);
    case kPropertyPinType: return sizeof(PinFormat);
    default: return sizeof(std::int32_t);
    }
}

constexpr std::int32_t kMaxListItems = 64;  // a sanity bound on what a descriptor claims
constexpr std::size_t kMaxValueSize = 4096;   // and on a registered value size

void copyCompanion(Message& message)
{
    PropertyDescriptor descriptor;
    std::memcpy(&descriptor, message.record.data(), sizeof descriptor);
    if (descriptor.extra == nullptr) {
        return;
    }
    std::int32_t kind = 0;
    std::memcpy(&kind, descriptor.extra, sizeof kind);
    switch (kind) {
    case kCompanionRange: message.companion = copyBytes(descriptor.extra, sizeof(RangeInfo)); break;
    case kCompanionToggle: message.companion = copyBytes(descriptor.extra, sizeof(ToggleInfo)); break;
    case kCompanionList: {
        message.companion = copyBytes(descriptor.extra, sizeof(ListInfo));
        ListInfo list;
        std::memcpy(&list, descriptor.extra, sizeof list);
        if (list.items != nullptr && list.itemCount > 0 && list.itemCount <= kMaxListItems) {
            message.items = copyBytes(list.items, sizeof(ListItem) * static_cast<std::size_t>(list.itemCount));
        }
        break;
    }
    default: break;
    }
}

}  // namespace

bool operator==(const Call& a, const Call& b)
{
    const bool pointersMatch = a.pointer == kAnyPointer || b.pointer == kAnyPointer || a.pointer == b.pointer;
    return a.code == b.code && a.value == b.value && pointersMatch;
}

std::ostream& operator<<(std::ostream& out, const Call& call)
{
    const char* name = hostMessageName(static_cast<std::int32_t>(call.code));
    out << '{' << (name != nullptr ? name : "code") << '(' << static_cast<std::int32_t>(call.code) << "), "
        << call.value << ", ";
    if (call.pointer == kAnyPointer) {
        out << "any";
    } else {
        out << call.pointer;
    }
    return out << '}';
}

RecordingHost::RecordingHost()
{
    defaultFormat.typeFlags = kTypeNative;
    setBlockLength(512);
}

RecordingHost::~RecordingHost()
{
    const std::lock_guard<std::mutex> lock(registryMutex);
    for (ZQEffect* effect : attached_) {
        registry().erase(effect);
    }
}

void RecordingHost::setBlockLength(std::int32_t samples)
{
    defaultFormat.sampleCount = samples;
    defaultFormat.auxCount = samples;
    querySampleCount = samples;
}

void RecordingHost::attach(ZQEffect* effect)
{
    const std::lock_guard<std::mutex> lock(registryMutex);
    registry()[effect] = this;
    attached_.push_back(effect);
}

void RecordingHost::detach(ZQEffect* effect)
{
    const std::lock_guard<std::mutex> lock(registryMutex);
    registry().erase(effect);
    attached_.erase(std::remove(attached_.begin(), attached_.end(), effect), attached_.end());
}

std::int32_t RecordingHost::callback(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer)
{
    RecordingHost* host = nullptr;
    {
        const std::lock_guard<std::mutex> lock(registryMutex);
        const auto found = registry().find(effect);
        if (found != registry().end()) host = found->second;
    }
    return host != nullptr ? host->receive(effect, code, value, pointer) : 0;
}

std::int32_t RecordingHost::receive(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer)
{
    Message message;
    message.effect = effect;
    message.code = code;
    message.value = value;
    message.pointer = pointer;
    if (pointer != nullptr) {
        switch (static_cast<HostMessage>(code)) {
        case HostMessage::SetInputFormat:
        case HostMessage::SetOutputFormat:
        case HostMessage::GetDefaultFormat:  // as the effect hands it over, before the host fills it
            message.record = copyBytes(pointer, sizeof(PinFormat));
            break;
        case HostMessage::TableBlockA:
        case HostMessage::TableBlockB:
            if (value > 0) message.record = copyBytes(pointer, static_cast<std::size_t>(value));
            break;
        case HostMessage::RegisterProperty:
        case HostMessage::UpdatePropertyState:
            message.record = copyBytes(pointer, sizeof(PropertyDescriptor));
            copyCompanion(message);
            break;
        case HostMessage::ReportPropertyValue: {
            const auto registered = valueSizes.find(value);
            const std::size_t size = registered != valueSizes.end() && registered->second <= kMaxValueSize
                                         ? registered->second
                                         : propertyValueSize(value);
            message.record = copyBytes(pointer, size);
            break;
        }
        default:  // QuerySampleCount's pointer is the value 1, not an address
            break;
        }
    }

    std::int32_t answer = 0;
    if (static_cast<HostMessage>(code) == HostMessage::GetDefaultFormat) {
        if (fillDefaultFormat && pointer != nullptr) std::memcpy(pointer, &defaultFormat, sizeof defaultFormat);
    }
    if (static_cast<HostMessage>(code) == HostMessage::QuerySampleCount) {
        answer = querySampleCount;
    } else if (answerFor) {
        answer = answerFor(code);
    }

    // The actions below may call back into the effect, whose messages then grow the record: they are given
    // this message itself, never a reference into the record.
    const auto hook = hooks_.find(code);
    const bool hooked = hook != hooks_.end();
    if (recording) {
        if (onMessage || hooked) {
            messages_.push_back(message);
        } else {
            messages_.push_back(std::move(message));
        }
    }
    if (onMessage) onMessage(message);
    if (hooked) {
        const MessageHook action = hook->second;  // the hook may replace or remove itself
        action(effect, message);
    }
    return answer;
}

void RecordingHost::onCode(HostMessage code, MessageHook hook)
{
    if (hook) {
        hooks_[static_cast<std::int32_t>(code)] = std::move(hook);
    } else {
        hooks_.erase(static_cast<std::int32_t>(code));
    }
}

std::vector<Call> RecordingHost::calls() const
{
    std::vector<Call> result;
    result.reserve(messages_.size());
    for (const Message& message : messages_) {
        result.push_back({message.message(), message.value, message.pointer});
    }
    return result;
}

}  // namespace vorlanix::hosting
