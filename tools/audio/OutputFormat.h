// The format of an output, chosen from its name and its input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/audio/Formats.h"

namespace vorlanix::tool {

// The libsndfile format for an output: the major format from `type` (an extension, ".flac": -t), else from
// the target's extension (.wav, .flac, .ogg, .opus, .mp3, ... every format libsndfile knows), the input's if
// it has none; an extensible WAV input stays one with `keepLayout`, and a WAV output of more than two
// channels or more than 16 bits is one. The subtype is `subtype`, else the input's, else the first that fits
// of the container's codec and the input's width (16 bits for lossy inputs); `note` then says why. A sample
// format is taken only where the container holds it as other tools read it (MPEG audio only in .mp3, only
// Opus in .opus, signed 8-bit AIFF). Throws ToolError (output) for an unknown extension or a sample format
// the container does not hold, naming those it does.
struct OutputFormat {
    int format;
    std::string note;  // empty, or why the subtype is not the input's
};
OutputFormat outputFormat(const std::filesystem::path& target, const std::string& type, int inputFormat,
                          std::optional<int> subtype, int channels, int sampleRate, bool keepLayout);

// The extension that a format's name (-t: "flac", "wav", ...) stands for (".flac"), or nothing for a name no
// format has; and the names there are, for messages ("aif aifc aiff au ...").
std::optional<std::string> typeExtension(const std::string& type);
std::string knownTypes();
// Whether two extensions (".aif", ".aiff") name the same container and codec.
bool sameFormat(const std::string& extension, const std::string& other);


}  // namespace vorlanix::tool
