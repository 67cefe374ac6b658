#include "tools/render/LoudnessTap.h"

#include <algorithm>
#include <cstdint>

#include "tools/system/Processors.h"

namespace vorlanix::tool {

namespace {
constexpr std::size_t kBlockSamples = 1 << 18;  // floats per block: 1 MiB
constexpr std::size_t kBlocks = 4;
// Records of held chunks: more than a pipeline has chunks in flight, so that the stage never waits for one.
constexpr std::size_t kHeldBlocks = 32;
constexpr std::size_t kPieceFrames = LoudnessMeter::kPiece;
constexpr unsigned kProcessorsForPeakThreads = 4;
// Processors for each thread on the true peak past the first, and the most threads a tap puts on it.
constexpr unsigned kProcessorsPerPeakThread = 3;
constexpr std::size_t kMostPeakThreads = 4;
// Floats before each channel's samples in a block: its history, rounded up to 32 bytes.
constexpr std::size_t kLead = (LoudnessMeter::kHistory + 7) / 8 * 8;

// The threads a tap puts on the true peak: none below four processors, where the render's stages and the
// other tap leave none for them; from there one more for every three processors, up to one per channel.
std::size_t peakThreadsFor(unsigned processors, std::size_t channels)
{
    if (processors < kProcessorsForPeakThreads) return 0;
    const std::size_t wanted = 1 + (processors - kProcessorsForPeakThreads) / kProcessorsPerPeakThread;
    return std::min({wanted, kMostPeakThreads, channels});
}
}  // namespace

LoudnessTap::LoudnessTap(double sampleRate, std::vector<double> weights, bool eachChannel, bool threaded,
                         std::optional<std::size_t> peakThreads)
    : channels_(weights.size()),
      // Whole pieces of the meters, so that the blocks split what is handed over where the meters would.
      capacity_(std::max(kPieceFrames, kBlockSamples / std::max<std::size_t>(1, weights.size()) / kPieceFrames * kPieceFrames)),
      stride_(kLead + capacity_ + (LoudnessMeter::kSlack + 7) / 8 * 8)
{
    // The true peak on threads of their own only where the processors can run them beside the render's
    // stages and the other tap: with fewer, the threads would only take turns and hand blocks over.
    const std::size_t groups =
        !threaded ? 0 : std::min(channels_, peakThreads.value_or(peakThreadsFor(processorsAvailable(), channels_)));
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = channels_ * g / groups, end = channels_ * (g + 1) / groups;
        const std::vector<double> part(weights.begin() + static_cast<std::ptrdiff_t>(first),
                                       weights.begin() + static_cast<std::ptrdiff_t>(end));
        peaks_.push_back({first, end - first, std::make_unique<LoudnessMeter>(sampleRate, part, MeterParts::PeaksOnly)});
    }
    programme_ = std::make_unique<LoudnessMeter>(sampleRate, std::move(weights),
                                                 groups > 0 ? MeterParts::LoudnessOnly : MeterParts::Everything);
    // Each channel's true peak is the programme's.
    if (eachChannel) {
        for (std::size_t c = 0; c < channels_; ++c) {
            each_.push_back(std::make_unique<LoudnessMeter>(sampleRate, std::vector<double>{1.0},
                                                            MeterParts::WithoutTruePeak));
        }
    }
    if (!threaded) return;
    heldBlocks_.resize(kHeldBlocks);
    for (Block& block : heldBlocks_) freeHeld_.push_back(&block);
    workers_ = std::vector<Worker>(1 + peaks_.size());
    for (std::size_t w = 0; w < workers_.size(); ++w) workers_[w].thread = std::thread([this, w] { run(w); });
}

LoudnessTap::~LoudnessTap() { stop(); }

// The blocks that copies go into, on the first copy: a tap that is only handed held chunks needs none.
// [the feeding stage]
void LoudnessTap::allocateBlocks()
{
    std::vector<Block> blocks(kBlocks);
    for (Block& block : blocks) {
        // Each channel's floats on 32 bytes, for the copies that go past the cache.
        block.storage.assign(stride_ * channels_ + 8, 0.0f);
        const auto address = reinterpret_cast<std::uintptr_t>(block.storage.data());
        block.samples = block.storage.data() + (32 - address % 32) % 32 / sizeof(float) + kLead;
    }
    tail_.assign(LoudnessMeter::kHistory * channels_, 0.0f);
    const std::lock_guard<std::mutex> lock(mutex_);
    blocks_ = std::move(blocks);
    for (Block& block : blocks_) free_.push_back(&block);
}

void LoudnessTap::stop()
{
    if (workers_.empty() || !workers_.front().thread.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    for (Worker& worker : workers_) worker.arrived.notify_one();
    for (Worker& worker : workers_) worker.thread.join();
}

template <class Sample>
void LoudnessTap::add(const Sample* const* channels, std::size_t frames, double scale, ChunkHold* hold)
{
    if (workers_.empty()) {
        programme_->addPlanar(channels, frames, scale);
        for (std::size_t c = 0; c < each_.size(); ++c) each_[c]->addPlanar(channels + c, frames, scale);
        return;
    }
    if (frames == 0) return;
    if (hold != nullptr && hold->holdable()) {
        // The chunk's samples measured where they lie: the same calls of the meters as on the spot.
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            freed_.wait(lock, [this] { return !freeHeld_.empty(); });
            block = freeHeld_.back();
            freeHeld_.pop_back();
        }
        block->held = channels;
        block->frames = frames;
        block->scale = scale;
        block->measureHeld = &measureHeld<Sample>;
        block->hold = hold;
        block->pending = static_cast<int>(workers_.size());
        hold->take();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (Worker& worker : workers_) worker.queue.push_back(block);
        }
        workers_.front().arrived.notify_one();
        return;
    }
    if (blocks_.empty()) allocateBlocks();
    const auto factor = static_cast<float>(scale);
    constexpr std::size_t history = LoudnessMeter::kHistory;
    for (std::size_t done = 0; done < frames;) {
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            freed_.wait(lock, [this] { return !free_.empty(); });
            block = free_.back();
            free_.pop_back();
        }
        const std::size_t count = std::min(capacity_, frames - done);
        for (std::size_t c = 0; c < channels_; ++c) {
            const Sample* from = channels[c] + done;
            float* to = block->samples + c * stride_;
            float* tail = tail_.data() + c * history;
            std::copy_n(tail, history, to - history);
            samplesToFloats(from, count, factor, to, true);
            std::copy_n(to + count - history, history, tail);
        }
        block->frames = count;
        block->pending = static_cast<int>(workers_.size());
        done += count;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (Worker& worker : workers_) worker.queue.push_back(block);
        }
        // The first measuring thread woken, which wakes the next, and so on: a wake-up costs its waker a
        // system call, which the stage is spared for the others.
        workers_.front().arrived.notify_one();
    }
}

std::vector<const float*> LoudnessTap::planesOf(const Block& block, std::size_t first) const
{
    std::vector<const float*> planes(channels_ - first);
    for (std::size_t c = first; c < channels_; ++c) planes[c - first] = block.samples + c * stride_;
    return planes;
}

void LoudnessTap::measureLoudness(const Block& block)
{
    const std::vector<const float*> planes = planesOf(block);
    programme_->addPlanarInPlace(planes.data(), block.frames);
    for (std::size_t c = 0; c < each_.size(); ++c) each_[c]->addPlanar(planes.data() + c, block.frames);
}

void LoudnessTap::measurePeaks(const PeakGroup& group, const Block& block)
{
    const std::vector<const float*> planes = planesOf(block, group.first);
    group.meter->addPlanarInPlace(planes.data(), block.frames);
}

// A held chunk's samples, each meter keeping its own history. [a measuring thread]
template <class Sample>
void LoudnessTap::measureHeld(LoudnessTap& tap, std::size_t worker, const Block& block)
{
    const auto* channels = static_cast<const Sample* const*>(block.held);
    if (worker == 0) {
        tap.programme_->addPlanar(channels, block.frames, block.scale);
        for (std::size_t c = 0; c < tap.each_.size(); ++c) tap.each_[c]->addPlanar(channels + c, block.frames, block.scale);
    } else {
        const PeakGroup& group = tap.peaks_[worker - 1];
        group.meter->addPlanar(channels + group.first, block.frames, block.scale);
    }
}

// [a measuring thread]
void LoudnessTap::run(std::size_t worker)
{
    std::deque<Block*>& queue = workers_[worker].queue;
    std::condition_variable& arrived = workers_[worker].arrived;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        arrived.wait(lock, [&] { return !queue.empty() || done_; });
        if (queue.empty()) return;
        Block* block = queue.front();
        queue.pop_front();
        lock.unlock();
        if (worker + 1 < workers_.size()) workers_[worker + 1].arrived.notify_one();
        if (block->held != nullptr) block->measureHeld(*this, worker, *block);
        else if (worker == 0) measureLoudness(*block);
        else measurePeaks(peaks_[worker - 1], *block);
        lock.lock();
        if (--block->pending == 0) {
            if (block->held != nullptr) {
                // The chunk let go outside the tap's lock: its recycling takes the pipeline's.
                ChunkHold* hold = block->hold;
                freeHeld_.push_back(block);
                lock.unlock();
                freed_.notify_one();
                hold->release();
                lock.lock();
            } else {
                free_.push_back(block);
                freed_.notify_one();
            }
        }
    }
}

LoudnessMeasurement LoudnessTap::finish()
{
    stop();
    LoudnessMeasurement m;
    m.programme = programme_->result();
    if (!peaks_.empty()) {
        // The peaks of each group's channels.
        for (const PeakGroup& group : peaks_) {
            const LoudnessResult peaks = group.meter->result();
            for (std::size_t i = 0; i < group.count; ++i) {
                const std::size_t c = group.first + i;
                m.programme.channelTruePeaks[c] = peaks.channelTruePeaks[i];
                m.programme.channelSamplePeaks[c] = peaks.channelSamplePeaks[i];
                m.programme.truePeak = std::max(m.programme.truePeak, peaks.truePeak);
                m.programme.samplePeak = std::max(m.programme.samplePeak, peaks.samplePeak);
            }
        }
    }
    for (std::size_t c = 0; c < each_.size(); ++c) {
        LoudnessResult r = each_[c]->result();
        r.truePeak = m.programme.channelTruePeaks[c];
        r.channelTruePeaks = {r.truePeak};
        m.channels.push_back(std::move(r));
    }
    m.weights = programme_->weights();
    m.oversampling = programme_->oversampling();
    finished_ = m;
    return m;
}

LoudnessResult LoudnessTap::joint(const std::vector<const LoudnessTap*>& taps)
{
    std::vector<const LoudnessMeter*> meters;
    for (const LoudnessTap* tap : taps) meters.push_back(tap->programme_.get());
    LoudnessResult r = LoudnessMeter::joint(meters);
    for (const LoudnessTap* tap : taps) {
        if (tap->finished_) {
            r.truePeak = std::max(r.truePeak, tap->finished_->programme.truePeak);
            r.samplePeak = std::max(r.samplePeak, tap->finished_->programme.samplePeak);
            // One programme's peaks channel by channel, as its meter gives them, which its threads may share.
            if (taps.size() == 1) {
                r.channelTruePeaks = tap->finished_->programme.channelTruePeaks;
                r.channelSamplePeaks = tap->finished_->programme.channelSamplePeaks;
            }
        }
    }
    return r;
}

template void LoudnessTap::add(const short* const*, std::size_t, double, ChunkHold*);
template void LoudnessTap::add(const int* const*, std::size_t, double, ChunkHold*);
template void LoudnessTap::add(const float* const*, std::size_t, double, ChunkHold*);
template void LoudnessTap::add(const double* const*, std::size_t, double, ChunkHold*);

}  // namespace vorlanix::tool
