// 32-bit fields of file headers in a fixed byte order, whatever the processor's.
#pragma once

#include <cstdint>

namespace vorlanix::tool {

// Whether this processor holds its samples little-endian, as WAV files do.
inline constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline std::uint32_t littleEndian32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

inline std::uint32_t bigEndian32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[3]} | std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[0]} << 24;
}

inline void putLittleEndian32(unsigned char* bytes, std::uint32_t value)
{
    for (int b = 0; b < 4; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
}

}  // namespace vorlanix::tool
