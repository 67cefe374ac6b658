// The broadcast extension chunk's loudness fields (version 2 and later), kept true to what is written.
#pragma once

#include <sndfile.h>

#include <optional>

namespace vorlanix::tool {

// The value a loudness field holds where it was not measured.
constexpr short kLoudnessNotMeasured = 0x7FFF;

// A chunk's loudness fields for outputs that all got the gain of `decibels`: the integrated, momentary and
// short-term loudness and the true peak shifted by it (in hundredths, rounded to nearest, kept in the
// field's range), the loudness range as it was. Without one gain for every output (none), the fields say
// "not measured", as fields already so stay. A chunk older than version 2, which has no loudness fields,
// becomes one of version 2 (as libsndfile writes every chunk) whose fields say "not measured".
void shiftLoudness(SF_BROADCAST_INFO& chunk, std::optional<double> decibels);

}  // namespace vorlanix::tool
