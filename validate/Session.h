// What a check works with inside the runner: the loaded module's three exports, effect instances driven
// through raw table slots under the validator's own host (which records every message with the thread
// and the operation it came from), guarded memory, and the findings the check reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/PinFormat.h"
#include "host/PropertyDescriptor.h"
#include "host/ZQEffect.h"
#include "hosting/DynamicLibrary.h"
#include "hosting/Slots.h"
#include "validate/ModuleFile.h"
#include "validate/Platform.h"
#include "validate/Protocol.h"
#include "validate/Watch.h"

namespace vorlanix::validate {

class Session;

using LoadEffectFunction = ZQEffect*(VORLANIX_C_CALL*)(vorlanix::hostCallback, std::int32_t, std::int32_t);
using UnLoadEffectFunction = std::int32_t(VORLANIX_C_CALL*)(ZQEffect*);
using DefaultsFunction = void(VORLANIX_C_CALL*)(char*, std::int32_t*, void*);

// One message as the validator's host received it.
struct ReceivedMessage {
    std::int32_t code = 0;
    std::int32_t value = 0;
    void* pointer = nullptr;
    int depth = 0;                // operations of this instance running when it came; 0: none (after return)
    int call = 0;                 // which outermost operation of the instance it came in (1, 2, ...)
    std::int32_t contextId = 0;   // the property id of the SetProperty running, if any
    void* contextValue = nullptr; // the value address given to that SetProperty
    const char* stray = "";       // for a message the host took from no running operation: why
    std::string during;           // the innermost operation running, or "no operation"
    std::vector<std::uint8_t> record;     // bytes at pointer during the call: pin format, descriptor, value
    std::vector<std::uint8_t> companion;  // a descriptor's companion record, by its kind and recordSize
    std::vector<std::uint8_t> items;      // a choice list's items
};

// A property as the module registered it.
struct RegisteredProperty {
    std::int32_t id = 0;
    std::string name;
    std::int32_t typeCode = 0;
    std::int32_t valueSize = 0;
    bool hasRange = false;
    double minimum = 0;
    double maximum = 0;
    std::int32_t choices = 0;  // items of a choice list
    std::vector<std::int32_t> choiceValues;  // each item's value, read through its value address

    std::string label() const;  // "property 4 'Num Channels'"
};

// One effect instance under the validator's host.
class Instance {
public:
    Instance(Session& session, ZQEffect* effect);
    ~Instance();  // UnLoadEffect, unless destroy() ran
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    ZQEffect* raw() const { return effect_; }
    Session& session() { return session_; }

    // Calls slot `slot`, naming the operation for crash reports and for the messages it sends.
    template <class Result, class... Args>
    Result call(const std::string& operation, int slot, Args... args);

    std::int32_t destroy();  // UnLoadEffect now

    // Every message this instance sent, in order.
    std::vector<ReceivedMessage> messages;
    // Called after each message is recorded and answered, while the effect waits for the answer: a host
    // that calls back into the effect does it here.
    std::function<void(Instance&, const ReceivedMessage&)> onMessage;

    // The host's answers: the block length for GetDefaultFormat and QuerySampleCount, and a fixed answer
    // per code for the rest (0 where none is set).
    std::int32_t blockLength = 512;
    std::map<std::int32_t, std::int32_t> answers;

    // Set by a check around SetProperty, so that ReportPropertyValue can be held to its value address.
    std::int32_t contextId = 0;
    void* contextValue = nullptr;

    // Receives one message (the host callback lands here).
    std::int32_t receive(std::int32_t code, std::int32_t value, void* pointer);

    int depth() const { return depth_; }
    // Whether a message on this thread now belongs to a running operation of this instance (any thread may ask).
    bool inCallOnThisThread() const { return depth_ > 0 && caller_.load() == std::this_thread::get_id(); }

    // Called after every outermost operation returns, with its name (the floating-point check's hook).
    std::function<void(const std::string& operation)> afterCall;

private:
    Session& session_;
    ZQEffect* effect_;
    std::atomic<int> depth_{0};     // read by the host callback on any thread
    int calls_ = 0;
    std::atomic<std::thread::id> caller_{};
    std::vector<std::string> operations_;
    bool destroyed_ = false;
};

// Pin counts of an instance and where they came from.
struct PinLayout {
    int inputs = 0;
    int outputs = 0;
    std::string source;
};

struct SessionOptions {
    int level = 5;
    std::uint64_t seed = 1;
};

class Session {
public:
    Session(const std::string& modulePath, LineSink& sink, const SessionOptions& options);
    ~Session();

    const std::string& modulePath() const { return modulePath_; }
    const ModuleFile& file() const { return file_; }
    const SessionOptions& options() const { return options_; }
    bool loaded() const { return library_ != nullptr; }
    const std::string& loadError() const { return loadError_; }

    LoadEffectFunction loadEffect = nullptr;
    UnLoadEffectFunction unloadEffect = nullptr;
    DefaultsFunction defaults = nullptr;
    void* symbol(const char* name) const;
    // Gives up the session's own hold on the module library (its exports become null), and takes it again;
    // between the two a check may load and unload the library itself.
    void releaseLibrary();
    bool reacquireLibrary();

    // A new instance; null (with a failure reported) when LoadEffect gives none.
    std::unique_ptr<Instance> create(std::int32_t valueA = 0, std::int32_t valueB = 0);

    // Reports. fail() counts as the check's severity; warn() always as a warning; note() never fails.
    void fail(const std::string& reason);
    void warn(const std::string& reason);
    void note(const std::string& reason);
    void skip(const std::string& reason);
    void infer(const std::string& text);
    // A digest of bytes the check produced, under a label naming them ("block 2, output pin 0"): the
    // driver compares the digests of two processes for a check that runs in both.
    void digest(const std::string& label, const std::vector<std::uint8_t>& bytes);
    void operation(const std::string& text);
    bool failed() const { return failures_ > 0; }
    int failures() const { return failures_; }

    // The properties an instance registers (RegisterProperties is called on it).
    std::vector<RegisteredProperty> registerProperties(Instance& instance);
    // The pin counts: the last count announcements of the instance, else the defaults record's first two
    // words; printed as an inference.
    PinLayout layout(Instance& instance);

    // Messages that reached the host outside every operation: from an effect address it does not know,
    // after the operation returned, or on another thread than the caller's. They are kept here (under a
    // lock, since they may come from any thread) and never touch an instance's record.
    std::vector<ReceivedMessage> strayMessages() const;
    // Allocates nothing (room is reserved beforehand), so that it costs a counted life nothing.
    std::int32_t receiveStray(std::int32_t code, std::int32_t value, void* pointer, const char* why);
    // Messages sent during LoadEffect, before the effect's address was known; also kept in the instance.
    std::vector<ReceivedMessage> creationMessages;
    std::int32_t receiveUnattached(std::int32_t code, std::int32_t value, void* pointer);

private:
    std::vector<ReceivedMessage> stray_;

public:

    // The instance that a message from `effect` belongs to (LoadEffect's messages: the one being made).
    Instance* instanceOf(ZQEffect* effect);
    void attach(Instance* instance);
    void detach(Instance* instance);

private:
    std::string modulePath_;
    LineSink& sink_;
    SessionOptions options_;
    ModuleFile file_;
    std::unique_ptr<hosting::DynamicLibrary> library_;
    std::string loadError_;
    std::map<ZQEffect*, Instance*> instances_;
    int failures_ = 0;
    std::vector<std::string> inferred_;
    std::atomic<bool> creating_{false};
    std::atomic<std::thread::id> creator_{};

public:
    // The value size of each registered property, by id: what ReportPropertyValue's pointer addresses.
    std::map<std::int32_t, std::int32_t> valueSizes;
};

// The host callback that every instance of the validator gets.
std::int32_t VORLANIX_C_CALL validatorCallback(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer);

template <class Result, class... Args>
Result Instance::call(const std::string& operation, int slot, Args... args)
{
    // The host's bookkeeping is never watched: a check may watch a call (validate/Watch.h).
    watch::Pause bookkeeping;
    session_.operation(operation);
    operations_.push_back(operation);
    if (depth_ == 0) {
        caller_.store(std::this_thread::get_id());
        ++calls_;
    }
    ++depth_;
    struct Leave {
        Instance& instance;
        ~Leave()
        {
            const watch::Pause pause;
            --instance.depth_;
            const std::string name = std::move(instance.operations_.back());
            instance.operations_.pop_back();
            // The fault handler names the operation running again, not the nested one that returned.
            if (!instance.operations_.empty()) setLastOperation(instance.operations_.back());
            if (instance.depth_ == 0 && instance.afterCall) instance.afterCall(name);
        }
    } leave{*this};
    bookkeeping.end();
    return hosting::callSlot<Result>(effect_, slot, args...);
}

// Text helpers for reasons.
std::string hex(std::uint64_t value);
std::string quotedText(const char* bytes, std::size_t size);  // printable, up to the first NUL or size

}  // namespace vorlanix::validate
