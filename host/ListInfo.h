// Companion record of a choice property.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ListItem.h"
#include "host/Platform.h"

namespace vorlanix {

struct ListInfo {
    std::int32_t kind;        // kCompanionList
    std::int32_t recordSize;  // sizeof(ListInfo)
    std::int32_t itemCount;
#if UINTPTR_MAX != 0xFFFFFFFFu
    std::uint8_t unused[4];
#endif
    ListItem* items;          // itemCount consecutive items
};

static_assert(sizeof(ListInfo) == byWidth(16, 24));
static_assert(offsetof(ListInfo, kind) == 0);
static_assert(offsetof(ListInfo, recordSize) == 4);
static_assert(offsetof(ListInfo, itemCount) == 8);
static_assert(offsetof(ListInfo, items) == byWidth(12, 16));

}  // namespace vorlanix
