// Our host library's handle on one effect instance of a loaded module (the object it drives is the
// contract's ZQEffect), with its own recording host, driven through raw table slots.
#pragma once

#include <cstdint>
#include <string>

#include "host/PinFormat.h"
#include "hosting/Module.h"
#include "hosting/RecordingHost.h"
#include "hosting/Slots.h"

namespace vorlanix::hosting {

class EffectInstance {
public:
    // LoadEffect with the recording host's callback; throws ModuleError if the module returns null.
    explicit EffectInstance(const Module& module, std::int32_t hostValueA = 0, std::int32_t hostValueB = 0);
    ~EffectInstance();  // UnLoadEffect
    EffectInstance(const EffectInstance&) = delete;
    EffectInstance& operator=(const EffectInstance&) = delete;

    ZQEffect* raw() const { return effect_; }
    RecordingHost& host() { return host_; }
    const Module& module() const { return module_; }

    template <class Result, class... Args>
    Result call(int slot, Args... args)
    {
        return callSlot<Result>(effect_, slot, args...);
    }

    // The operations, each through its slot.
    void getName(char* text) { call<void>(kSlotGetName, text); }
    std::string name();  // GetName into a 12-byte field, up to the first NUL
    void prepareProcessing() { call<void>(kSlotPrepareProcessing); }
    std::int32_t process(PinFormat** inputs, PinFormat** outputs, std::int32_t ignored = 0)
    {
        return call<std::int32_t>(kSlotProcess, inputs, outputs, ignored);
    }
    void endProcessing() { call<void>(kSlotEndProcessing); }
    bool getPinName(std::int32_t index, std::int32_t direction, char* text)
    {
        return call<bool>(kSlotGetPinName, index, direction, text);
    }
    std::string pinName(std::int32_t index, std::int32_t direction);  // into a 64-byte buffer
    std::int32_t notifyHostA() { return call<std::int32_t>(kSlotNotifyHostA); }
    std::int32_t notifyHostB() { return call<std::int32_t>(kSlotNotifyHostB); }
    std::int32_t inputCountHook(std::int32_t value, void* pointer)
    {
        return call<std::int32_t>(kSlotInputCountHook, value, pointer);
    }
    std::int32_t outputCountHook(std::int32_t value, void* pointer)
    {
        return call<std::int32_t>(kSlotOutputCountHook, value, pointer);
    }
    void setProperty(std::int32_t id, void* value, std::int32_t quiet = 0)
    {
        call<void>(kSlotSetProperty, id, value, quiet);
    }
    std::int32_t getProperty(std::int32_t id, void* value) { return call<std::int32_t>(kSlotGetProperty, id, value); }
    std::int32_t getDefaultPinFormat(std::int32_t ignored, std::int32_t direction, PinFormat* format)
    {
        return call<std::int32_t>(kSlotGetDefaultPinFormat, ignored, direction, format);
    }
    void dataBlockA() { call<void>(kSlotDataBlockA); }
    void dataBlockB() { call<void>(kSlotDataBlockB); }
    void setSampleRate(std::int32_t rate, std::int32_t flag) { call<void>(kSlotSetSampleRate, rate, flag); }
    void setBlockSize(std::int32_t size, std::int32_t flag) { call<void>(kSlotSetBlockSize, size, flag); }
    std::int32_t applyPinFormat(std::int32_t a, std::int32_t b, PinFormat* format)
    {
        return call<std::int32_t>(kSlotApplyPinFormat, a, b, format);
    }
    std::int32_t stepValue(std::int32_t id, std::int32_t selectorA, std::int32_t selectorB, double* value)
    {
        return call<std::int32_t>(kSlotStepValue, id, selectorA, selectorB, value);
    }
    void registerProperties() { call<void>(kSlotRegisterProperties); }

    // Typed property access, for hosts and tests that know the property's type.
    void setInt(std::int32_t id, std::int32_t value, std::int32_t quiet = 0) { setProperty(id, &value, quiet); }
    void setReal(std::int32_t id, double value, std::int32_t quiet = 0) { setProperty(id, &value, quiet); }
    std::int32_t getInt(std::int32_t id);
    double getReal(std::int32_t id);

private:
    const Module& module_;
    RecordingHost host_;
    ZQEffect* effect_ = nullptr;
};

}  // namespace vorlanix::hosting
