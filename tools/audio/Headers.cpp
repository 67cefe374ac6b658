// What file headers say and how a stream's header is written: the frames a WAV or AIFF header promises, the
// containers that stream, and the marks of a stream whose length is not known when its start goes out.
#include "tools/audio/Headers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tools/audio/ByteOrder.h"
#include "tools/audio/Formats.h"

namespace vorlanix::tool {

// The frames a WAV or AIFF file's header says it holds, from the data chunk's size or the COMM chunk's
// count; -1 where the header does not say (other formats, codecs, and the sizes a writer that cannot seek
// back leaves: 0 and 0xFFFFFFFF). libsndfile counts the frames the file really holds; this is what a cut
// file was meant to hold. `unsaid` receives the bytes past 4 GiB that a WAV file holds beyond its data
// chunk's size, where that size wrapped around.
std::int64_t framesTheHeaderPromises(const std::string& path, const SF_INFO& info, std::int64_t& unsaid)
{
    std::error_code error;
    const auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(path, error));
    std::ifstream file(path, std::ios::binary);
    unsigned char head[12];
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return -1;
    const std::string riff(reinterpret_cast<char*>(head), 4), kind(reinterpret_cast<char*>(head) + 8, 4);
    const bool wave = (riff == "RIFF" || riff == "RIFX") && kind == "WAVE";
    const bool aiff = riff == "FORM" && (kind == "AIFF" || kind == "AIFC");
    if (!wave && !aiff) return -1;
    const bool little = riff == "RIFF";
    std::int64_t offset = 12;
    for (int chunks = 0; chunks < 1000; ++chunks) {
        unsigned char chunk[14];
        file.seekg(offset);
        if (!file.read(reinterpret_cast<char*>(chunk), 8)) return -1;
        const std::string id(reinterpret_cast<char*>(chunk), 4);
        const std::uint32_t size = little ? littleEndian32(chunk + 4) : bigEndian32(chunk + 4);
        if (wave && id == "data") {
            const std::int64_t frameBytes = plainFrameBytes(info);
            if (size == 0 || size == 0xFFFFFFFFu || frameBytes == 0) return -1;
            const std::int64_t following = error ? 0 : fileSize - (offset + 8);
            if (following >= (std::int64_t{1} << 32)) unsaid = following - size;
            return static_cast<std::int64_t>(size) / frameBytes;
        }
        if (aiff && id == "COMM") {
            if (!file.read(reinterpret_cast<char*>(chunk + 8), 6)) return -1;
            return bigEndian32(chunk + 10);
        }
        offset += 8 + static_cast<std::int64_t>(size) + (size & 1);
    }
    return -1;
}

namespace {

void putUnknownSize(char* at)
{
    std::memset(at, 0xFF, 4);
}

}  // namespace


// The containers written to a stream, and how a stream's header says that its length is not known when
// its start goes out before its end: WAV, plain or extensible, as FFmpeg streams it (RIFF and data sizes 0xFFFFFFFF, and so the
// frame count of a fact chunk), AU with the data size its format keeps for that. FLAC's stream header
// leaves the count of samples open until the end anyway; Ogg (Vorbis, Opus) and MP3 are streams by nature.
// The others need to seek back to their headers.
bool streamable(int major)
{
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AU || major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG ||
           major == SF_FORMAT_MPEG;
}

std::function<void(char*, std::size_t)> lengthMarker(int major)
{
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) {  // the extensible header is RIFF all the same
        return [](char* bytes, std::size_t size) {
            if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0) return;
            putUnknownSize(bytes + 4);
            for (std::size_t at = 12; at + 8 <= size;) {
                std::uint32_t length = 0;
                std::memcpy(&length, bytes + at + 4, 4);  // little-endian, as is this machine
                if (std::memcmp(bytes + at, "data", 4) == 0) {
                    putUnknownSize(bytes + at + 4);
                    return;
                }
                if (std::memcmp(bytes + at, "fact", 4) == 0 && length >= 4 && at + 12 <= size) {
                    putUnknownSize(bytes + at + 8);
                }
                at += 8 + length + (length & 1);
            }
        };
    }
    if (major == SF_FORMAT_AU) {
        return [](char* bytes, std::size_t size) {
            if (size >= 12 && std::memcmp(bytes, ".snd", 4) == 0) putUnknownSize(bytes + 8);
        };
    }
    return {};
}

bool plainFloatFormatChunk(int descriptor, std::int64_t start)
{
    // RIFF header (12), 'fmt ' and its size (8), then WAVE_FORMAT_EXTENSIBLE: the 16 bytes every format chunk
    // begins with, cbSize 22, valid bits, channel mask and the 16-byte sub-format.
    constexpr std::size_t kExtensible = 12 + 8 + 40;
    unsigned char header[kExtensible];
    if (::pread(descriptor, header, sizeof header, static_cast<off_t>(start)) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0 ||
        littleEndian32(header + 16) != 40 || header[20] != 0xFE || header[21] != 0xFF || header[36] != 22 ||
        header[44] != 3 || header[45] != 0) {  // the sub-format's tag: IEEE float
        return false;
    }
    unsigned char plain[kExtensible - 12];
    std::memcpy(plain, "fmt ", 4);
    putLittleEndian32(plain + 4, 18);
    std::memcpy(plain + 8, header + 20, 16);  // channels, rate, byte rate, block align, bits as they were
    plain[8] = 3;                             // WAVE_FORMAT_IEEE_FLOAT
    plain[9] = 0;
    plain[24] = plain[25] = 0;  // cbSize
    // The 22 bytes that are left: a JUNK chunk of 14, which every reader skips.
    std::memcpy(plain + 26, "JUNK", 4);
    putLittleEndian32(plain + 30, 14);
    std::memset(plain + 34, 0, 14);
    return ::pwrite(descriptor, plain, sizeof plain, static_cast<off_t>(start + 12)) == static_cast<ssize_t>(sizeof plain);
}

namespace {

// The CRC of an Ogg page: polynomial 0x04C11DB7, not reflected, from 0, over the page with its CRC field 0.
std::uint32_t oggCrc(const unsigned char* bytes, std::size_t count)
{
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= static_cast<std::uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000'0000u) != 0 ? (crc << 1) ^ 0x04C1'1DB7u : crc << 1;
    }
    return crc;
}

}  // namespace

bool endEmptyOpusStream(int descriptor, std::int64_t start)
{
    // Two pages: OpusHead (channels at byte 9, pre-skip at 10 of the packet) and OpusTags, nothing after.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_size - start > (std::int64_t{1} << 20)) return false;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size - start));
    if (::pread(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    std::size_t offset = 0;
    int pages = 0;
    unsigned char channels = 0;
    unsigned preSkip = 0;
    std::uint32_t serial = 0;
    while (offset + 27 <= bytes.size()) {
        const unsigned char* page = bytes.data() + offset;
        if (std::memcmp(page, "OggS", 4) != 0) return false;
        const std::size_t segments = page[26];
        if (offset + 27 + segments > bytes.size()) return false;
        std::size_t body = 0;
        for (std::size_t k = 0; k < segments; ++k) body += page[27 + k];
        const unsigned char* packet = page + 27 + segments;
        if (pages == 0) {
            if (body < 19 || std::memcmp(packet, "OpusHead", 8) != 0) return false;
            channels = packet[9];
            preSkip = packet[10] | (unsigned{packet[11]} << 8);
            serial = littleEndian32(page + 14);
            if (packet[18] != 0) return false;  // a mapping family of several streams
        }
        offset += 27 + segments + body;
        ++pages;
    }
    if (offset != bytes.size() || pages != 2 || (channels != 1 && channels != 2)) return false;

    // 20 ms of CELT silence at 48 kHz: a TOC of configuration 31, mono or stereo, one frame, and the frame that
    // libopus codes for silence. Its last page's granule position, the pre-skip, leaves none of its samples.
    const unsigned char silence[] = {static_cast<unsigned char>(channels == 2 ? 0xFC : 0xF8), 0xFF, 0xFE};
    unsigned char last[27 + 1 + sizeof silence] = {};
    std::memcpy(last, "OggS", 4);
    last[5] = 0x04;  // the end of the stream
    const std::uint64_t granule = preSkip;
    for (int i = 0; i < 8; ++i) last[6 + i] = static_cast<unsigned char>(granule >> (8 * i));
    putLittleEndian32(last + 14, serial);
    putLittleEndian32(last + 18, 2);  // the page's sequence number
    last[26] = 1;
    last[27] = sizeof silence;
    std::memcpy(last + 28, silence, sizeof silence);
    putLittleEndian32(last + 22, oggCrc(last, sizeof last));
    return ::pwrite(descriptor, last, sizeof last, static_cast<off_t>(status.st_size)) == static_cast<ssize_t>(sizeof last);
}

}  // namespace vorlanix::tool
