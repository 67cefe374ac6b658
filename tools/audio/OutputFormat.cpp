// The format of an output: the container from the target's extension, the subtype chosen or the best that
// the container holds for the input.
#include "tools/audio/OutputFormat.h"

#include <algorithm>
#include <cctype>

#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

// Extensions libsndfile's list of formats does not give, or gives to more than one format; a lossy
// container's extension names its codec too.
constexpr struct {
    const char* extension;
    int major;
    int codec;  // 0: none of its own
} kExtensions[] = {
    {".wav", SF_FORMAT_WAV, 0},    {".wave", SF_FORMAT_WAV, 0},   {".aif", SF_FORMAT_AIFF, 0},
    {".aifc", SF_FORMAT_AIFF, 0},  {".snd", SF_FORMAT_AU, 0},     {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},                    {".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},           {".m1a", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
};

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct MajorFormat {
    int major = 0;
    int codec = 0;
};

// The format an extension names: the table above, else the first of libsndfile's formats that has it.
std::optional<MajorFormat> majorForExtension(const std::string& extension)
{
    for (const auto& entry : kExtensions) {
        if (extension == entry.extension) return MajorFormat{entry.major, entry.codec};
    }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr) continue;
        if (extension == '.' + lowered(info.extension)) return MajorFormat{info.format & SF_FORMAT_TYPEMASK, 0};
    }
    return std::nullopt;
}

std::string knownExtensions()
{
    std::vector<std::string> names;
    for (const auto& entry : kExtensions) names.emplace_back(entry.extension);
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr) {
            names.push_back('.' + lowered(info.extension));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// The subtypes to try for an output when none is chosen, best first: the input's own; the container's
// codec; then the input's width (16 bits for lossy and companded inputs), wider, and narrower.
std::vector<int> subtypeCandidates(int inputSubtype, int codec)
{
    std::vector<int> candidates = {inputSubtype};
    if (codec != 0) candidates.push_back(codec);
    switch (inputSubtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        candidates.insert(candidates.end(), {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24});
        break;
    case SF_FORMAT_PCM_24: candidates.insert(candidates.end(), {SF_FORMAT_PCM_32, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16}); break;
    case SF_FORMAT_PCM_32: candidates.insert(candidates.end(), {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}); break;
    case SF_FORMAT_FLOAT: candidates.insert(candidates.end(), {SF_FORMAT_DOUBLE, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}); break;
    case SF_FORMAT_DOUBLE: candidates.insert(candidates.end(), {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}); break;
    default: break;
    }
    candidates.insert(candidates.end(), {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT, SF_FORMAT_PCM_S8,
                                         SF_FORMAT_PCM_U8});
    return candidates;
}

// Whether an output of `major` holds `subtype` as libsndfile writes it and other tools read it back. Beyond
// what libsndfile's format check allows: MPEG audio only in an MPEG file (libsndfile's check lets it into
// WAV, whose writing then fails), a .opus file only Opus, and no unsigned 8-bit AIFF (libsndfile writes it
// as AIFC of type 'raw ', which SoX cannot open; signed 8-bit is AIFF's own).
bool holds(const MajorFormat& major, int subtype, int channels, int sampleRate)
{
    const bool mpeg = subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
                      subtype == SF_FORMAT_MPEG_LAYER_III;
    if (mpeg != (major.major == SF_FORMAT_MPEG)) return false;
    if (major.codec == SF_FORMAT_OPUS && subtype != SF_FORMAT_OPUS) return false;
    if (major.major == SF_FORMAT_AIFF && subtype == SF_FORMAT_PCM_U8) return false;
    return writable(major.major | subtype, channels, sampleRate);
}

// The named sample formats that an output of `major` holds, for messages: "pcm8, pcm16, pcm24".
std::string heldSubtypes(const MajorFormat& major, int channels, int sampleRate)
{
    std::string names;
    for (const auto& name : subtypeNames()) {
        if (holds(major, *parseSubtype(name), channels, sampleRate)) names += (names.empty() ? "" : ", ") + name;
    }
    return names.empty() ? "none of them" : names;
}

// A WAV output of more than two channels or of integers wider than 16 bits has the extensible format chunk,
// as SoX and FFmpeg write it (where libsndfile writes the subtype so). One or two channels of floats keep the
// plain chunk of floats, with its cbSize, as SoX writes them (SoX warns of the extensible chunk of floats that
// FFmpeg writes).
int extensibleWhereDue(int format, int channels, int sampleRate)
{
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) return format;
    const int subtype = format & SF_FORMAT_SUBMASK;
    const bool wide = subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32;
    const int extensible = SF_FORMAT_WAVEX | subtype | (format & SF_FORMAT_ENDMASK);
    return (channels > 2 || wide) && writable(extensible, channels, sampleRate) ? extensible : format;
}

}  // namespace

std::optional<std::string> typeExtension(const std::string& type)
{
    const std::string extension = '.' + lowered(type);
    if (type.empty() || type.front() == '.' || !majorForExtension(extension)) return std::nullopt;
    return extension;
}

bool sameFormat(const std::string& extension, const std::string& other)
{
    const auto one = majorForExtension(lowered(extension)), two = majorForExtension(lowered(other));
    return one && two && one->major == two->major && one->codec == two->codec;
}

std::string knownTypes()
{
    std::string types = knownExtensions();
    std::string text;
    for (const char c : types) {
        if (c != '.') text += c;
    }
    return text;
}

OutputFormat outputFormat(const std::filesystem::path& target, const std::string& type, int inputFormat,
                          std::optional<int> subtype, int channels, int sampleRate, bool keepLayout)
{
    const std::string extension = type.empty() ? lowered(target.extension().string()) : type;
    MajorFormat major{inputFormat & SF_FORMAT_TYPEMASK, 0};
    if (!extension.empty()) {
        const auto found = majorForExtension(extension);
        if (!found) {
            throw ToolError(kExitOutput, "cannot write " + target.string() + ": no audio format has the extension " +
                                             extension + " (known: " + knownExtensions() + ")");
        }
        major = *found;
    }
    // An extensible WAV stays one where its channel layout goes along (the header holds the layout); without
    // the layout, a plain one, which claims no speakers.
    if (major.major == SF_FORMAT_WAV && (inputFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX && keepLayout) {
        major.major = SF_FORMAT_WAVEX;
    }
    if (major.major == SF_FORMAT_WAVEX && !keepLayout) major.major = SF_FORMAT_WAV;
    const std::string container =
        majorFormatName(major.major) + (major.codec == SF_FORMAT_OPUS ? " (" + extension + ")" : "");
    if (subtype) {
        if (!holds(major, *subtype, channels, sampleRate)) {
            throw ToolError(kExitOutput, "cannot write " + target.string() + ": " + container + " does not take " +
                                             std::to_string(channels) + " channels of " + subtypeName(*subtype) +
                                             " samples (it takes " + heldSubtypes(major, channels, sampleRate) +
                                             "; choose one with --subtype, or another extension)");
        }
        return {extensibleWhereDue(major.major | *subtype, channels, sampleRate), ""};
    }
    const int inputSubtype = inputFormat & SF_FORMAT_SUBMASK;
    for (const int candidate : subtypeCandidates(inputSubtype, major.codec)) {
        if (!holds(major, candidate, channels, sampleRate)) continue;
        std::string note;
        if (candidate != inputSubtype) {
            note = majorFormatName(major.major) + " holds no " + subtypeName(inputSubtype) + " samples";
        }
        return {extensibleWhereDue(major.major | candidate, channels, sampleRate), note};
    }
    throw ToolError(kExitOutput, "cannot write " + target.string() + ": " + container + " does not take " +
                                     std::to_string(channels) + " channels of " + subtypeName(inputSubtype) +
                                     " samples (it takes " + heldSubtypes(major, channels, sampleRate) +
                                     "; choose one with --subtype, or another extension)");
}

}  // namespace vorlanix::tool
