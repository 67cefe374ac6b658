// The interface through which a host drives an effect: 26 operations in fixed table slots, each with a
// default, and the base part that every effect object starts with.
//
// Slot n of the object's table is position n of the host contract on every compiler. Position 0 is a
// single destroy slot: a virtual destructor would take two slots under the Itanium ABI, so the base has
// none. Destroy() runs the effect's destruction and UnLoadEffect releases the memory afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/HostMessage.h"
#include "host/PinFormat.h"

namespace vorlanix {

// The table slot of each operation: the one list of the slot numbers. ZQEffect declares its operations in
// this order, which puts each in its slot.
enum OperationSlot : int {
    kSlotDestroy = 0,
    kSlotGetName = 1,
    kSlotPrepareProcessing = 2,
    kSlotProcess = 3,
    kSlotEndProcessing = 4,
    kSlotGetPinName = 5,
    kSlotNotifyHostA = 6,
    kSlotNotifyHostB = 7,
    kSlotInputCountHook = 8,
    kSlotOutputCountHook = 9,
    kSlotSetProperty = 10,
    kSlotGetProperty = 11,
    kSlotGetDefaultPinFormat = 12,
    kSlotReserved13 = 13,
    kSlotReserved14 = 14,
    kSlotReserved15 = 15,
    kSlotReserved16 = 16,
    kSlotDataBlockA = 17,
    kSlotDataBlockB = 18,
    kSlotSetSampleRate = 19,
    kSlotSetBlockSize = 20,
    kSlotReserved21 = 21,
    kSlotApplyPinFormat = 22,
    kSlotReserved23 = 23,
    kSlotStepValue = 24,
    kSlotRegisterProperties = 25,
};

inline constexpr int kOperationCount = kSlotRegisterProperties + 1;
static_assert(kOperationCount == 26);

class ZQEffect {
public:
    ZQEffect(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB);

    ZQEffect(const ZQEffect&) = delete;
    ZQEffect& operator=(const ZQEffect&) = delete;

    virtual void Destroy();
    virtual void GetName(char* text);
    virtual void PrepareProcessing();
    virtual std::int32_t Process(PinFormat** inputs, PinFormat** outputs, std::int32_t ignored);
    virtual void EndProcessing();
    virtual bool GetPinName(std::int32_t index, std::int32_t direction, char* text);
    virtual std::int32_t NotifyHostA();
    virtual std::int32_t NotifyHostB();
    virtual std::int32_t InputCountHook(std::int32_t value, void* pointer);
    virtual std::int32_t OutputCountHook(std::int32_t value, void* pointer);
    virtual void SetProperty(std::int32_t id, void* value, std::int32_t quiet);
    virtual std::int32_t GetProperty(std::int32_t id, void* value);
    virtual std::int32_t GetDefaultPinFormat(std::int32_t ignored, std::int32_t direction, PinFormat* format);
    virtual std::int32_t Reserved13();
    virtual std::int32_t Reserved14(std::int32_t a);
    virtual std::int32_t Reserved15(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                    std::int32_t e, std::int32_t f, std::int32_t g);
    virtual std::int32_t Reserved16(std::int32_t a, std::int32_t b);
    virtual void DataBlockA();
    virtual void DataBlockB();
    virtual void SetSampleRate(std::int32_t rate, std::int32_t flag);
    virtual void SetBlockSize(std::int32_t size, std::int32_t flag);
    virtual void Reserved21(std::int32_t a, std::int32_t b, std::int32_t c);
    virtual std::int32_t ApplyPinFormat(std::int32_t ignoredA, std::int32_t ignoredB, PinFormat* format);
    virtual std::int32_t Reserved23(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                                    std::int32_t e, std::int32_t f, std::int32_t g, std::int32_t h,
                                    std::int32_t i, std::int32_t j, std::int32_t k);
    virtual std::int32_t StepValue(std::int32_t id, std::int32_t selectorA, std::int32_t selectorB,
                                   double* value);
    virtual void RegisterProperties();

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
    ~ZQEffect() = default;  // not virtual: destruction goes through Destroy(), kSlotDestroy

    // Sends one message to the host and returns its answer; a missing callback answers 0.
    std::int32_t send(HostMessage code, std::int32_t value, void* pointer)
    {
        return hostCallback != nullptr ? hostCallback(this, static_cast<std::int32_t>(code), value, pointer) : 0;
    }
};

// The base part as the host reads it: the table pointer, then the fields at these offsets. A class with
// virtual operations is no standard-layout type, so offsetof is only conditionally supported for it; GCC
// and Clang give the offsets of the object as laid out, which is what is checked here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(ZQEffect) == byWidth(44, 56));
static_assert(offsetof(ZQEffect, hostCallback) == byWidth(4, 8));
static_assert(offsetof(ZQEffect, reservedArea) == byWidth(8, 16));
static_assert(offsetof(ZQEffect, reservedFlag) == byWidth(20, 28));
static_assert(offsetof(ZQEffect, hostValueA) == byWidth(24, 32));
static_assert(offsetof(ZQEffect, reservedWordA) == byWidth(28, 36));
static_assert(offsetof(ZQEffect, reservedWordB) == byWidth(32, 40));
static_assert(offsetof(ZQEffect, hostValueB) == byWidth(36, 44));
static_assert(offsetof(ZQEffect, reservedWordC) == byWidth(40, 48));
#pragma GCC diagnostic pop

}  // namespace vorlanix
