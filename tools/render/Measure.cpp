/*
 * Reads a source to its end in blocks, splits each interleaved block into one plane per channel
 * and feeds the planes to a loudness tap. The tap's weights come from the source's channel map,
 * and its result is taken only after the last read. The tap is returned beside that result so that
 * its meters outlive the call.
 */
#include "tools/render/Measure.h"

#include <vector>

#include "tools/audio/ChannelPlaces.h"
#include "tools/samples/Interleaving.h"
#include "tools/system/Interruption.h"

namespace vorlanix::tool {

SourceLoudness measureSource(Source& source, bool eachChannel, bool threaded, std::atomic<std::int64_t>* framesDone)
{
    const StreamInfo& info = source.info();
    const std::vector<int>& map = source.metadata().channelMap;
    SourceLoudness result;
    result.speakers = speakerNames(map, info.channels);
    result.sampleRate = info.sampleRate;
    result.tap = std::make_unique<LoudnessTap>(info.sampleRate, loudnessWeights(channelPlaces(map, info.channels)),
                                               eachChannel, threaded);
    const auto channels = static_cast<std::size_t>(info.channels);
    constexpr std::size_t kFrames = 16384;
    std::vector<float> frames(kFrames * channels), planar(kFrames * channels);
    std::vector<float*> planes(channels);
    // Planes start kFrames floats apart however few frames a read returns: with two channels the
    // second begins at float 16384, even for a short last block.
    for (std::size_t c = 0; c < channels; ++c) planes[c] = planar.data() + c * kFrames;
    for (;;) {
        interruption::throwIfRequested();
        const std::int64_t got = source.read(frames.data(), static_cast<std::int64_t>(kFrames));
        if (got <= 0) break;
        const auto count = static_cast<std::size_t>(got);
        interleaving::deinterleave(frames.data(), channels, count, planes.data());
        // No hold is passed, so the tap keeps no pointer into these planes and the next pass may
        // overwrite them.
        result.tap->add(planes.data(), count, 1.0);
        if (framesDone != nullptr) *framesDone += got;
    }
    result.loudness = result.tap->finish();
    return result;
}

}  // namespace vorlanix::tool
