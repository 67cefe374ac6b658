/*
 * Turns the text of --normalize into targets, then targets and a measured loudness into one gain,
 * and finally puts that decision into words. Parsing comes first because the later steps count on
 * a loudness or a peak target being present. All the arithmetic is in decibels, so a gain is added
 * alike to the loudness and to the peak. The functions share no state: what the wording needs
 * travels in the target and the decision.
 */
#include "tools/render/Normalize.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

std::string lower(std::string text)
{
    // The cast matters: std::tolower is undefined for a negative value other than EOF, which a
    // char beyond ASCII can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A number followed by nothing or by one of `units` (any case).
double parseLevel(const std::string& whole, const std::string& key, const std::string& value,
                  const std::vector<std::string>& units)
{
    const char* begin = value.c_str();
    char* end = nullptr;
    const double number = std::strtod(begin, &end);
    // What strtod leaves unread must be the unit: "-23LUFS" leaves "lufs" and matches, while "-23
    // LUFS" leaves " lufs" with its space and is refused.
    std::string rest = lower(end);
    // When end equals begin no number was read at all. The finiteness test turns away "inf" and
    // "nan", which strtod accepts, and numbers too large for a double.
    bool known = end != begin && std::isfinite(number) && rest.empty();
    for (const auto& unit : units) known = known || (end != begin && std::isfinite(number) && rest == lower(unit));
    if (!known) {
        std::string list;
        for (const auto& unit : units) list += (list.empty() ? "" : " or ") + unit;
        throw ToolError(kExitUsage, "--normalize " + whole + ": " + key + "=" + value + " is not a level (a number, " +
                                        "optionally in " + list + ")");
    }
    return number;
}

std::string signedDb(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.*f", decimals, value);
    return text;
}

std::string plainDb(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

const char* unitOf(PeakKind kind) { return kind == PeakKind::True ? "dBTP" : "dBFS"; }
const char* nameOf(PeakKind kind) { return kind == PeakKind::True ? "true peak" : "sample peak"; }

}  // namespace

NormalizeTarget parseNormalize(const std::string& text)
{
    NormalizeTarget target;
    target.text = text;
    std::stringstream parts(text);
    std::string part;
    bool anyPeak = false;
    // An empty text gives no parts, so it passes the loop untouched and is refused by the check
    // after it.
    while (std::getline(parts, part, ',')) {
        const auto equals = part.find('=');
        const std::string key = lower(part.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
        if (equals == std::string::npos || value.empty()) {
            throw ToolError(kExitUsage, "--normalize " + text + ": '" + part + "' is not KEY=VALUE (lufs=-23, tp=-1 or " +
                                            "peak=-1dB)");
        }
        if (key == "lufs" || key == "i") {
            // This tests whether a value is present, not the value itself, so an earlier lufs=0
            // counts as a target too.
            if (target.loudness) throw ToolError(kExitUsage, "--normalize " + text + ": two loudness targets");
            target.loudness = parseLevel(text, key, value, {"LUFS", "LKFS"});
            if (*target.loudness < -70.0 || *target.loudness > 0.0) {
                throw ToolError(kExitUsage, "--normalize " + text + ": a loudness target lies from -70 to 0 LUFS");
            }
        } else if (key == "tp" || key == "peak") {
            // Both keys fill the same peak and peakKind, so a second one would silently replace
            // the first.
            if (anyPeak) throw ToolError(kExitUsage, "--normalize " + text + ": one of tp= and peak= at most");
            anyPeak = true;
            target.peakKind = key == "tp" ? PeakKind::True : PeakKind::Sample;
            target.peak = parseLevel(text, key, value, key == "tp" ? std::vector<std::string>{"dBTP", "dB"}
                                                                   : std::vector<std::string>{"dBFS", "dB"});
        } else {
            throw ToolError(kExitUsage, "--normalize " + text + ": unknown key '" + key + "' (lufs=, tp=, peak=)");
        }
    }
    if (!target.loudness && !target.peak) {
        throw ToolError(kExitUsage, "--normalize " + text + ": give lufs=TARGET, tp=TARGET or peak=TARGET");
    }
    return target;
}

NormalizeDecision decideGain(const NormalizeTarget& target, const LoudnessResult& input, bool integerOutput,
                             const std::string& name)
{
    NormalizeDecision d;
    // Where the output holds integers and no ceiling is given, the largest sample that does not clip at 16 bits.
    constexpr double kFullScaleDb = -0.000265;  // 20 log10(32767 / 32768)
    // A given peak wins over the implicit ceiling, even for integer output. With neither, nothing
    // limits the gain, and ceilingKind keeps its default, so the expected peak is a true peak.
    if (target.peak) {
        d.ceilingKind = target.peakKind;
        d.ceilingDb = *target.peak;
    } else if (integerOutput) {
        d.ceilingKind = PeakKind::Sample;
        d.ceilingDb = kFullScaleDb;
        d.implicitCeiling = true;
    }
    const bool ceiling = target.peak || integerOutput;
    const double peak = decibelsOfPeak(d.ceilingKind == PeakKind::True ? input.truePeak : input.samplePeak);
    if (target.loudness) {
        if (!std::isfinite(input.integrated)) {
            throw ToolError(kExitInput, name + ": nothing to normalise: no loudness above the gate of -70 LUFS");
        }
        d.gainDb = *target.loudness - input.integrated;
        // For example, an input at -30 LUFS peaking at -4 dB, with a target of -23 and a ceiling
        // of -1: a gain of 7 would put the peak at 3, so the gain becomes 3 and the loudness ends
        // at -27. A peak landing exactly on the ceiling still counts as reaching the target.
        if (ceiling && std::isfinite(peak) && peak + d.gainDb > d.ceilingDb) {
            d.gainDb = d.ceilingDb - peak;
            d.byCeiling = true;
            d.targetOutOfReach = true;
        }
    } else {
        if (!std::isfinite(peak)) throw ToolError(kExitInput, name + ": nothing to normalise: silent");
        // Here ceilingDb is the peak target itself, since parsing lets no target through without a
        // loudness or a peak. A peak of -6 dB and a target of -1 give a gain of 5, and a peak
        // above the target gives a negative gain.
        d.gainDb = d.ceilingDb - peak;
        d.byCeiling = true;
    }
    d.expectedLoudness = input.integrated + d.gainDb;
    d.expectedPeak = peak + d.gainDb;
    return d;
}

std::string describeDecision(const NormalizeTarget& target, const NormalizeDecision& d)
{
    const std::string ceiling = plainDb(d.ceilingDb, 1) + ' ' + unitOf(d.ceilingKind);
    const std::string peakName = nameOf(d.ceilingKind);
    std::string line = "gain " + signedDb(d.gainDb, 2) + " dB, ";
    if (!target.loudness) {
        return line + "set by the " + peakName + " target of " + ceiling + " (loudness then " +
               plainDb(d.expectedLoudness, 1) + " LUFS)";
    }
    const std::string goal = plainDb(*target.loudness, 1) + " LUFS";
    // The implicit ceiling is named in words because its value, rounded to one decimal, would
    // print as "-0.0".
    const std::string which = d.implicitCeiling ? "full scale (the output holds integers)" : ceiling;
    if (d.targetOutOfReach) {
        return line + "set by the " + peakName + " ceiling of " + which + ": " + goal +
               " is out of reach without passing it; stopping at " + plainDb(d.expectedLoudness, 1) + " LUFS";
    }
    line += "set by the target of " + goal;
    // With no ceiling in force the peak is left out, as there is nothing to compare it with.
    if (d.implicitCeiling || target.peak) {
        line += " (" + peakName + " " + plainDb(d.expectedPeak, 1) + ' ' + unitOf(d.ceilingKind) + ", under the ceiling of " +
                which + ")";
    }
    return line;
}

}  // namespace vorlanix::tool
