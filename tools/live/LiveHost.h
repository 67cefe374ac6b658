// One effect instance driven live: its host callback is safe on an audio thread. It answers from a format
// set beforehand and copies every message into a ring allocated at construction, which another thread
// drains (and prints, for a trace); it allocates nothing, takes no lock and makes no system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "host/PinFormat.h"
#include "host/PropertyDescriptor.h"
#include "host/ZQEffect.h"
#include "hosting/Module.h"
#include "hosting/RecordingHost.h"
#include "tools/live/SpscQueue.h"

namespace vorlanix::live {

// A message as the callback copied it: its parameters and the bytes its pointer addressed, up to a
// descriptor's size (a gain table is cut there).
struct CopiedMessage {
    std::int32_t code;
    std::int32_t value;
    std::int32_t answer;
    std::int32_t recordSize;
    const void* pointer;
    std::uint8_t record[sizeof(PropertyDescriptor)];
};

class LiveHost {
public:
    // LoadEffect with this host's callback; throws hosting::ModuleError if the module creates no effect.
    explicit LiveHost(const hosting::Module& module);
    ~LiveHost();  // UnLoadEffect
    LiveHost(const LiveHost&) = delete;
    LiveHost& operator=(const LiveHost&) = delete;

    ZQEffect* effect() const { return effect_; }

    // What GetDefaultFormat and QuerySampleCount answer: native reals, blocks of `frames` samples. Set by
    // the thread that calls the effect next, before it does.
    void setBlockLength(std::int32_t frames) { blockLength_.store(frames, std::memory_order_relaxed); }

    // [the thread that calls the effect, one at a time] The callback's work for this instance.
    std::int32_t receive(std::int32_t code, std::int32_t value, void* pointer);

    // [one reading thread] Hands every copied message to `each` as a recorded message, oldest first.
    void drain(const std::function<void(const hosting::Message&, std::int32_t answer)>& each);
    // Messages that found the ring full and were dropped.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    const hosting::Module& module_;
    ZQEffect* effect_ = nullptr;
    std::atomic<std::int32_t> blockLength_{256};
    SpscQueue<CopiedMessage> messages_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace vorlanix::live
