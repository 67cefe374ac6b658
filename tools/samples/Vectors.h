// The x86 vector intrinsics, for the tool's AVX2 and AVX-512 loops, and which of those this processor runs.
// GCC 12 warns that the AVX-512 intrinsics use an uninitialised value (the undefined register that their
// inline definitions start from); the warnings are false and are silenced for the header's own lines only.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace vorlanix::tool {

inline bool processorHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// AVX-512F with AVX2: the tool's widest loops take both.
inline bool processorHasAvx512() { return processorHasAvx2() && __builtin_cpu_supports("avx512f") != 0; }

}  // namespace vorlanix::tool
#endif
