#include "tools/render/LoudnessTap.h"

#include <algorithm>
#include <cstdint>

#include "tools/system/Processors.h"

namespace vorlanix::tool {

namespace {
constexpr std::size_t kBlockSamples = 1 << 16;  // floats per block: 256 KiB
constexpr std::size_t kBlocks = 4;
constexpr unsigned kProcessorsForPeakThreads = 4;
}  // namespace

LoudnessTap::LoudnessTap(double sampleRate, std::vector<double> weights, bool eachChannel, bool threaded)
    : channels_(weights.size()),
      capacity_(std::max<std::size_t>(256, kBlockSamples / std::max<std::size_t>(1, weights.size())) / 8 * 8)
{
    // The true peak on a thread of its own only where the processors can run it beside the render's
    // stages and the other tap: with fewer, the threads would only take turns and hand blocks over.
    const bool peakThread = threaded && processorsAvailable() >= kProcessorsForPeakThreads;
    if (peakThread) peaks_ = std::make_unique<LoudnessMeter>(sampleRate, weights, MeterParts::TruePeakOnly);
    programme_ = std::make_unique<LoudnessMeter>(sampleRate, std::move(weights),
                                                 peakThread ? MeterParts::WithoutTruePeak : MeterParts::Everything);
    // Each channel's true peak is the programme's.
    if (eachChannel) {
        for (std::size_t c = 0; c < channels_; ++c) {
            each_.push_back(std::make_unique<LoudnessMeter>(sampleRate, std::vector<double>{1.0},
                                                            MeterParts::WithoutTruePeak));
        }
    }
    if (!threaded) return;
    blocks_.resize(kBlocks);
    for (Block& block : blocks_) {
        // Each channel's floats on 32 bytes, for the copies that go past the cache.
        block.storage.resize(capacity_ * channels_ + 8);
        const auto address = reinterpret_cast<std::uintptr_t>(block.storage.data());
        block.samples = block.storage.data() + (32 - address % 32) % 32 / sizeof(float);
        free_.push_back(&block);
    }
    loudnessThread_ = std::thread([this] { run(forLoudness_, &LoudnessTap::measureLoudness); });
    if (peaks_) peakThread_ = std::thread([this] { run(forPeaks_, &LoudnessTap::measurePeaks); });
}

LoudnessTap::~LoudnessTap() { stop(); }

void LoudnessTap::stop()
{
    if (!loudnessThread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    loudnessThread_.join();
    if (peakThread_.joinable()) peakThread_.join();
}

template <class Sample>
void LoudnessTap::add(const Sample* const* channels, std::size_t frames, double scale)
{
    if (!loudnessThread_.joinable()) {
        programme_->addPlanar(channels, frames, scale);
        for (std::size_t c = 0; c < each_.size(); ++c) each_[c]->addPlanar(channels + c, frames, scale);
        return;
    }
    const auto factor = static_cast<float>(scale);
    for (std::size_t done = 0; done < frames;) {
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !free_.empty(); });
            block = free_.back();
            free_.pop_back();
        }
        const std::size_t count = std::min(capacity_, frames - done);
        for (std::size_t c = 0; c < channels_; ++c) {
            const Sample* from = channels[c] + done;
            float* to = block->samples + c * capacity_;
            samplesToFloats(from, count, factor, to, true);
        }
        block->frames = count;
        block->pending = peaks_ ? 2 : 1;
        done += count;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            forLoudness_.push_back(block);
            if (peaks_) forPeaks_.push_back(block);
        }
        changed_.notify_all();
    }
}

std::vector<const float*> LoudnessTap::planesOf(const Block& block) const
{
    std::vector<const float*> planes(channels_);
    for (std::size_t c = 0; c < channels_; ++c) planes[c] = block.samples + c * capacity_;
    return planes;
}

void LoudnessTap::measureLoudness(const Block& block)
{
    const std::vector<const float*> planes = planesOf(block);
    programme_->addPlanar(planes.data(), block.frames);
    for (std::size_t c = 0; c < each_.size(); ++c) each_[c]->addPlanar(planes.data() + c, block.frames);
}

void LoudnessTap::measurePeaks(const Block& block)
{
    const std::vector<const float*> planes = planesOf(block);
    peaks_->addPlanar(planes.data(), block.frames);
}

// [a measuring thread]
void LoudnessTap::run(std::deque<Block*>& queue, Measure measure)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue.empty() || done_; });
        if (queue.empty()) return;
        Block* block = queue.front();
        queue.pop_front();
        lock.unlock();
        (this->*measure)(*block);
        lock.lock();
        if (--block->pending == 0) {
            free_.push_back(block);
            changed_.notify_all();
        }
    }
}

LoudnessMeasurement LoudnessTap::finish()
{
    stop();
    LoudnessMeasurement m;
    m.programme = programme_->result();
    if (peaks_) {
        // The interpolated peaks, with the samples' own.
        const LoudnessResult peaks = peaks_->result();
        m.programme.truePeak = 0.0;
        for (std::size_t c = 0; c < channels_; ++c) {
            const double peak = std::max(peaks.channelTruePeaks[c], m.programme.channelSamplePeaks[c]);
            m.programme.channelTruePeaks[c] = peak;
            m.programme.truePeak = std::max(m.programme.truePeak, peak);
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
        if (tap->finished_) r.truePeak = std::max(r.truePeak, tap->finished_->programme.truePeak);
    }
    return r;
}

template void LoudnessTap::add(const short* const*, std::size_t, double);
template void LoudnessTap::add(const int* const*, std::size_t, double);
template void LoudnessTap::add(const float* const*, std::size_t, double);
template void LoudnessTap::add(const double* const*, std::size_t, double);

}  // namespace vorlanix::tool
