/*
 * Forwards a shifted call to the hosting layer and turns its register check into a test failure.
 */
#include "tests/support/ShiftedCall.h"

#if defined(VORLANIX_HAVE_SHIFTED_CALLS)

#include <gtest/gtest.h>

namespace vorlanix::testing {

std::uint64_t callShifted(const void* function, const std::uint32_t* words, std::uint32_t count,
                          std::uint32_t shift, const void* object)
{
    bool preserved = false;
    const std::uint64_t result = hosting::callShifted(function, words, count, shift, object, preserved);
    // EXPECT, since ASSERT needs a function returning void; the result goes back even after a
    // failure.
    EXPECT_TRUE(preserved) << "the callee did not keep EBX, ESI and EDI (stack offset " << shift << ")";
    return result;
}

}  // namespace vorlanix::testing

#endif
