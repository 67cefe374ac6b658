// Speaker masks, libsndfile's channel maps, FLAC's mask tag, and the mask in a WAV or RF64 format chunk.
#include "tools/audio/ChannelLayout.h"

#include "tools/audio/ChannelPlaces.h"
#include "tools/samples/Loudness.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlanix::tool {

namespace {

// libsndfile's position of each mask bit, as it reads and writes extensible WAV.
constexpr int kPositionOfBit[] = {
    SF_CHANNEL_MAP_LEFT,           SF_CHANNEL_MAP_RIGHT,          SF_CHANNEL_MAP_CENTER,
    SF_CHANNEL_MAP_LFE,            SF_CHANNEL_MAP_REAR_LEFT,      SF_CHANNEL_MAP_REAR_RIGHT,
    SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SF_CHANNEL_MAP_REAR_CENTER,
    SF_CHANNEL_MAP_SIDE_LEFT,      SF_CHANNEL_MAP_SIDE_RIGHT,     SF_CHANNEL_MAP_TOP_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_LEFT, SF_CHANNEL_MAP_TOP_FRONT_CENTER, SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
    SF_CHANNEL_MAP_TOP_REAR_LEFT,  SF_CHANNEL_MAP_TOP_REAR_CENTER, SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};
// There are 18 entries, so only mask bits 0 to 17 have a position here; channelMapOf refuses a
// mask with a higher bit set.
constexpr int kBits = static_cast<int>(sizeof kPositionOfBit / sizeof kPositionOfBit[0]);

std::uint32_t little32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// The offset of the mask in the extensible format chunk among the first bytes of a WAV or RF64 file; 0 where
// there is none.
std::size_t maskOffset(const unsigned char* bytes, std::size_t size)
{
    // The size test comes first because the comparisons read up to byte 11.
    if (size < 12 || (std::memcmp(bytes, "RIFF", 4) != 0 && std::memcmp(bytes, "RF64", 4) != 0) ||
        std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        return 0;
    }
    // Each turn needs a whole 8-byte chunk header among the bytes read, so the id and length can
    // be read without running past `size`.
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t length = little32(bytes + at + 4);
        if (std::memcmp(bytes + at, "fmt ", 4) == 0) {
            // The mask sits 20 bytes into the chunk's body and takes 4, so 24 bytes of the body
            // must have been read. The bytes FE FF are the format tag 0xFFFE in little-endian
            // order, which marks the extensible form.
            const bool extensible = length >= 40 && at + 8 + 24 <= size && bytes[at + 8] == 0xFE && bytes[at + 9] == 0xFF;
            return extensible ? at + 8 + 20 : 0;
        }
        if (std::memcmp(bytes + at, "data", 4) == 0) return 0;
        // Chunks start at even offsets, so an odd length is followed by a pad byte: a length of 5
        // moves on by 8 + 5 + 1 = 14. Widening before the sum keeps a length near 4 GiB from
        // wrapping round in 32 bits.
        at += 8 + std::size_t{length} + (length & 1);
    }
    return 0;
}

constexpr std::size_t kHeaderBytes = 64 * 1024;  // where the format chunk is, before the data

}  // namespace

std::uint32_t impliedMask(int format, int channels)
{
    // Both tables are indexed by the channel count, and each mask has that many bits set; entry 0
    // only fills the place of a count of none.
    constexpr std::uint32_t kVorbis[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    constexpr std::uint32_t kFlac[] = {0, 0x4, 0x3, 0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F};
    if (channels < 1 || channels > 8) return 0;
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC: return kFlac[channels];
    case SF_FORMAT_OGG: return kVorbis[channels];
    case SF_FORMAT_WAV: return channels <= 2 ? kVorbis[channels] : 0;  // a plain format chunk: mono, stereo
    default: return 0;
    }
}

std::string maskText(std::uint32_t mask)
{
    char text[16];
    // Four digits are the least, not the most: 0x3F gives "0x003F", and a full 32-bit mask gives
    // ten characters, which still fit with the terminator.
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(mask));
    return text;
}

std::optional<std::uint32_t> parseMaskText(const std::string& text)
{
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
    // Text left over after the digits makes the whole tag invalid. The range test matters where
    // `unsigned long` has 64 bits, since the cast would otherwise drop the upper half.
    if (end == nullptr || *end != '\0' || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::vector<int> channelMapOf(std::uint32_t mask, int channels)
{
    // The map needs exactly one position per channel. A mask of 0x3F suits 6 channels, but with 5
    // it gives an empty map.
    if (std::popcount(mask) != channels || (mask >> kBits) != 0) return {};
    std::vector<int> map;
    for (int bit = 0; bit < kBits; ++bit) {
        if ((mask >> bit) & 1u) map.push_back(kPositionOfBit[bit]);
    }
    return map;
}

std::optional<std::uint32_t> maskOf(const std::vector<int>& map)
{
    std::uint32_t mask = 0;
    // Bits must rise strictly from channel to channel, so this starts below bit 0. Left, right,
    // centre gives bits 0, 1, 2 and the mask 0x7; left, centre, right gives 0, 2, 1 and is
    // refused, as is a position that occurs twice.
    int previous = -1;
    for (const int position : map) {
        int bit = 0;
        while (bit < kBits && kPositionOfBit[bit] != position) ++bit;
        // A mono channel is WAV's centre, as libsndfile gives a mono file's.
        if (position == SF_CHANNEL_MAP_MONO && map.size() == 1) bit = 2;
        if (bit == kBits || bit <= previous) return std::nullopt;
        mask |= 1u << bit;
        previous = bit;
    }
    return mask;
}

std::vector<double> loudnessWeightsOf(std::uint32_t mask, int channels)
{
    // Where the mask doesn't fit the count, channelMapOf gives an empty map, and channelPlaces
    // then leaves every channel unplaced.
    return loudnessWeights(channelPlaces(channelMapOf(mask, channels), channels));
}

std::optional<std::uint32_t> extensibleMaskOfFile(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::vector<unsigned char> bytes(kHeaderBytes);
    const ssize_t got = ::pread(descriptor, bytes.data(), bytes.size(), 0);
    ::close(descriptor);
    if (got <= 0) return std::nullopt;
    const std::size_t at = maskOffset(bytes.data(), static_cast<std::size_t>(got));
    // An offset of 0 can't be a real one: the earliest possible mask is at 12 + 8 + 20 = 40.
    if (at == 0) return std::nullopt;
    return little32(bytes.data() + at);
}

bool writeExtensibleMask(int descriptor, std::int64_t start, std::uint32_t mask)
{
    std::vector<unsigned char> bytes(kHeaderBytes);
    const ssize_t got = ::pread(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got <= 0) return false;
    // The offset found is relative to `start`, which has to be added again for the write.
    const std::size_t at = maskOffset(bytes.data(), static_cast<std::size_t>(got));
    if (at == 0) return false;
    const std::array<unsigned char, 4> field = {static_cast<unsigned char>(mask), static_cast<unsigned char>(mask >> 8),
                                                static_cast<unsigned char>(mask >> 16),
                                                static_cast<unsigned char>(mask >> 24)};
    return ::pwrite(descriptor, field.data(), field.size(), static_cast<off_t>(start + static_cast<std::int64_t>(at))) == 4;
}

}  // namespace vorlanix::tool
