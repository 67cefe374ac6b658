#include "tools/audio/FloatPeaks.h"

#include "tools/audio/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlanix::tool {

namespace {

// `value`'s magnitude if it is larger than `largest` (a NaN never is), else `largest`.
inline float largerMagnitude(float value, float largest)
{
    const float magnitude = std::fabs(value);
    return magnitude > largest ? magnitude : largest;
}

// The largest magnitude (NaN never counting) of each channel over `count` interleaved frames, into
// `largest` (zero to start with).
void largestMagnitudes(const float* frames, std::int64_t count, int channels, float* largest)
{
    const auto values = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels);
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four lanes hold the same channels throughout: a frame is whole vectors, or a vector whole frames.
    const auto width = static_cast<std::size_t>(channels);
    if ((width % 4 == 0 && width <= 64) || 4 % width == 0) {
        const std::size_t period = width % 4 == 0 ? width : 4;  // floats after which the lanes repeat
        const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFF'FFFF));
        __m128 running[16];
        for (std::size_t v = 0; v < period / 4; ++v) running[v] = _mm_setzero_ps();
        for (; i + period <= values; i += period) {
            for (std::size_t v = 0; v < period / 4; ++v) {
                // max(magnitude, largest) is "magnitude > largest ? magnitude : largest": a NaN never counts.
                const __m128 magnitude = _mm_and_ps(_mm_loadu_ps(frames + i + 4 * v), magnitudeMask);
                running[v] = _mm_max_ps(magnitude, running[v]);
            }
        }
        for (std::size_t v = 0; v < period / 4; ++v) {
            float lanes[4];
            _mm_storeu_ps(lanes, running[v]);
            for (std::size_t l = 0; l < 4; ++l) {
                float& channel = largest[(4 * v + l) % width];
                channel = lanes[l] > channel ? lanes[l] : channel;
            }
        }
    }
#endif
    for (; i < values; ++i) {
        float& channel = largest[i % static_cast<std::size_t>(channels)];
        channel = largerMagnitude(frames[i], channel);
    }
}

bool readAll(int descriptor, void* into, std::size_t bytes, std::int64_t offset)
{
    return ::pread(descriptor, into, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes);
}

}  // namespace

FloatPeaks::FloatPeaks(int channels)
    : peaks_(static_cast<std::size_t>(channels)), callLargest_(static_cast<std::size_t>(channels))
{
}

void FloatPeaks::add(const float* frames, std::int64_t count)
{
    if (count <= 0) return;
    const auto channels = static_cast<int>(peaks_.size());
    std::fill(callLargest_.begin(), callLargest_.end(), 0.0f);
    largestMagnitudes(frames, count, channels, callLargest_.data());
    for (int c = 0; c < channels; ++c) {
        // A NaN first sample is the call's running largest from the start, and no magnitude is larger.
        if (std::isnan(frames[c])) continue;
        Peak& peak = peaks_[static_cast<std::size_t>(c)];
        const float largest = callLargest_[static_cast<std::size_t>(c)];
        if (!(largest > peak.value)) continue;
        std::int64_t frame = 0;
        while (std::fabs(frames[frame * channels + c]) != largest) ++frame;
        peak.value = largest;
        peak.position = static_cast<std::uint32_t>(frames_ + frame);
    }
    frames_ += count;
}

void FloatPeaks::addChannel(std::size_t channel, const float* samples, std::int64_t count, std::int64_t first,
                            float largest)
{
    if (count <= 0 || std::isnan(samples[0])) return;
    Peak& peak = peaks_[channel];
    if (!(largest > peak.value)) return;
    std::int64_t frame = 0;
    while (frame + 1 < count && std::fabs(samples[frame]) != largest) ++frame;
    peak.value = largest;
    peak.position = static_cast<std::uint32_t>(first + frame);
}

bool FloatPeaks::fillChunk(int descriptor, std::int64_t start) const
{
    unsigned char riff[12];
    if (!readAll(descriptor, riff, sizeof riff, start)) return false;
    if ((std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RF64", 4) != 0) || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return false;
    }
    std::int64_t offset = start + 12;
    for (int chunks = 0; chunks < 1024; ++chunks) {
        unsigned char header[8];
        if (!readAll(descriptor, header, sizeof header, offset)) return false;
        const std::uint32_t size = littleEndian32(header + 4);
        if (std::memcmp(header, "data", 4) == 0) return false;
        if (std::memcmp(header, "PEAK", 4) == 0) {
            // Version and time stamp, then a value and a position for each channel.
            if (size != 8 + 8 * peaks_.size()) return false;
            std::vector<unsigned char> entries(8 * peaks_.size());
            for (std::size_t c = 0; c < peaks_.size(); ++c) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &peaks_[c].value, sizeof bits);
                putLittleEndian32(entries.data() + 8 * c, bits);
                putLittleEndian32(entries.data() + 8 * c + 4, peaks_[c].position);
            }
            return ::pwrite(descriptor, entries.data(), entries.size(), static_cast<off_t>(offset + 16)) ==
                   static_cast<ssize_t>(entries.size());
        }
        offset += 8 + static_cast<std::int64_t>(size) + (size & 1);
    }
    return false;
}

}  // namespace vorlanix::tool
