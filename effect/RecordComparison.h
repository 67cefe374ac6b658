// The look over a block's pin records that tells whether the plan of the block before still holds, in
// each form that the build has. The kernel takes the widest one that the processor runs; each is declared
// here so that the tests take every form directly, as they take every variant of the sample loops.
#pragma once

#include "effect/Kernel.h"

namespace vorlanix::records {

// Whether one of the block's records is missing, and whether they are those of the memo's block, field
// for field (buffer, type bits, sample count), with the same shape.
struct RecordsSeen {
    bool missing;
    bool remembered;
};

// Field by field, on every build.
RecordsSeen lookPortable(const GainBlock& block, const LayoutMemo& memo);

#if VORLANIX_WIDE_RECORD_COMPARISON
// 16 bytes at a time with SSE2: the form of every 64-bit x86 processor without AVX2.
RecordsSeen lookSse2(const GainBlock& block, const LayoutMemo& memo);
#endif

#if VORLANIX_WIDE_RECORD_COMPARISON && defined(VORLANIX_HAVE_AVX2_LOOPS)
// 32 bytes at a time; only where the processor has AVX2.
RecordsSeen lookAvx2(const GainBlock& block, const LayoutMemo& memo);
#endif

}  // namespace vorlanix::records
