// Calling an effect's operations by their raw table slots, as a C host does: the object's first word is
// the address of its table, and slot n holds the operation of position n.
#pragma once

#include <cstdint>

#include "host/Platform.h"
#include "host/PinFormat.h"
#include "host/ZQEffect.h"

namespace vorlanix::hosting {

enum Slot : int {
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

// The address held in slot `slot` of the effect's table.
inline void* slotAddress(ZQEffect* effect, int slot)
{
    void* const* table = *reinterpret_cast<void* const* const*>(effect);
    return table[slot];
}

// Calls slot `slot` with the effect as first argument and `args` after it.
template <class Result, class... Args>
Result callSlot(ZQEffect* effect, int slot, Args... args)
{
    // On 32-bit Windows GCC applies thiscall to this plain function type exactly as to a member function
    // (effect in ECX, the rest on the stack, popped by the callee); -Wpedantic only remarks that the
    // type is not a member function's, which is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
    using Operation = Result(VORLANIX_MEMBER_CALL*)(ZQEffect*, Args...);
#pragma GCC diagnostic pop
    return reinterpret_cast<Operation>(slotAddress(effect, slot))(effect, args...);
}

}  // namespace vorlanix::hosting
