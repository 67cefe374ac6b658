// A host that answers an effect's messages and records every one of them, in order, with a copy of the
// record its pointer addresses taken during the call (records live only for the call).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <vector>

#include "host/HostMessage.h"
#include "host/PinFormat.h"
#include "host/ZQEffect.h"

namespace vorlanix::hosting {

struct Message {
    ZQEffect* effect = nullptr;
    std::int32_t code = 0;
    std::int32_t value = 0;
    void* pointer = nullptr;
    std::vector<std::uint8_t> record;     // bytes at pointer: PinFormat, PropertyDescriptor, gain table, value
    std::vector<std::uint8_t> companion;  // for a descriptor: the record at its extra address
    std::vector<std::uint8_t> items;      // for a choice list: its items

    HostMessage message() const { return static_cast<HostMessage>(code); }

    // The record as a T (the record must hold at least sizeof(T) bytes).
    template <class T>
    T as() const;
    template <class T>
    T companionAs() const;
};

// The short form of a message that sequence comparisons use: code, integer and pointer parameter.
// A pointer of kAnyPointer matches every pointer.
struct Call {
    HostMessage code;
    std::int32_t value = 0;
    const void* pointer = nullptr;

    friend bool operator==(const Call& a, const Call& b);
};
inline const void* const kAnyPointer = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(-1));
std::ostream& operator<<(std::ostream& out, const Call& call);

class RecordingHost {
public:
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // The callback to give LoadEffect. It finds the host of the sending effect; an effect must be
    // attached to its host before it sends a message.
    static std::int32_t VORLANIX_C_CALL callback(ZQEffect* effect, std::int32_t code, std::int32_t value,
                                                 void* pointer);
    void attach(ZQEffect* effect);
    void detach(ZQEffect* effect);

    // Answers. GetDefaultFormat copies defaultFormat into the effect's record (unless fillDefaultFormat
    // is false); QuerySampleCount answers querySampleCount; every other message answers answerFor(code), or 0.
    PinFormat defaultFormat{};
    bool fillDefaultFormat = true;
    std::int32_t querySampleCount = 512;
    std::function<std::int32_t(std::int32_t code)> answerFor;

    // The size of the value that ReportPropertyValue points at, by property, as the module registered it; a
    // property not listed has the size of the gain effect's property of that id (4 bytes for an unknown id).
    std::map<std::int32_t, std::size_t> valueSizes;

    // Sets the block length of the default format and the QuerySampleCount answer together.
    void setBlockLength(std::int32_t samples);

    // Called after each message has been recorded, while the effect is still inside the call.
    std::function<void(const Message&)> onMessage;

    // An action to run from inside the handling of every message with one code, as a host does that calls
    // back into the effect while it answers: after the message has been recorded, answered (a
    // GetDefaultFormat record already filled) and passed to onMessage, and before the effect gets the
    // answer. The hook receives the sending effect, whose operations it may call; the messages that those
    // calls send are recorded after this one, and may run hooks of their own. Setting an empty hook
    // removes the code's hook.
    using MessageHook = std::function<void(ZQEffect* effect, const Message& message)>;
    void onCode(HostMessage code, MessageHook hook);
    void clearHooks() { hooks_.clear(); }

    // Recording can be switched off for long runs (renders), where only onMessage is wanted.
    bool recording = true;

    const std::vector<Message>& messages() const { return messages_; }
    std::vector<Call> calls() const;
    void clear() { messages_.clear(); }

private:
    std::int32_t receive(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer);

    std::vector<Message> messages_;
    std::vector<ZQEffect*> attached_;
    std::map<std::int32_t, MessageHook> hooks_;
};

template <class T>
T Message::as() const
{
    T result{};
    if (record.size() >= sizeof(T)) std::memcpy(&result, record.data(), sizeof(T));
    return result;
}

template <class T>
T Message::companionAs() const
{
    T result{};
    if (companion.size() >= sizeof(T)) std::memcpy(&result, companion.data(), sizeof(T));
    return result;
}

}  // namespace vorlanix::hosting
