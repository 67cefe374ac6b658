// The broadcast extension chunk's loudness fields (version 2 and later), kept true to what is written.
#pragma once

#include <sndfile.h>

#include <cstdint>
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

// What a loudness meter measured, in a chunk's units: hundredths of LUFS, LU and dBTP; "not measured" for
// what has no finite value (the loudness of silence).
struct LoudnessFields {
    short value = kLoudnessNotMeasured;
    short range = kLoudnessNotMeasured;
    short truePeak = kLoudnessNotMeasured;
    short maxMomentary = kLoudnessNotMeasured;
    short maxShortTerm = kLoudnessNotMeasured;
};
LoudnessFields loudnessFields(double integrated, double range, double truePeakDecibels, double maxMomentary,
                              double maxShortTerm);

// Writes `fields` into the broadcast extension chunk (version 2 or later) of the finished WAV or RF64 file
// open on `descriptor`, which starts at `start`. Gives whether it found the chunk and wrote them.
bool writeLoudnessFields(int descriptor, std::int64_t start, const LoudnessFields& fields);

}  // namespace vorlanix::tool
