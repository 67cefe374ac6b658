// Loudness as broadcast engineers measure it: integrated loudness (LUFS), loudness range (LU), true peak
// (dBTP) and the largest momentary and short-term loudness of a programme, over any number of channels at
// any sample rate. No I/O: blocks of samples in, numbers out.
//
// The meter: each channel through the K-weighting filter (a high shelf, then a high-pass, both computed
// for the sample rate), its squares summed over sub-blocks of 10 ms (ten to each 100 ms block), the
// channels' sums weighted by their position (LFE left out, surrounds +1.5 dB) and added. Momentary loudness
// is the mean of the last 400 ms, short-term that of the last 3 s, both taken every 10 ms, from silence before
// the start. Integrated loudness gates 400 ms blocks every 100 ms (absolute gate -70 LUFS, relative gate
// -10 LU below the mean of the blocks above it); loudness range gates 3 s blocks every second (-70 LUFS,
// then -20 LU) and spans their 10th to 95th percentile. The blocks go into histograms of 0.01 LU bins, each
// bin with its count and the sum of its blocks' energies, so that the memory is bounded whatever the length
// and the means stay exact: only which side of a gate a block within 0.01 LU of it falls on, and where in
// its bin a percentile lies, are approximated. True peak interpolates every channel by a polyphase
// windowed-sinc filter to at least 176.4 kHz (4 times at 44.1 and 48 kHz, 2 times at 88.2 and 96 kHz,
// more below 44.1 kHz); at 176.4 kHz and above it is the sample peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlanix::tool {

// Where a channel plays, as far as loudness is concerned.
enum class ChannelPlace {
    Unplaced,      // no position known: weight 1.0
    Front,         // left, right, centre and other frontal positions: 1.0
    Surround,      // the side and rear positions: 1.41 (+1.5 dB)
    LowFrequency,  // LFE: left out (0.0)
};

// The weight of a channel in the sum of the channels' mean squares, and those of several channels.
double loudnessWeight(ChannelPlace place);
std::vector<double> loudnessWeights(const std::vector<ChannelPlace>& places);

// Loudness from an energy (the weighted sum of the channels' mean squares), and back.
double loudnessOfEnergy(double energy);
double energyOfLoudness(double lufs);

// What a meter measured. Loudness of silence (or of nothing above the gates) is -infinity.
struct LoudnessResult {
    double integrated;            // LUFS
    double integratedThreshold;   // LUFS: the relative gate the integrated loudness was taken above
    double range;                 // LU
    double rangeThreshold;        // LUFS: the relative gate of the range's short-term blocks
    double rangeLow, rangeHigh;   // LUFS: the 10th and 95th percentiles of those blocks
    double maxMomentary;          // LUFS
    double maxShortTerm;          // LUFS
    double truePeak;              // linear, 1.0 = full scale, the largest of the channels'
    double samplePeak;            // linear, the largest of the channels'
    std::vector<double> channelTruePeaks;    // linear, per channel
    std::vector<double> channelSamplePeaks;  // linear, per channel
    std::int64_t frames;          // frames measured
};

// 20 log10 of a linear peak: dBFS or dBTP (-infinity for 0).
double decibelsOfPeak(double peak);

// Which loops the meter runs: those chosen for this processor (AVX-512 where it has it, else AVX2 with FMA
// where it has them), the AVX2 ones even where there is AVX-512 (which give the same figures to the bit), the
// plain ones, which give the same figures to within the rounding of a fused multiply-add, or the plain ones
// interpolating every sample for the true peak, where the others skip runs that cannot pass the peak found so
// far (which gives the same figures as the plain ones to the bit).
enum class LoudnessLoops { Chosen, Avx2, Plain, Exhaustive };

// `count` samples each times `scale`, as floats, in vector loops where the processor has AVX2 (short,
// int, float and double samples). With `past the cache`, floats for another thread go straight to memory
// (where `to` lies on 32 bytes), sparing the two processors' caches the hand-over of every line.
template <class Sample>
void samplesToFloats(const Sample* from, std::size_t count, float scale, float* to, bool pastTheCache = false);

// Histograms of gating blocks: each bin a count and the sum of its blocks' energies, in pages allocated
// as blocks arrive, so that a programme that keeps to a few tens of LU holds a few pages.
class BlockHistogram {
public:
    void add(double energy);  // blocks below the absolute gate are not added
    void merge(const BlockHistogram& other);
    // The mean energy of the blocks whose bin's mean energy is at least `threshold`, and their count.
    struct Sum {
        double energy;
        std::uint64_t count;
    };
    Sum above(double threshold) const;
    // The energy at a rank among those blocks, from the bottom (0 is the quietest).
    double atRank(double threshold, std::uint64_t rank) const;

private:
    static constexpr int kBinsPerPage = 256;
    struct Page {
        double energy[kBinsPerPage] = {};
        std::uint64_t count[kBinsPerPage] = {};
    };
    template <class Visit>
    void eachBin(Visit visit) const;
    std::vector<std::unique_ptr<Page>> pages_;
};

// What a meter measures: everything, all but the true peak, the loudness alone (the K-weighted parts), or
// the peaks alone. Meters on several threads may share a programme so, one on the loudness and others each
// on the peaks of some of the channels: the true peaks of the peaks' meters then leave out the sample
// peaks, which they give apart.
enum class MeterParts { Everything, WithoutTruePeak, LoudnessOnly, PeaksOnly };

class LoudnessMeter {
public:
    // `weights`: one per channel (loudnessWeight of its place).
    LoudnessMeter(double sampleRate, std::vector<double> weights, MeterParts parts = MeterParts::Everything,
                  LoudnessLoops loops = LoudnessLoops::Chosen);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // `frames` frames of every channel, each channel's samples one after the other, each times `scale`
    // (1/32768 for 16-bit samples, say). [one thread at a time]
    template <class Sample>
    void addPlanar(const Sample* const* channels, std::size_t frames, double scale = 1.0);
    // The same from floats (scale 1) read where they lie: each channel's `frames` floats preceded in memory by
    // the last kHistory floats it was given before (zeros before the first), and followed by kSlack floats
    // of any finite values, which the vector loops read and leave out. [one thread at a time]
    static constexpr std::size_t kHistory = 11, kSlack = 16;
    // Frames taken at a time: where a call's frames are split, whatever their number.
    static constexpr std::size_t kPiece = 2048;
    void addPlanarInPlace(const float* const* channels, std::size_t frames);
    // The same from frames whose channels are interleaved.
    template <class Sample>
    void addInterleaved(const Sample* samples, std::size_t frames, double scale = 1.0);

    // What was measured so far, the end of the programme followed by silence for the true peak's
    // interpolation. [the thread that adds, or after it]
    LoudnessResult result() const;
    // The same over several programmes as one (an album): their blocks gated together.
    static LoudnessResult joint(const std::vector<const LoudnessMeter*>& meters);

    int channels() const { return channels_; }
    int oversampling() const { return factor_; }
    const std::vector<double>& weights() const { return weights_; }

private:
    struct Interpolator;

    // A piece of every channel: in `planes_` after their history, or (`direct`, with no true peak to take)
    // where the caller holds them; with `peaksTaken`, their sample peaks already taken.
    // With `history`, `direct` holds the history before the piece too (addPlanarInPlace).
    void runPiece(std::size_t frames, const float* const* direct = nullptr, bool peaksTaken = false,
                  bool history = false);
    void weightPiece(std::size_t frames, const float* const* channels);
    void endSubBlock();
    // Each channel's positions from the start of its history (`from`, or `planes_`).
    void peakPiece(std::size_t frames, const float* const* from = nullptr);

    int channels_;
    int lanes_;  // channels rounded up to a multiple of four
    std::vector<double> weights_;
    int factor_;  // true-peak oversampling (1: sample peak)
    bool loudness_;  // the K-weighted parts measured
    bool samplePeak_;  // the sample peaks measured
    bool vector_;    // AVX2 with FMA
    bool wide_;      // AVX-512 as well
    bool everyRun_;  // the true peak interpolated at every sample, no run skipped

    // K-weighting: two biquads, their coefficients, and their state per lane (x1, x2, y1, y2 of each).
    double shelf_[5], highPass_[5];  // b0 b1 b2 a1 a2
    std::vector<double> state_;      // 8 per lane: shelf x1 x2 y1 y2, high-pass y1 y2 z1 z2 ... as laid out in Loudness.cpp
    std::vector<double> squares_;    // per lane: the current sub-block's sum of squares

    // Each channel's samples of the piece at hand, after `history` samples of the previous ones.
    std::size_t history_;
    std::vector<std::vector<float>> planes_;
    std::vector<double> samplePeaks_, truePeaks_;
    std::unique_ptr<Interpolator> interpolator_;

    // The 10 ms sub-blocks: their bounds within a 100 ms block, where the piece is, and the energies of the
    // last 300 (3 s).
    std::size_t blockFrames_;  // frames in 100 ms
    std::size_t subBounds_[11];
    int sub_ = 0;              // the sub-block being filled
    std::size_t filled_ = 0;   // frames of the current 100 ms block so far
    std::vector<double> subEnergies_;
    std::size_t subCount_ = 0;  // sub-blocks completed
    std::vector<double> blockEnergies_;  // the last 30 100 ms blocks
    std::uint64_t blocks_ = 0;           // 100 ms blocks completed
    double maxMomentary_ = 0.0, maxShortTerm_ = 0.0;  // energies
    BlockHistogram gating_, range_;
    std::int64_t frames_ = 0;
};

}  // namespace vorlanix::tool
