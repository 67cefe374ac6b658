// What file headers say and how a stream's header is written: the frames a WAV or AIFF header promises, the
// containers that stream, and the marks of a stream whose length is not known when its start goes out.
#include "tools/audio/Headers.h"

#include <cstring>
#include <filesystem>
#include <fstream>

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

}  // namespace vorlanix::tool
