// The broadcast extension chunk's loudness fields shifted by a render's gain, or measured and written into
// the finished file.
#include "tools/audio/Broadcast.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorlanix::tool {

namespace {

// `hundredths`: the gain in hundredths of a decibel; NaN where there is no one gain.
std::int16_t shifted(std::int16_t field, double hundredths)
{
    if (field == kLoudnessNotMeasured || std::isnan(hundredths)) return kLoudnessNotMeasured;
    // The largest value is kept for "not measured".
    const double value = std::nearbyint(field + hundredths);
    return static_cast<std::int16_t>(std::clamp(value, -32768.0, static_cast<double>(kLoudnessNotMeasured - 1)));
}

}  // namespace

void shiftLoudness(SF_BROADCAST_INFO& chunk, std::optional<double> decibels)
{
    // libsndfile writes every chunk as version 2: an older one's reserved bytes would read as 0 LUFS.
    if (chunk.version < 2) {
        chunk.version = 2;
        chunk.loudness_value = chunk.loudness_range = chunk.max_true_peak_level = chunk.max_momentary_loudness =
            chunk.max_shortterm_loudness = kLoudnessNotMeasured;
        return;
    }
    const double hundredths = decibels && std::isfinite(*decibels) ? *decibels * 100.0 : std::nan("");
    chunk.loudness_value = shifted(chunk.loudness_value, hundredths);
    chunk.max_true_peak_level = shifted(chunk.max_true_peak_level, hundredths);
    chunk.max_momentary_loudness = shifted(chunk.max_momentary_loudness, hundredths);
    chunk.max_shortterm_loudness = shifted(chunk.max_shortterm_loudness, hundredths);
    if (std::isnan(hundredths)) chunk.loudness_range = kLoudnessNotMeasured;
}

namespace {

short hundredths(double value)
{
    if (!std::isfinite(value)) return kLoudnessNotMeasured;
    return static_cast<short>(std::clamp(std::nearbyint(value * 100.0), -32768.0,
                                         static_cast<double>(kLoudnessNotMeasured - 1)));
}

}  // namespace

LoudnessFields loudnessFields(double integrated, double range, double truePeakDecibels, double maxMomentary,
                              double maxShortTerm)
{
    // A range is measured only with the integrated loudness (none of silence).
    const bool measured = std::isfinite(integrated);
    return {hundredths(integrated), measured ? hundredths(range) : kLoudnessNotMeasured, hundredths(truePeakDecibels),
            hundredths(maxMomentary), hundredths(maxShortTerm)};
}

bool writeLoudnessFields(int descriptor, std::int64_t start, const LoudnessFields& fields)
{
    constexpr std::size_t kHeaderBytes = 64 * 1024;  // where the chunk is, before the data
    constexpr std::size_t kVersionAt = 346;          // in the chunk's body; the loudness fields follow the UMID
    constexpr std::size_t kFieldsAt = 412;
    std::vector<unsigned char> bytes(kHeaderBytes);
    const ssize_t got = ::pread(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got < 12) return false;
    const auto size = static_cast<std::size_t>(got);
    const auto little32 = [&](std::size_t at) {
        return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
               std::uint32_t{bytes[at + 3]} << 24;
    };
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t length = little32(at + 4);
        if (std::memcmp(bytes.data() + at, "bext", 4) == 0) {
            if (length < kFieldsAt + 10 || at + 8 + kFieldsAt + 10 > size) return false;
            const std::size_t body = at + 8;
            if ((bytes[body + kVersionAt] | bytes[body + kVersionAt + 1] << 8) < 2) return false;
            const short values[] = {fields.value, fields.range, fields.truePeak, fields.maxMomentary, fields.maxShortTerm};
            unsigned char out[10];
            for (std::size_t i = 0; i < 5; ++i) {
                const auto word = static_cast<std::uint16_t>(values[i]);
                out[2 * i] = static_cast<unsigned char>(word & 0xFF);
                out[2 * i + 1] = static_cast<unsigned char>(word >> 8);
            }
            return ::pwrite(descriptor, out, sizeof out, static_cast<off_t>(start + static_cast<std::int64_t>(body + kFieldsAt))) ==
                   static_cast<ssize_t>(sizeof out);
        }
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) return false;
        at += 8 + std::size_t{length} + (length & 1);
    }
    return false;
}

}  // namespace vorlanix::tool
