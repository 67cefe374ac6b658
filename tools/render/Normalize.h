// Normalising: the one gain that brings a programme to a loudness or peak target without passing a
// ceiling, from what a measuring pass found. A pure gain: where the ceiling keeps the target out of reach,
// the gain stops at the ceiling and says so.
#pragma once

#include <optional>
#include <string>

#include "tools/samples/Loudness.h"

namespace vorlanix::tool {

enum class PeakKind { Sample, True };

// --normalize lufs=-23[,tp=-1] | peak=-1dB | tp=-1 (a peak alone is the target, with a loudness the ceiling).
struct NormalizeTarget {
    std::optional<double> loudness;  // LUFS
    std::optional<double> peak;      // dBFS (sample peak) or dBTP (true peak)
    PeakKind peakKind = PeakKind::True;
    std::string text;  // as written, for messages
};

// Throws ToolError (usage) with a one-line reason.
NormalizeTarget parseNormalize(const std::string& text);

struct NormalizeDecision {
    double gainDb = 0.0;
    bool byCeiling = false;       // the ceiling, not the target, set the gain
    bool targetOutOfReach = false;  // a loudness target the ceiling kept the programme from
    double ceilingDb = 0.0;       // the ceiling applied (dBTP or dBFS, by ceilingKind)
    PeakKind ceilingKind = PeakKind::True;
    bool implicitCeiling = false;  // full scale, where the output holds integers and no ceiling was given
    double expectedLoudness = 0.0;  // LUFS, the input's plus the gain
    double expectedPeak = 0.0;      // dB, of the ceiling's kind
};

// The gain for `input` (as measured) to reach `target`. Where no ceiling is given and the output holds
// integers, full scale is the ceiling (sample peak), so that nothing clips. Throws ToolError (input) for a
// programme with nothing to scale (silent, or nothing above the gates for a loudness target).
NormalizeDecision decideGain(const NormalizeTarget& target, const LoudnessResult& input, bool integerOutput,
                             const std::string& name);

// One line saying what set the gain, e.g. "gain +3.42 dB, set by the target -23.0 LUFS (true peak -4.6 dBTP,
// under the ceiling of -1.0 dBTP)".
std::string describeDecision(const NormalizeTarget& target, const NormalizeDecision& decision);

}  // namespace vorlanix::tool
