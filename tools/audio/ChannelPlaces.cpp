/*
 * Turns libsndfile's speaker codes into places for loudness weighting and into short names for
 * display. Both public functions look codes up in one constant table, so a speaker's name and
 * place can't drift apart. Each first checks that the map has exactly one code per channel;
 * otherwise the places are all Unplaced and the names empty. A single unknown code affects its own
 * channel alone.
 */
#include "tools/audio/ChannelPlaces.h"

#include <sndfile.h>

namespace vorlanix::tool {

namespace {

struct Speaker {
    int code;
    const char* name;
    ChannelPlace place;
};

// The side and rear speakers, at ear height or above, are surrounds; LFE is left out.
constexpr Speaker kSpeakers[] = {
    {SF_CHANNEL_MAP_MONO, "M", ChannelPlace::Front},
    {SF_CHANNEL_MAP_LEFT, "L", ChannelPlace::Front},
    {SF_CHANNEL_MAP_RIGHT, "R", ChannelPlace::Front},
    {SF_CHANNEL_MAP_CENTER, "C", ChannelPlace::Front},
    {SF_CHANNEL_MAP_FRONT_LEFT, "L", ChannelPlace::Front},
    {SF_CHANNEL_MAP_FRONT_RIGHT, "R", ChannelPlace::Front},
    {SF_CHANNEL_MAP_FRONT_CENTER, "C", ChannelPlace::Front},
    {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, "Lc", ChannelPlace::Front},
    {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, "Rc", ChannelPlace::Front},
    {SF_CHANNEL_MAP_LFE, "LFE", ChannelPlace::LowFrequency},
    {SF_CHANNEL_MAP_REAR_CENTER, "Cs", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_REAR_LEFT, "Lb", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_REAR_RIGHT, "Rb", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_SIDE_LEFT, "Ls", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_SIDE_RIGHT, "Rs", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_TOP_CENTER, "Tc", ChannelPlace::Front},
    {SF_CHANNEL_MAP_TOP_FRONT_LEFT, "Tfl", ChannelPlace::Front},
    {SF_CHANNEL_MAP_TOP_FRONT_RIGHT, "Tfr", ChannelPlace::Front},
    {SF_CHANNEL_MAP_TOP_FRONT_CENTER, "Tfc", ChannelPlace::Front},
    {SF_CHANNEL_MAP_TOP_REAR_LEFT, "Tbl", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_TOP_REAR_RIGHT, "Tbr", ChannelPlace::Surround},
    {SF_CHANNEL_MAP_TOP_REAR_CENTER, "Tbc", ChannelPlace::Surround},
};

// Searches the table in order and gives a pointer into it, valid for the whole run, or null for a
// code that isn't listed; callers must test for null.
const Speaker* speaker(int code)
{
    for (const Speaker& s : kSpeakers) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

bool mapsEvery(const std::vector<int>& channelMap, int channels)
{
    // A map that is too short or too long is refused whole, since it couldn't be told which
    // channels its codes belong to.
    return channels > 0 && static_cast<int>(channelMap.size()) == channels;
}

}  // namespace

std::vector<ChannelPlace> channelPlaces(const std::vector<int>& channelMap, int channels)
{
    // A negative count is taken as 0, because the cast would otherwise ask for an enormous vector.
    std::vector<ChannelPlace> places(static_cast<std::size_t>(channels < 0 ? 0 : channels), ChannelPlace::Unplaced);
    if (!mapsEvery(channelMap, channels)) return places;
    for (std::size_t c = 0; c < places.size(); ++c) {
        const Speaker* s = speaker(channelMap[c]);
        places[c] = s != nullptr ? s->place : ChannelPlace::Unplaced;
    }
    return places;
}

std::string speakerNames(const std::vector<int>& channelMap, int channels)
{
    if (!mapsEvery(channelMap, channels)) return {};
    std::string names;
    for (int code : channelMap) {
        const Speaker* s = speaker(code);
        if (!names.empty()) names += ' ';
        // The question mark keeps one name per channel, so later names still line up: left, an
        // unlisted code, centre gives "L ? C".
        names += s != nullptr ? s->name : "?";
    }
    return names;
}

}  // namespace vorlanix::tool
