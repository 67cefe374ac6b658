// Loudness meters fed by a render's stages: the programme as a whole (every channel, weighted by its place)
// and, if asked, each channel on its own. With threads of its own, one thread measures what a tap is handed
// for loudness and (with four processors or more) others for the true peak, each for a group of the
// channels, so that the stage goes on at once; without, it measures them on the spot. Where the pipeline
// lets the tap hold the chunk it hands over (ChunkHold), the measuring threads read its samples where they
// lie and let it go once measured; otherwise the tap copies them into a few recycled blocks of floats, so
// that the memory stays bounded, and the threads read the blocks where they lie: each channel's floats
// follow the last samples of the block before, which the true peak's interpolation reaches back to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/render/Pipeline.h"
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
    // `peakThreads`: the threads on the true peak, where threaded (without, as many as the processors allow;
    // 0 measures it with the loudness).
    LoudnessTap(double sampleRate, std::vector<double> weights, bool eachChannel, bool threaded,
                std::optional<std::size_t> peakThreads = std::nullopt);
    ~LoudnessTap();
    LoudnessTap(const LoudnessTap&) = delete;
    LoudnessTap& operator=(const LoudnessTap&) = delete;

    // `frames` frames of every channel, each channel's samples one after the other, each times `scale`.
    // With a `hold` that can be taken, the samples (and the array of channels) are read where they lie until
    // the tap lets the hold go. A tap is fed either always with such holds or never. [one thread at a time:
    // the stage that feeds the tap]
    template <class Sample>
    void add(const Sample* const* channels, std::size_t frames, double scale, ChunkHold* hold = nullptr);

    // Waits for what was handed over to be measured. [the thread that fed the tap, or after it]
    LoudnessMeasurement finish();
    // The programmes of several finished taps as one (an album): their blocks gated together.
    static LoudnessResult joint(const std::vector<const LoudnessTap*>& taps);

private:
    // What the measuring threads are handed: a block of copied floats, or a held chunk's samples.
    struct Block {
        std::vector<float> storage;
        float* samples = nullptr;  // in `storage`: channel after channel, `stride` floats apart, each after its history
        std::size_t frames = 0;
        int pending = 0;  // measuring threads yet to take it
        // A held chunk's: its array of channels (of some Sample), their scale, the measuring of that Sample,
        // and the hold let go once measured.
        const void* held = nullptr;
        double scale = 1.0;
        void (*measureHeld)(LoudnessTap& tap, std::size_t worker, const Block& block) = nullptr;
        ChunkHold* hold = nullptr;
    };
    // The true peak of channels [first, first + count), on a thread of its own.
    struct PeakGroup {
        std::size_t first, count;
        std::unique_ptr<LoudnessMeter> meter;
    };
    // A measuring thread: 0 the loudness, 1 on each group's true peak.
    struct Worker {
        std::deque<Block*> queue;  // in the order handed over
        std::condition_variable arrived;
        std::thread thread;
    };
    void measureLoudness(const Block& block);
    void measurePeaks(const PeakGroup& group, const Block& block);
    template <class Sample>
    static void measureHeld(LoudnessTap& tap, std::size_t worker, const Block& block);
    void allocateBlocks();
    void run(std::size_t worker);
    void stop();
    std::vector<const float*> planesOf(const Block& block, std::size_t first = 0) const;

    std::size_t channels_;
    std::unique_ptr<LoudnessMeter> programme_;  // loudness, and the true peak when no group takes it
    std::vector<PeakGroup> peaks_;
    std::vector<std::unique_ptr<LoudnessMeter>> each_;
    std::size_t capacity_;  // frames per block
    std::size_t stride_;    // floats from a channel's samples in a block to the next channel's
    std::vector<Block> blocks_;
    std::vector<float> tail_;  // each channel's last LoudnessMeter::kHistory samples handed over [feeding stage]
    std::optional<LoudnessMeasurement> finished_;
    // Between the feeding stage and the measuring threads:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Block*> free_;
    std::vector<Block> heldBlocks_;  // the records of held chunks, without storage
    std::vector<Block*> freeHeld_;
    std::vector<Worker> workers_;
    bool done_ = false;
};

}  // namespace vorlanix::tool
