/*
 * Holds the table of pin encodings with its lookups, and parses the --gain option. The lookups by
 * encoding, by name and by type flags all walk the one table, so they agree with each other and
 * with the list of names. parseGain splits its text at the equals sign, reads the channel and the
 * value, and leaves every refusal to badGain, which throws; isDecimal decides which numbers may
 * reach strtod.
 */
#include "tools/render/Settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/PinFormat.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

// Integer full scale is the magnitude of the most negative value: in int16, -16384 / 32768 is half
// of full scale, and 32767 falls just short of 0 dBFS. The native row must stay first, as
// encodingInfo falls back on it.
constexpr EncodingInfo kEncodings[] = {
    {PinEncoding::Native, "native", kTypeNative, 8, 1.0},
    {PinEncoding::Int32, "int32", kTypeInt32, 4, 2147483648.0},
    {PinEncoding::Int16, "int16", kTypeInt16, 2, 32768.0},
    {PinEncoding::Int8, "int8", kTypeInt8, 1, 128.0},
    {PinEncoding::Float32, "float32", kTypeFloat32, 4, 1.0},
    {PinEncoding::Float64, "float64", kTypeFloat64, 8, 1.0},
};

[[noreturn]] void badGain(const std::string& text, const std::string& reason)
{
    throw ToolError(kExitUsage, "--gain " + text + ": " + reason);
}

}  // namespace

bool isDecimal(const std::string& text)
{
    std::size_t at = 0;
    // Moves the shared position past a run of digits and gives its length, which may be 0.
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        return at - from;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        // Digits on both sides of the point are counted together, so "5." and ".5" pass and "."
        // does not.
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    // Anything left over, such as a unit or a space, refuses the whole text.
    return at == text.size();
}

const EncodingInfo& encodingInfo(PinEncoding encoding)
{
    for (const auto& info : kEncodings) {
        if (info.encoding == encoding) return info;
    }
    return kEncodings[0];
}

std::optional<PinEncoding> parseEncoding(const std::string& name)
{
    for (const auto& info : kEncodings) {
        if (name == info.name) return info.encoding;
    }
    return std::nullopt;
}

std::optional<PinEncoding> encodingOf(std::int32_t typeFlags)
{
    if ((typeFlags & kTypeNative) != 0) return PinEncoding::Native;
    // The two masked bits name no encoding. What remains must equal one table bit exactly, so two
    // encoding bits together match no row.
    const std::int32_t bits = typeFlags & ~(kTypeNoEncodingA | kTypeNoEncodingB);
    for (const auto& info : kEncodings) {
        if (bits == info.typeBit) return info.encoding;
    }
    return std::nullopt;
}

std::vector<std::string> encodingNames()
{
    std::vector<std::string> names;
    for (const auto& info : kEncodings) names.emplace_back(info.name);
    return names;
}

GainSetting parseGain(const std::string& text)
{
    GainSetting gain;
    gain.text = text;
    const auto equals = text.find('=');
    if (equals == std::string::npos) badGain(text, "expected CH=VALUE, e.g. 0=-6dB or all=0.5");
    const std::string channel = text.substr(0, equals);
    std::string value = text.substr(equals + 1);

    if (channel == "all") {
        gain.channel = GainSetting::kAllChannels;
    } else {
        int number = 0;
        const auto [end, error] = std::from_chars(channel.data(), channel.data() + channel.size(), number);
        // from_chars stops at the first character it cannot use, so the end is checked to refuse
        // "1x". A negative number is refused because -1 would pass for kAllChannels.
        if (channel.empty() || error != std::errc() || end != channel.data() + channel.size() || number < 0) {
            badGain(text, "channel '" + channel + "' is neither a channel number (0, 1, ...) nor 'all'");
        }
        gain.channel = number;
    }

    // "0=-6dB" leaves "-6" here with decibels set; the value stays in decibels and is not turned
    // into a factor.
    if (value.size() >= 2) {
        const std::string suffix = value.substr(value.size() - 2);
        if ((suffix[0] == 'd' || suffix[0] == 'D') && (suffix[1] == 'b' || suffix[1] == 'B')) {
            gain.decibels = true;
            value.resize(value.size() - 2);
        }
    }
    // Checked before strtod, which would also take hexadecimal, "inf" and leading spaces.
    if (!isDecimal(value)) {
        badGain(text, "value '" + text.substr(equals + 1) +
                          "' is neither a decimal factor (0.5, -1, 2.5e-1) nor decibels (-6dB)");
    }
    const double number = std::strtod(value.c_str(), nullptr);
    // A well-formed number can still overflow: "1e999" becomes infinity.
    if (!std::isfinite(number)) badGain(text, "the value must be a finite number");
    gain.value = number;
    return gain;
}

}  // namespace vorlanix::tool
