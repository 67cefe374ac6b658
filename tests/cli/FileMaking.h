// Files made with other tools (sox, ffmpeg) and RIFF WAVE files read and written chunk by chunk, for the
// cases no tool makes; the tones a file's channels carry.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {

// ffmpeg quietly, overwriting, with `arguments` after its own.
void ffmpeg(const std::vector<std::string>& arguments, const fs::path& standardOutput = {});
void sox(const std::vector<std::string>& arguments);

std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at);
void putLittleEndian32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);

struct RiffChunk {
    std::string id;
    std::vector<std::uint8_t> body;
};
// The chunks after a RIFF header, in file order.
std::vector<RiffChunk> riffChunks(const std::vector<std::uint8_t>& bytes);
// A RIFF WAVE file of these chunks, each padded to an even length.
std::vector<std::uint8_t> riffFile(const std::vector<RiffChunk>& chunks);
// The speaker mask of an extensible WAV file's fmt chunk; 0 for a plain one.
std::uint32_t channelMask(const fs::path& path);

// The Vorbis comments of a FLAC (metaflac), Ogg Vorbis (vorbiscomment) or Opus (opusinfo) file, as the
// tools of the formats list them: "NAME=value", in the file's order, cover art left out.
std::vector<std::string> vorbisComments(const fs::path& path);
// The fields of a WAV file's LIST INFO chunk, each as its id and its bytes up to the first NUL.
std::vector<std::pair<std::string, std::string>> infoFields(const fs::path& path);

// The power of the tone of `frequency` Hz in one channel of interleaved frames (Goertzel's filter), per frame.
double tonePower(const std::vector<float>& interleaved, int channels, int channel, double frequency, int sampleRate);
// Of `frequencies`, the index of the one whose tone is strongest in each channel of the file (read as
// floats with libsndfile).
std::vector<int> strongestTones(const fs::path& path, const std::vector<double>& frequencies);

}  // namespace vorlanix::cli
