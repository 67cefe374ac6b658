// The interface through which a host drives an effect: 26 operations in fixed table slots, each with a
// default, and the base part that every effect object starts with.
//
// Slot n of the object's table is position n of the host contract on every compiler. Position 0 is a
// single destroy slot: a virtual destructor would take two slots under the Itanium ABI, so the base has
// none. Destroy() runs the effect's destruction and UnLoadEffect releases the memory afterwards.
#pragma once

#include <cstdint>

#include "host/HostMessage.h"
#include "host/PinFormat.h"

namespace vorlanix {

class ZQEffect {
public:
    ZQEffect(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB);

    ZQEffect(const ZQEffect&) = delete;
    ZQEffect& operator=(const ZQEffect&) = delete;

    /* 0 */ virtual void Destroy();
    /* 1 */ virtual void GetName(char* text);
    /* 2 */ virtual void PrepareProcessing();
    /* 3 */ virtual std::int32_t Process(PinFormat** inputs, PinFormat** outputs, std::int32_t ignored);
    /* 4 */ virtual void EndProcessing();
    /* 5 */ virtual bool GetPinName(std::int32_t index, std::int32_t direction, char* text);
    /* 6 */ virtual std::int32_t NotifyHostA();
    /* 7 */ virtual std::int32_t NotifyHostB();
    /* 8 */ virtual std::int32_t InputCountHook(std::int32_t value, void* pointer);
    /* 9 */ virtual std::int32_t OutputCountHook(std::int32_t value, void* pointer);
    /* 10 */ virtual void SetProperty(std::int32_t id, void* value, std::int32_t quiet);
    /* 11 */ virtual std::int32_t GetProperty(std::int32_t id, void* value);
    /* 12 */ virtual std::int32_t GetDefaultPinFormat(std::int32_t ignored, std::int32_t direction, PinFormat* format);
    /* 13 */ virtual std::int32_t Reserved13();
    /* 14 */ virtual std::int32_t Reserved14(std::int32_t a);
    /* 15 */ virtual std::int32_t Reserved15(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                             std::int32_t e, std::int32_t f, std::int32_t g);
    /* 16 */ virtual std::int32_t Reserved16(std::int32_t a, std::int32_t b);
    /* 17 */ virtual void DataBlockA();
    /* 18 */ virtual void DataBlockB();
    /* 19 */ virtual void SetSampleRate(std::int32_t rate, std::int32_t flag);
    /* 20 */ virtual void SetBlockSize(std::int32_t size, std::int32_t flag);
    /* 21 */ virtual void Reserved21(std::int32_t a, std::int32_t b, std::int32_t c);
    /* 22 */ virtual std::int32_t ApplyPinFormat(std::int32_t ignoredA, std::int32_t ignoredB, PinFormat* format);
    /* 23 */ virtual std::int32_t Reserved23(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                             std::int32_t e, std::int32_t f, std::int32_t g, std::int32_t h,
                                             std::int32_t i, std::int32_t j, std::int32_t k);
    /* 24 */ virtual std::int32_t StepValue(std::int32_t id, std::int32_t selectorA, std::int32_t selectorB,
                                            double* value);
    /* 25 */ virtual void RegisterProperties();

    // Base part, in the order of the host contract. Set at construction and never changed afterwards.
    vorlanix::hostCallback hostCallback;  // every message to the host goes through it
    std::uint8_t reservedArea[12];        // never read or written
    std::uint8_t reservedFlag;
    std::int32_t hostValueA;              // second argument of LoadEffect, stored only
    std::int32_t reservedWordA;
    std::int32_t reservedWordB;
    std::int32_t hostValueB;              // third argument of LoadEffect, stored only
    std::int32_t reservedWordC;

protected:
    ~ZQEffect() = default;  // not virtual: destruction goes through Destroy(), slot 0

    // Sends one message to the host and returns its answer; a missing callback answers 0.
    std::int32_t send(HostMessage code, std::int32_t value, void* pointer)
    {
        return hostCallback != nullptr ? hostCallback(this, static_cast<std::int32_t>(code), value, pointer) : 0;
    }
};

inline constexpr int kOperationCount = 26;

}  // namespace vorlanix
