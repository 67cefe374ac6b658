// Calls into a module with the stack pointer a chosen number of bytes past a 16-byte boundary, as older
// 32-bit hosts, code from other compilers and hand-written host glue make them: they keep the stack aligned
// to 4 bytes only, where GCC's 32-bit x86 Linux convention asks for 16 at every call. 32-bit x86 only.
#pragma once

#if defined(__i386__)

#define VORLANIX_HAVE_SHIFTED_CALLS 1

#include <cstdint>

namespace vorlanix::hosting {

// The stack offsets at the call instruction that a 4-byte aligned caller can produce.
inline constexpr std::uint32_t kStackShifts[] = {0, 4, 8, 12};

// Calls `function` with `words` as its stack arguments (the first at the lowest address) and `object` in
// ECX, with the stack pointer `shift` bytes past a 16-byte boundary at the call instruction. Serves a
// callee that leaves its arguments on the stack (cdecl) and one that removes them (thiscall) alike, and
// returns EDX:EAX (a bool result is the lowest byte). `preserved` tells whether the callee kept the
// registers it must keep (EBX, ESI, EDI; EBP too, or the call does not come back).
std::uint64_t callShifted(const void* function, const std::uint32_t* words, std::uint32_t count,
                          std::uint32_t shift, const void* object, bool& preserved);

}  // namespace vorlanix::hosting

#endif
