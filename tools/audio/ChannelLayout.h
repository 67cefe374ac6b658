// Where each channel plays, as WAVE_FORMAT_EXTENSIBLE says it: a speaker mask, one bit per channel in the
// bits' order (front left, front right, centre, LFE, back left, back right, ..., as in WAV, FLAC and the
// render). The containers' other ways of saying it (libsndfile's channel maps of CAF, AIFF and extensible WAV,
// FLAC's WAVEFORMATEXTENSIBLE_CHANNEL_MASK tag, the orders that FLAC, Vorbis and Opus fix by the channel
// count) are turned into it and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlanix::tool {

struct ChannelLayout {
    std::uint32_t mask = 0;  // 0: channels at no speaker position (as an extensible file may say)
    bool said = true;        // said by the file, not only implied by its format's order for the count
    bool ambisonic = false;  // B-format ambisonics (the extensible format's sub-format for it)
};

// The mask that a file of `format` implies for 1 to 8 channels where it names none: Vorbis and Opus their
// fixed orders (5.1 with back speakers, 0x3F), FLAC the same but for 5 and 6 channels, which FFmpeg reads
// with side speakers (5.1(side), 0x60F); plain WAV mono and stereo; 0 for other formats and counts.
std::uint32_t impliedMask(int format, int channels);
// A mask written as FLAC's tag gives it ("0x003F").
std::string maskText(std::uint32_t mask);
std::optional<std::uint32_t> parseMaskText(const std::string& text);

// libsndfile's channel map (SF_CHANNEL_MAP_ values) of a mask, where the mask has a bit per channel; empty
// otherwise. And the mask of a map whose positions are WAV speakers in the bits' order; none otherwise.
std::vector<int> channelMapOf(std::uint32_t mask, int channels);
std::optional<std::uint32_t> maskOf(const std::vector<int>& map);

// The weight of each channel in a loudness measurement, from its speaker as channelPlaces places it (the
// weights of the loudness report); every channel weighed 1 where the mask has no bit per channel.
std::vector<double> loudnessWeightsOf(std::uint32_t mask, int channels);

// The speaker mask in the format chunk of the WAV or RF64 file at `path`, if it is extensible.
std::optional<std::uint32_t> extensibleMaskOfFile(const std::string& path);
// Writes `mask` into the extensible format chunk of the finished WAV or RF64 file open on `descriptor`,
// which starts at `start`. Gives whether it found the chunk and wrote it.
bool writeExtensibleMask(int descriptor, std::int64_t start, std::uint32_t mask);

}  // namespace vorlanix::tool
