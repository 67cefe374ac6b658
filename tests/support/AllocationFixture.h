// Fixture of the tests that watch the module's allocations: loads the module, watches its code, and
// starts and ends every test with a clean record and no planned failure.
#pragma once

#include "tests/support/AllocationHook.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {

class ModuleAllocationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module();  // loads it
        ASSERT_TRUE(allocation::watchModule("vorlanix.so")) << "module not mapped";
    }
    void SetUp() override { allocation::reset(); }
    void TearDown() override { allocation::reset(); }
};

}  // namespace vorlanix::testing
