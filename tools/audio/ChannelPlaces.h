// Where each channel of a file plays, for the loudness meter's weights: from the speakers the file names
// (its channel map), else unplaced.
#pragma once

#include <string>
#include <vector>

#include "tools/samples/Loudness.h"

namespace vorlanix::tool {

// One place per channel: from `channelMap` (libsndfile's speaker codes, one per channel) where it names
// one for every channel, else Unplaced for all.
std::vector<ChannelPlace> channelPlaces(const std::vector<int>& channelMap, int channels);

// The speakers' short names ("L R C LFE Ls Rs"), or empty where the map names none.
std::string speakerNames(const std::vector<int>& channelMap, int channels);

}  // namespace vorlanix::tool
