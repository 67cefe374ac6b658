// One choice of a choice property.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/Platform.h"
#include "host/PropertyDescriptor.h"

namespace vorlanix {

struct ListItem {
    char label[kPropertyTextSize];  // NUL-terminated
    std::int32_t* valueAddress;     // the property's value for this choice; lives as long as the effect
#if UINTPTR_MAX == 0xFFFFFFFFu
    std::uint8_t unused[4];
#endif
};

static_assert(sizeof(ListItem) == 288);
static_assert(offsetof(ListItem, label) == 0);
static_assert(offsetof(ListItem, valueAddress) == 280);

}  // namespace vorlanix
