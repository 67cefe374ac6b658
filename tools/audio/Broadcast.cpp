// The broadcast extension chunk's loudness fields shifted by a render's gain.
#include "tools/audio/Broadcast.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

}  // namespace vorlanix::tool
