// Loudness meters fed by a render's stages: the programme as a whole (every channel, weighted by its place)
// and, if asked, each channel on its own. With threads of its own, a tap copies the samples it is handed
// into a few recycled blocks of floats, which one thread measures for loudness and (with four processors or
// more) another for the true peak, so that the stage goes on at once and the memory stays bounded; without,
// it measures them on the spot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/samples/Loudness.h"

namespace vorlanix::tool {

struct LoudnessMeasurement {
    LoudnessResult programme;
    std::vector<LoudnessResult> channels;  // each channel as a programme of its own (weight 1.0), if asked
    std::vector<double> weights;           // the programme's channel weights
    int oversampling = 1;                  // of the true peak
};

class LoudnessTap {
public:
    LoudnessTap(double sampleRate, std::vector<double> weights, bool eachChannel, bool threaded);
    ~LoudnessTap();
    LoudnessTap(const LoudnessTap&) = delete;
    LoudnessTap& operator=(const LoudnessTap&) = delete;

    // `frames` frames of every channel, each channel's samples one after the other, each times `scale`.
    // [one thread at a time: the stage that feeds the tap]
    template <class Sample>
    void add(const Sample* const* channels, std::size_t frames, double scale);

    // Waits for what was handed over to be measured. [the thread that fed the tap, or after it]
    LoudnessMeasurement finish();
    // The programmes of several finished taps as one (an album): their blocks gated together.
    static LoudnessResult joint(const std::vector<const LoudnessTap*>& taps);

private:
    struct Block {
        std::vector<float> storage;
        float* samples = nullptr;  // in `storage`: channel after channel, `capacity` frames apart
        std::size_t frames = 0;
        int pending = 0;  // measuring threads yet to take it
    };
    using Measure = void (LoudnessTap::*)(const Block&);
    void measureLoudness(const Block& block);
    void measurePeaks(const Block& block);
    void run(std::deque<Block*>& queue, Measure measure);
    void stop();
    std::vector<const float*> planesOf(const Block& block) const;

    std::size_t channels_;
    std::unique_ptr<LoudnessMeter> programme_;        // loudness, and the true peak when not threaded
    std::unique_ptr<LoudnessMeter> peaks_;            // the true peak, on a thread of its own
    std::vector<std::unique_ptr<LoudnessMeter>> each_;
    std::size_t capacity_;  // frames per block
    std::vector<Block> blocks_;
    std::optional<LoudnessMeasurement> finished_;
    // Between the feeding stage and the measuring threads:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block*> free_;
    std::deque<Block*> forLoudness_, forPeaks_;  // in the order handed over
    bool done_ = false;
    std::thread loudnessThread_, peakThread_;
};

}  // namespace vorlanix::tool
