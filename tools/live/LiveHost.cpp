/*
 * Connects each loaded effect to the LiveHost that owns it, answers the effect's messages at once
 * and keeps copies for later reading. The constructor loads the effect and enters it in a
 * process-wide table; the C callback looks the effect up there and passes the message to
 * receive(). That fills in the reply and pushes a copy into the ring, which drain() empties from
 * another thread. The destructor removes the table entry before it unloads the effect.
 */
#include "tools/live/LiveHost.h"

#include <array>
#include <cstring>

#include "host/PropertyId.h"

namespace vorlanix::live {

namespace {

// Which host each live effect talks to: a fixed table of atomic entries, so that the callback finds its
// host without a lock or an allocation. A process drives a few live instances at most.
constexpr std::size_t kMaxInstances = 16;
struct Entry {
    std::atomic<ZQEffect*> effect{nullptr};
    std::atomic<LiveHost*> host{nullptr};
};
std::array<Entry, kMaxInstances> registry;

LiveHost* hostOf(ZQEffect* effect)
{
    for (auto& entry : registry) {
        if (entry.effect.load(std::memory_order_acquire) == effect) return entry.host.load(std::memory_order_acquire);
    }
    return nullptr;
}

std::int32_t VORLANIX_C_CALL liveCallback(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer)
{
    LiveHost* host = hostOf(effect);
    // An effect with no entry gets the answer 0, and its message is not recorded.
    return host != nullptr ? host->receive(code, value, pointer) : 0;
}

// How many bytes the message's pointer addresses, as the recording host copies them.
std::int32_t recordSize(std::int32_t code, std::int32_t value)
{
    switch (static_cast<HostMessage>(code)) {
    case HostMessage::SetInputFormat:
    case HostMessage::SetOutputFormat:
    case HostMessage::GetDefaultFormat: return sizeof(PinFormat);
    case HostMessage::TableBlockA:
    case HostMessage::TableBlockB: return value > 0 ? value : 0;
    case HostMessage::RegisterProperty:
    case HostMessage::UpdatePropertyState: return sizeof(PropertyDescriptor);
    case HostMessage::ReportPropertyValue:
        // Here value is the property's id, not a size, and it decides the type that the pointer
        // addresses.
        return value == kPropertyGainValue ? sizeof(double)
                                           : value == kPropertyPinType ? sizeof(PinFormat) : sizeof(std::int32_t);
    default: return 0;  // QuerySampleCount's pointer is the value 1, not an address
    }
}

}  // namespace

LiveHost::LiveHost(const hosting::Module& module) : module_(module), messages_(1024)
{
    effect_ = module_.loadEffect(&liveCallback, 0, 0);
    if (effect_ == nullptr) throw hosting::ModuleError("module '" + module_.path() + "' could not create an effect");
    // Construction sends no message, so the effect has none to send before its entry is complete.
    for (auto& entry : registry) {
        // A failed exchange overwrites expected with the occupant's pointer, so it must be null
        // again for each slot.
        ZQEffect* expected = nullptr;
        if (entry.effect.compare_exchange_strong(expected, effect_, std::memory_order_acq_rel)) {
            entry.host.store(this, std::memory_order_release);
            return;
        }
    }
    // The destructor does not run when a constructor throws, so the effect has to be unloaded
    // here.
    module_.unloadEffect(effect_);
    throw hosting::ModuleError("too many live effect instances in one process");
}

LiveHost::~LiveHost()
{
    for (auto& entry : registry) {
        ZQEffect* expected = effect_;
        // Clearing the entry frees the slot for another instance, and a message sent during the
        // unload no longer reaches this object.
        if (entry.effect.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) break;
    }
    module_.unloadEffect(effect_);
}

std::int32_t LiveHost::receive(std::int32_t code, std::int32_t value, void* pointer)
{
    CopiedMessage message;
    message.code = code;
    message.value = value;
    message.pointer = pointer;
    message.answer = 0;
    message.recordSize = 0;
    if (pointer != nullptr) {
        const std::int32_t size = recordSize(code, value);
        message.recordSize = size < static_cast<std::int32_t>(sizeof message.record)
                                 ? size
                                 : static_cast<std::int32_t>(sizeof message.record);
        // The copy is taken before any reply is written, so for GetDefaultFormat the record holds
        // what the effect passed in, not the format it gets back.
        std::memcpy(message.record, pointer, static_cast<std::size_t>(message.recordSize));
    }
    const std::int32_t frames = blockLength_.load(std::memory_order_relaxed);
    if (static_cast<HostMessage>(code) == HostMessage::GetDefaultFormat && pointer != nullptr) {
        PinFormat format{};
        format.typeFlags = kTypeNative;
        format.sampleCount = frames;
        format.auxCount = frames;
        std::memcpy(pointer, &format, sizeof format);
    } else if (static_cast<HostMessage>(code) == HostMessage::QuerySampleCount) {
        message.answer = frames;
    }
    // A full ring loses only the trace copy: the effect still gets its answer.
    if (!messages_.push(message)) dropped_.fetch_add(1, std::memory_order_relaxed);
    return message.answer;
}

void LiveHost::drain(const std::function<void(const hosting::Message&, std::int32_t answer)>& each)
{
    CopiedMessage copied;
    while (messages_.pop(copied)) {
        hosting::Message message;
        message.effect = effect_;
        message.code = copied.code;
        message.value = copied.value;
        // This is the address as the effect sent it, and what it pointed to may be gone by now;
        // read the bytes from record instead.
        message.pointer = const_cast<void*>(copied.pointer);
        message.record.assign(copied.record, copied.record + copied.recordSize);
        each(message, copied.answer);
    }
}

}  // namespace vorlanix::live
