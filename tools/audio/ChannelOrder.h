// The order of the channels in the containers that fix one by the channel count, apart from WAV's: Ogg
// Vorbis and Opus (mapping family 1) put the centre second and the LFE last, where WAV, FLAC and the
// render's outputs have front left, front right, centre, LFE, back, side.
#pragma once

#include <cstdint>
#include <cstring>

namespace vorlanix::tool {

// For a file of `format` with `channels` channels, which WAV-order channel each of the file's channels
// holds (the file's channel i is WAV's order[i]); null where the file keeps WAV's order (other containers,
// and Vorbis or Opus of 1, 2 or more than 8 channels).
const int* fileOrderOf(int format, int channels);
// The inverse: which of the file's channels holds each WAV-order channel.
const int* wavOrderOf(int format, int channels);

// Each frame's channels rearranged in place, the frame's channel i taken from its channel from[i].
template <class T>
void rearrangeFrames(T* frames, std::int64_t count, int channels, const int* from)
{
    T frame[8];
    for (std::int64_t f = 0; f < count; ++f, frames += channels) {
        std::memcpy(frame, frames, sizeof(T) * static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) frames[c] = frame[from[c]];
    }
}

}  // namespace vorlanix::tool
