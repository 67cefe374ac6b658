// How a property is described to the host (RegisterProperty) and marked enabled (UpdatePropertyState).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/Platform.h"

namespace vorlanix {

inline constexpr std::size_t kPropertyTextSize = 280;  // names and labels: at most 279 characters and a NUL

// Values of PropertyDescriptor::typeCode.
enum PropertyType : std::int32_t {
    kPropertyInt32 = 4,
    kPropertyReal = 7,
    kPropertyToggle = 9,
    kPropertyPinFormat = 10,
};

// Values of the kind field that opens every companion record.
enum CompanionKind : std::int32_t {
    kCompanionRange = 1,
    kCompanionList = 2,
    kCompanionToggle = 4,
};

struct PropertyDescriptor {
    char name[kPropertyTextSize];  // NUL-terminated, zero after the NUL
    std::uint8_t enabled;          // 1 enabled, 0 disabled
    std::uint8_t unused[3];
    std::int32_t typeCode;         // PropertyType
    std::int32_t valueSize;        // bytes of the property's value
    std::int32_t propertyId;
    void* extra;                   // companion record, or null
};

static_assert(sizeof(PropertyDescriptor) == byWidth(300, 304));
static_assert(offsetof(PropertyDescriptor, name) == 0);
static_assert(offsetof(PropertyDescriptor, enabled) == 280);
static_assert(offsetof(PropertyDescriptor, unused) == 281);
static_assert(offsetof(PropertyDescriptor, typeCode) == 284);
static_assert(offsetof(PropertyDescriptor, valueSize) == 288);
static_assert(offsetof(PropertyDescriptor, propertyId) == 292);
static_assert(offsetof(PropertyDescriptor, extra) == 296);

}  // namespace vorlanix
