#include "tests/support/TestSupport.h"

#include <cstdlib>

namespace vorlanix::testing {

const Module& module()
{
    // VORLANIX_TEST_MODULE overrides the built path, e.g. to run the suite against an installed module.
    static const Module loaded([] {
        const char* overridden = std::getenv("VORLANIX_TEST_MODULE");
        return std::string(overridden != nullptr ? overridden : VORLANIX_MODULE_PATH);
    }());
    return loaded;
}

PinFormat pinRecord(void* samples, std::int32_t typeFlags, std::int32_t sampleCount)
{
    PinFormat pin;
    std::memset(&pin, 0, sizeof pin);
    pin.buffer = samples;
    pin.typeFlags = typeFlags;
    pin.sampleCount = sampleCount;
    pin.auxCount = sampleCount;
    return pin;
}

}  // namespace vorlanix::testing
