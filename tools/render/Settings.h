// What a render is asked to do: the effect's settings, the pin encoding, the block length and the output's
// sample format, as parsed from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/audio/Formats.h"
#include "tools/render/Properties.h"

namespace vorlanix::tool {

// The sample encoding of the effect's pins.
enum class PinEncoding { Native, Int32, Int16, Int8, Float32, Float64 };

struct EncodingInfo {
    PinEncoding encoding;
    const char* name;
    std::int32_t typeBit;  // the PinFormat bit that names the encoding
    int width;             // bytes per sample
    double fullScale;      // the sample value of 0 dBFS as the pin carries it
};

const EncodingInfo& encodingInfo(PinEncoding encoding);
std::optional<PinEncoding> parseEncoding(const std::string& name);
std::vector<std::string> encodingNames();
// The encoding of a pin format's typeFlags: native when bit 2 is set, else its one encoding bit (none for
// several bits or none).
std::optional<PinEncoding> encodingOf(std::int32_t typeFlags);

// A decimal number: an optional sign, digits with an optional point (at least one digit), an optional
// exponent. No hexadecimal, infinity or NaN, no spaces.
bool isDecimal(const std::string& text);

// One --gain: a channel (or every channel) and a factor or a decibel value.
struct GainSetting {
    static constexpr int kAllChannels = -1;
    int channel = kAllChannels;
    double value = 1.0;
    bool decibels = false;
    std::string text;  // as the user wrote it, for messages
};

// Parses "CH=VALUE" with CH a channel number or "all" and VALUE e.g. "0.5", "-1" or "-6dB".
// Throws ToolError (usage) with a one-line reason.
GainSetting parseGain(const std::string& text);

// What --loudness measures: nothing, the programme as a whole (input and output), or each channel and
// output on its own as well.
enum class LoudnessScope { Off, Programme, Outputs };

struct RenderSettings {
    std::vector<GainSetting> gains;
    std::optional<int> couple;
    bool bypass = false;
    bool mute = false;
    std::optional<int> repetitions;               // the effect's own when absent (1 for the gain)
    std::vector<PropertyAssignment> assignments;  // --set, in the order given
    int block = 512;
    PinEncoding pins = PinEncoding::Native;  // the module's default pin format unless --pins is given
    std::optional<int> subtype;  // libsndfile subtype of the output; the input's when absent
    std::optional<double> quality;  // --quality of a lossy output: 0 (smallest) to 10 (best)
    std::optional<BitrateMode> bitrateMode;  // --bitrate-mode of an MP3 output
    std::string type;            // -t: the output's container as an extension (".flac"); empty: the name's
    bool dither = false;         // triangular dither of one step where reals become integers
    bool noClobber = false;      // refuse to replace an existing output
    bool trace = false;
    LoudnessScope loudness = LoudnessScope::Off;
};

}  // namespace vorlanix::tool
