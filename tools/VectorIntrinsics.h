// The x86 vector intrinsics, for the tool's AVX2 and AVX-512 loops. GCC 12 warns that the AVX-512 ones
// use an uninitialised value (the undefined register that their inline definitions start from); the
// warnings are false and are silenced for the header's own lines only.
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
#endif
