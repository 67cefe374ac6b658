// The module's three exports: the only symbols a host finds in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "effect/PlugIn.h"
#include "host/DefaultsRecord.h"

#if defined(_WIN32)
#define VORLANIX_EXPORT
#else
#define VORLANIX_EXPORT __attribute__((visibility("default")))
#endif

using vorlanix::PlugIn;
using vorlanix::ZQEffect;

extern "C" {

VORLANIX_EXPORT ZQEffect* VORLANIX_C_CALL LoadEffect(vorlanix::hostCallback callback, std::int32_t valueA,
                                                     std::int32_t valueB) noexcept
{
    return PlugIn::create(callback, valueA, valueB);
}

VORLANIX_EXPORT std::int32_t VORLANIX_C_CALL UnLoadEffect(ZQEffect* effect) noexcept
{
    if (effect != nullptr) {
        effect->Destroy();  // slot 0: the effect's own destruction
        std::free(effect);  // LoadEffect's storage
    }
    return 1;
}

VORLANIX_EXPORT void VORLANIX_C_CALL ZQRAVKDefProps(char* name, std::int32_t* value, void* defaults) noexcept
{
    std::memcpy(name, vorlanix::kEffectName, sizeof vorlanix::kEffectName);
    *value = vorlanix::kModuleDefaultsCode;
    if (defaults != nullptr) {
        auto* bytes = static_cast<unsigned char*>(defaults);
        const std::int32_t two = 2;
        const std::int32_t one = 1;
        std::memcpy(bytes + vorlanix::kDefaultsOffsetA, &two, sizeof two);
        std::memcpy(bytes + vorlanix::kDefaultsOffsetB, &two, sizeof two);
        std::memcpy(bytes + vorlanix::kDefaultsOffsetC, &one, sizeof one);
    }
}

}  // extern "C"
