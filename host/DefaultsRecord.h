// The host's defaults record, of which the module writes three 32-bit fields.
#pragma once

#include <cstddef>

namespace vorlanix {

inline constexpr std::size_t kDefaultsOffsetA = 0;  // written with 2
inline constexpr std::size_t kDefaultsOffsetB = 4;  // written with 2
inline constexpr std::size_t kDefaultsOffsetC = 16; // written with 1
inline constexpr std::size_t kModuleNameSize = 12;  // name field of the module and of an effect
inline constexpr int kModuleDefaultsCode = 75;      // the integer that ZQRAVKDefProps stores

}  // namespace vorlanix
