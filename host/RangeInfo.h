// Companion record of a number property: its bounds, upper first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlanix {

struct RangeInfo {
    std::int32_t kind;        // kCompanionRange
    std::int32_t recordSize;  // 32
    std::uint8_t rangeFlag;   // 1
    std::uint8_t unused[7];
    double maximum;
    double minimum;
};

static_assert(sizeof(RangeInfo) == 32);
static_assert(offsetof(RangeInfo, kind) == 0);
static_assert(offsetof(RangeInfo, recordSize) == 4);
static_assert(offsetof(RangeInfo, rangeFlag) == 8);
static_assert(offsetof(RangeInfo, unused) == 9);
static_assert(offsetof(RangeInfo, maximum) == 16);
static_assert(offsetof(RangeInfo, minimum) == 24);

}  // namespace vorlanix
