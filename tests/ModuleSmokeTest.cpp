/*
 * Checks that a freshly loaded effect reports the name Vorlanix.
 */
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

TEST_F(EffectTest, LoadsAndNamesItself) { EXPECT_EQ(fx().name(), "Vorlanix"); }

}  // namespace
}  // namespace vorlanix::testing
