// Companion record of an on/off property: its two labels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/PropertyDescriptor.h"

namespace vorlanix {

struct ToggleInfo {
    std::int32_t kind;                 // kCompanionToggle
    std::int32_t recordSize;           // 572
    char onLabel[kPropertyTextSize];   // NUL-terminated, zero after the NUL
    char offLabel[kPropertyTextSize];  // NUL-terminated, zero after the NUL
    std::uint8_t unused[4];
};

static_assert(sizeof(ToggleInfo) == 572);
static_assert(offsetof(ToggleInfo, kind) == 0);
static_assert(offsetof(ToggleInfo, recordSize) == 4);
static_assert(offsetof(ToggleInfo, onLabel) == 8);
static_assert(offsetof(ToggleInfo, offLabel) == 288);
static_assert(offsetof(ToggleInfo, unused) == 568);

}  // namespace vorlanix
