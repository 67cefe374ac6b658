// WAV chunks read as they are and appended to a finished WAV file; cue points and instrument data through
// libsndfile.
#include "tools/audio/Chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vorlanix::tool {

namespace {

// The chunks that go along, and the most bytes one may take.
constexpr const char* kCarried[] = {"cue ", "LIST", "smpl", "inst", "iXML", "axml"};
// This is 16 MiB; riffChunksOf passes over a larger chunk and goes on with the next.
constexpr std::uint32_t kLargestChunk = 16u << 20;

std::uint32_t little32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

void putLittle32(unsigned char* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool readAt(int descriptor, void* into, std::size_t size, off_t at)
{
    // A short read counts as a failure, so callers never use a partly filled buffer.
    return ::pread(descriptor, into, size, at) == static_cast<ssize_t>(size);
}

// Walks the chunk headers from byte 12 to the end of the file, reading only the bodies it may
// keep, so chunks after the audio data are found without loading the samples. A file that can't be
// opened or isn't RIFF/WAVE gives an empty list, and a failed read ends the walk with what was
// found so far.
std::vector<RiffChunk> riffChunksOf(const std::string& path)
{
    std::vector<RiffChunk> chunks;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return chunks;
    struct stat status {};
    unsigned char header[12];
    if (::fstat(descriptor, &status) == 0 && readAt(descriptor, header, sizeof header, 0) &&
        std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVE", 4) == 0) {
        const auto end = static_cast<std::int64_t>(status.st_size);
        for (std::int64_t at = 12; at + 8 <= end;) {
            unsigned char chunk[8];
            if (!readAt(descriptor, chunk, sizeof chunk, static_cast<off_t>(at))) break;
            const std::uint32_t size = little32(chunk + 4);
            const std::string id(reinterpret_cast<const char*>(chunk), 4);
            bool carried = false;
            for (const char* name : kCarried) carried = carried || id == name;
            // The size comes from the file, so it is checked against the limit and the file's end
            // before a buffer of that size is made.
            if (carried && size <= kLargestChunk && at + 8 + size <= end) {
                RiffChunk found{id, std::vector<unsigned char>(size)};
                if (!readAt(descriptor, found.body.data(), size, static_cast<off_t>(at + 8))) break;
                // Of the lists, those of labels and notes (INFO goes with the tags).
                if (id != "LIST" || (size >= 4 && std::memcmp(found.body.data(), "adtl", 4) == 0)) {
                    chunks.push_back(std::move(found));
                }
            }
            // The sum is in 64 bits, so a chunk length near 4 GiB can't wrap round and send the
            // walk backwards.
            at += 8 + std::int64_t{size} + (size & 1);
        }
    }
    ::close(descriptor);
    return chunks;
}

}  // namespace

Chunks readChunks(SNDFILE* file, const std::string& path, int format)
{
    Chunks chunks;
    const int major = format & SF_FORMAT_TYPEMASK;
    // The raw chunks are read through the path, with a descriptor of their own, so the position of
    // `file` isn't disturbed; without a path there are none.
    if (!path.empty() && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) chunks.riff = riffChunksOf(path);
    std::uint32_t count = 0;
    if (sf_command(file, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE && count > 0) {
        auto cues = std::make_shared<SF_CUES>();
        if (sf_command(file, SFC_GET_CUE, cues.get(), sizeof(SF_CUES)) == SF_TRUE) chunks.cues = cues;
    }
    auto instrument = std::make_shared<SF_INSTRUMENT>();
    if (sf_command(file, SFC_GET_INSTRUMENT, instrument.get(), sizeof(SF_INSTRUMENT)) == SF_TRUE) {
        chunks.instrument = instrument;
    }
    return chunks;
}

std::string chunkName(const RiffChunk& chunk)
{
    // The list type is part of the name because riffChunksOf keeps no LIST but those of type
    // "adtl".
    if (chunk.id == "LIST") return "LIST adtl";
    if (chunk.id == "cue ") return "cue";
    return chunk.id;
}

bool describesChannels(const RiffChunk& chunk)
{
    return chunk.id == "iXML" || chunk.id == "axml";
}

bool carriedByLibsndfile(const RiffChunk& chunk)
{
    return chunk.id == "cue " || chunk.id == "LIST" || chunk.id == "smpl" || chunk.id == "inst";
}

// Appends the chunks at the end of the file, taking the WAV to run from `start` to there, and
// corrects the RIFF size last. If a chunk fails to write, the header still holds the old size,
// though bytes may already have been added.
bool appendRiffChunks(int descriptor, std::int64_t start, const std::vector<RiffChunk>& chunks)
{
    unsigned char header[12];
    struct stat status {};
    if (!readAt(descriptor, header, sizeof header, static_cast<off_t>(start)) || std::memcmp(header, "RIFF", 4) != 0 ||
        ::fstat(descriptor, &status) != 0) {
        return false;
    }
    std::int64_t end = static_cast<std::int64_t>(status.st_size);
    std::int64_t length = end - start;
    // Counts the pad needed before each chunk as well as its 8-byte header and body. The total is
    // known before the first write, so a file refused as too large for the 32-bit RIFF size is
    // left unchanged.
    for (const auto& chunk : chunks) length += (length & 1) + 8 + static_cast<std::int64_t>(chunk.body.size());
    if (length - 8 > std::int64_t{0xFFFFFFFF}) return false;
    for (const auto& chunk : chunks) {
        // The previous chunk's pad byte (a zero), the id, the size, the body.
        const std::size_t pad = (end - start) % 2 == 1 ? 1 : 0;
        // Filling with zeros supplies the pad byte, if one is needed; the id is then copied in
        // after it.
        std::vector<unsigned char> bytes(pad + chunk.id.size() + 4 + chunk.body.size(), 0);
        const auto sizeAt = std::copy(chunk.id.begin(), chunk.id.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pad));
        putLittle32(&*sizeAt, static_cast<std::uint32_t>(chunk.body.size()));
        std::copy(chunk.body.begin(), chunk.body.end(), sizeAt + 4);
        if (::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(end)) != static_cast<ssize_t>(bytes.size())) {
            return false;
        }
        // Includes the pad, so the next turn sees the true parity of the length.
        end += static_cast<std::int64_t>(bytes.size());
    }
    // The last chunk's pad byte, then the RIFF size.
    if ((end - start) % 2 == 1) {
        const unsigned char pad = 0;
        if (::pwrite(descriptor, &pad, 1, static_cast<off_t>(end)) != 1) return false;
        ++end;
    }
    std::array<unsigned char, 4> size{};
    // The RIFF size leaves out the id and the size field itself, 8 bytes. A 1000-byte file given
    // one chunk with a 5-byte body grows to 1013, is padded to 1014, and gets a size of 1006.
    putLittle32(size.data(), static_cast<std::uint32_t>(end - start - 8));
    return ::pwrite(descriptor, size.data(), size.size(), static_cast<off_t>(start + 4)) == 4;
}

}  // namespace vorlanix::tool
