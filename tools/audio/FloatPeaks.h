// The PEAK chunk of a float WAV file, found here instead of by libsndfile: the largest magnitude of each
// channel and the frame where it first occurs, with libsndfile's rules to the bit, so that the samples can
// go to the file as they are (sf_write_raw) and the chunk is filled in once the file is closed.
//
// libsndfile's rules, per write call and channel: the running largest magnitude starts at the call's first
// sample and grows only where a magnitude is strictly larger (a NaN never counts, but a NaN as the first
// sample leaves the whole call's largest a NaN, and so the call counts for nothing); the call's largest
// replaces the channel's when it is strictly larger, and its position is the frame, counted from the
// file's first, where the call's running largest last grew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlanix::tool {

class FloatPeaks {
public:
    struct Peak {
        float value = 0.0f;
        std::uint32_t position = 0;  // the frame, as the chunk's 32-bit field holds it
    };

    explicit FloatPeaks(int channels);

    // One write call of `count` interleaved frames. [writing]
    void add(const float* frames, std::int64_t count);
    // The same for one channel of a write call, from its samples alone (`count` of them, one after the
    // other) and their largest magnitude (a NaN never counting), which the caller found as it formed them;
    // `first` is the call's first frame. The calls of every channel must come in the file's order.
    // [processing: one channel at a time]
    void addChannel(std::size_t channel, const float* samples, std::int64_t count, std::int64_t first, float largest);
    const std::vector<Peak>& peaks() const { return peaks_; }

    // Writes the peaks into the PEAK chunk of the RIFF or RF64 file on `descriptor`, which starts at
    // `start`: the chunk must be among those before the data, with one entry per channel. Gives false when
    // no such chunk is found or the file cannot be read or written. [once the writes are done]
    bool fillChunk(int descriptor, std::int64_t start) const;

private:
    std::vector<Peak> peaks_;
    std::vector<float> callLargest_;
    std::int64_t frames_ = 0;
};

}  // namespace vorlanix::tool
