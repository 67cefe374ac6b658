// Calls into the module with the stack pointer a chosen number of bytes past a 16-byte boundary, as older
// 32-bit hosts, code from other compilers and hand-written host glue make them: they keep the stack aligned
// to 4 bytes only, where GCC's 32-bit x86 Linux convention asks for 16 at every call. 32-bit x86 only.
#pragma once

#include "hosting/ShiftedCall.h"

#if defined(VORLANIX_HAVE_SHIFTED_CALLS)

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "host/ZQEffect.h"
#include "hosting/Slots.h"

namespace vorlanix::testing {

using hosting::kStackShifts;
// Calls `function` with `words` as its stack arguments (the first at the lowest address) and `object` in
// ECX, with the stack pointer `shift` bytes past a 16-byte boundary at the call instruction. Serves a
// callee that leaves its arguments on the stack (cdecl) and one that removes them (thiscall) alike, and
// returns EDX:EAX (a bool result is the lowest byte). A callee that does not keep the registers it must
// keep (EBX, ESI, EDI, EBP) fails the test.
std::uint64_t callShifted(const void* function, const std::uint32_t* words, std::uint32_t count,
                          std::uint32_t shift, const void* object);

// One stack word from an argument of the operations and exports: 32-bit integers and addresses.
template <class T>
std::uint32_t stackWord(T value)
{
    static_assert(sizeof(T) == 4, "every argument of the host contract is one 32-bit word on i686");
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    } else {
        return static_cast<std::uint32_t>(value);
    }
}

// An export (C convention) called at `shift`.
template <class Function, class... Args>
std::uint64_t callExportShifted(std::uint32_t shift, Function function, Args... args)
{
    const std::vector<std::uint32_t> words = {stackWord(args)...};
    return callShifted(reinterpret_cast<const void*>(function), words.data(),
                       static_cast<std::uint32_t>(words.size()), shift, nullptr);
}

// Slot `slot` of the effect's table called at `shift`, in the member-call convention of the platform: the
// effect in ECX on Windows (thiscall), the first stack argument elsewhere.
template <class... Args>
std::uint64_t callSlotShifted(std::uint32_t shift, ZQEffect* effect, int slot, Args... args)
{
#if defined(_WIN32)
    const std::vector<std::uint32_t> words = {stackWord(args)...};
#else
    const std::vector<std::uint32_t> words = {stackWord(effect), stackWord(args)...};
#endif
    return callShifted(hosting::slotAddress(effect, slot), words.data(), static_cast<std::uint32_t>(words.size()),
                       shift, effect);
}

}  // namespace vorlanix::testing

#endif
