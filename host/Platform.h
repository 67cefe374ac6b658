// Platform facts shared by the module, the hosting library and the tests.
#pragma once

#include <cstdint>

namespace vorlanix {

// Records cross the boundary with addresses as wide as the process's: 4 bytes on the 32-bit targets
// the host format was laid out for, 8 bytes on 64-bit builds (every other field keeps its order and width).
inline constexpr bool kAddress32 = sizeof(void*) == 4;

// Pick the 32-bit or the 64-bit figure of a record size or offset.
constexpr std::size_t byWidth(std::size_t bytes32, std::size_t bytes64) { return kAddress32 ? bytes32 : bytes64; }

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "only 32- and 64-bit address widths are supported");
static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE 754 binary64 and binary32 are required");

}  // namespace vorlanix

// The operations of an effect are C++ member functions: on 32-bit Windows they use the member-function
// convention (this in ECX), everywhere else the ordinary convention with `this` as the first argument.
// A host that calls a slot through the raw table must declare its function pointer with this macro.
#if defined(_WIN32) && defined(__i386__)
#define VORLANIX_MEMBER_CALL __attribute__((thiscall))
#else
#define VORLANIX_MEMBER_CALL
#endif

// The exports and the host callback use the platform's default C convention (cdecl on i686).
#if defined(_WIN32) && defined(__i386__)
#define VORLANIX_C_CALL __attribute__((cdecl))
#else
#define VORLANIX_C_CALL
#endif
