// Format codes and their names: what a libsndfile format holds, how its samples are stored, and the names
// of subtypes and containers that the command line takes and the reports give.
#include "tools/audio/Formats.h"

#include <algorithm>
#include <cctype>

namespace vorlanix::tool {

namespace {

constexpr struct {
    const char* name;
    int subtype;
} kSubtypes[] = {
    {"pcm8", SF_FORMAT_PCM_S8}, {"u8", SF_FORMAT_PCM_U8},   {"pcm16", SF_FORMAT_PCM_16},
    {"pcm24", SF_FORMAT_PCM_24}, {"pcm32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT},
    {"double", SF_FORMAT_DOUBLE}, {"vorbis", SF_FORMAT_VORBIS}, {"opus", SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG_LAYER_III},
};

}  // namespace

// Bytes per frame of a file whose data chunk holds plain samples (0: a codec, or not known here).
std::int64_t plainFrameBytes(const SF_INFO& info)
{
    int width = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: width = 1; break;
    case SF_FORMAT_PCM_16: width = 2; break;
    case SF_FORMAT_PCM_24: width = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: width = 4; break;
    case SF_FORMAT_DOUBLE: width = 8; break;
    default: return 0;
    }
    return std::int64_t{width} * info.channels;
}

// Whether the container holds its samples little-endian (WAV, W64, RF64; not RIFX).
bool holdsLittleEndianSamples(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_W64 ||
            major == SF_FORMAT_RF64) &&
           (format & SF_FORMAT_ENDMASK) != SF_ENDIAN_BIG;
}

bool writable(int format, int channels, int sampleRate)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    return sf_format_check(&info) != 0;
}

bool holdsReals(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return true;
    default: return false;
    }
}

Metadata withSoftware(Metadata metadata, const std::string& software)
{
    auto& strings = metadata.strings;
    strings.erase(std::remove_if(strings.begin(), strings.end(),
                                 [](const auto& entry) { return entry.first == SF_STR_SOFTWARE; }),
                  strings.end());
    strings.emplace_back(SF_STR_SOFTWARE, software);
    auto& fields = metadata.tags.fields;
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](const auto& field) { return field.first == "ENCODER" || field.first == "SOFTWARE"; }),
                 fields.end());
    return metadata;
}

bool holdsFloats32(int format) { return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT; }

bool holdsLossyCodec(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return true;
    default: return false;
    }
}

bool holdsMp3(int format) { return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III; }

StoredSamples storedSamples(int format)
{
    // libsndfile's 16-bit and float conversions for these containers are the ones that Int16Samples.h and
    // FloatSamples.h reproduce; other containers (FLAC, ...) have their own and stay with libsndfile.
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64: break;
    default: return StoredSamples::Other;
    }
    // 24-bit samples are packed and unpacked here only where the container holds them little-endian.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return StoredSamples::Int16;
    case SF_FORMAT_FLOAT: return StoredSamples::Float32;
    case SF_FORMAT_PCM_24: return holdsLittleEndianSamples(format) ? StoredSamples::Int24 : StoredSamples::Other;
    case SF_FORMAT_PCM_32: return StoredSamples::Int32;
    default: return StoredSamples::Other;
    }
}

// The width of the integers a file of `format` stores as plain samples, which a render forms from reals
// itself (in any container); 0 for reals, codecs and companded samples, which libsndfile forms.
int plainIntegerBits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

std::string majorFormatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (info.format == SF_FORMAT_WAVEX) return "WAV";  // the extensible header: still a .wav file
    if (info.format == SF_FORMAT_OGG) return "OGG";
    if (info.format == SF_FORMAT_MPEG) return "MPEG";
    if (info.format == SF_FORMAT_NIST) return "NIST SPHERE";  // libsndfile gives it the extension .wav
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension != nullptr) {
        std::string name = info.extension;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        return name;
    }
    return "this format";
}

std::optional<int> parseSubtype(const std::string& name)
{
    for (const auto& entry : kSubtypes) {
        if (name == entry.name) return entry.subtype;
    }
    return std::nullopt;
}

std::vector<std::string> subtypeNames()
{
    std::vector<std::string> names;
    for (const auto& entry : kSubtypes) names.emplace_back(entry.name);
    return names;
}

std::string subtypeName(int subtype)
{
    for (const auto& entry : kSubtypes) {
        if (entry.subtype == subtype) return entry.name;
    }
    SF_FORMAT_INFO info{};
    info.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) {
        return info.name;
    }
    return "subtype 0x" + std::to_string(subtype);
}

std::string sampleFormatName(int format)
{
    return subtypeName(format & SF_FORMAT_SUBMASK);
}

std::string formatName(int format)
{
    return majorFormatName(format) + ' ' + sampleFormatName(format);
}

}  // namespace vorlanix::tool
