// Vorbis I's channel orders for 3 to 8 channels (Opus's mapping family 1 takes the same), against WAV's.
#include "tools/audio/ChannelOrder.h"

#include <sndfile.h>

namespace vorlanix::tool {

namespace {

// The WAV-order channel of each Vorbis channel, by channel count:
//   3: L C R                   from L R C
//   4: FL FR RL RR             the same
//   5: FL C FR RL RR           from FL FR C RL RR
//   6: FL C FR RL RR LFE       from FL FR C LFE RL RR
//   7: FL C FR SL SR RC LFE    from FL FR C LFE RC SL SR
//   8: FL C FR SL SR RL RR LFE from FL FR C LFE RL RR SL SR
constexpr int kVorbisOrder[9][8] = {
    {}, {}, {}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 4, 5, 3}, {0, 2, 1, 5, 6, 4, 3},
    {0, 2, 1, 6, 7, 4, 5, 3},
};

struct Inverse {
    int order[9][8] = {};
    constexpr Inverse()
    {
        for (int channels = 3; channels <= 8; ++channels) {
            for (int c = 0; c < channels; ++c) order[channels][kVorbisOrder[channels][c]] = c;
        }
    }
};
constexpr Inverse kWavOrder;

bool ordersLikeVorbis(int format, int channels)
{
    const int subtype = format & SF_FORMAT_SUBMASK;
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && (subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS) &&
           channels >= 3 && channels <= 8 && channels != 4;
}

}  // namespace

const int* fileOrderOf(int format, int channels)
{
    return ordersLikeVorbis(format, channels) ? kVorbisOrder[channels] : nullptr;
}

const int* wavOrderOf(int format, int channels)
{
    return ordersLikeVorbis(format, channels) ? kWavOrder.order[channels] : nullptr;
}

}  // namespace vorlanix::tool
