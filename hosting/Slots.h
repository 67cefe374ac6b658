// Calling an effect's operations by their raw table slots, as a C host does: the object's first word is
// the address of its table, and slot n holds the operation of position n (the slot numbers are the
// contract's OperationSlot, in host/ZQEffect.h).
#pragma once

#include <cstdint>

#include "host/Platform.h"
#include "host/PinFormat.h"
#include "host/ZQEffect.h"

namespace vorlanix::hosting {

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
