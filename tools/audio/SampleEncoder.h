// The sample encoder of an output: what turns the values of the effect's output pins into the samples that
// the output's file stores, chosen by the file sink with the file's format. Reals become the plain integers
// of an integer file by one rule for every width and container: clipped at full scale, rounded to nearest
// with ties to even, with triangular dither if asked (conversion::integerOfWidth); reals become a float
// file's floats as they are, with the file's PEAK values found as they are formed where the sink lets them
// be. Each output's values are measured as formed (its level, and the values clipped).
//
// The process stage meets only the encoder, the write stage only the sink (FileSink). The encoding of one
// output's values runs on any thread, one at a time per output; the settings (setDither) come before.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tools/audio/FloatPeaks.h"
#include "tools/audio/Formats.h"
#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/Levels.h"
#include "tools/samples/Rounding.h"

namespace vorlanix::tool {

class SampleEncoder {
public:
    // For a file of `format` with `channels` outputs; `clip`: reals (native and real pins) reach it, and are
    // clipped at full scale.
    SampleEncoder(int format, int channels, bool clip);

    // Triangular dither of one step of the output's integers where values are not integers of its width
    // already, one generator per output channel, seeded from `identity` (the output's file name) and the
    // channel: the same render gives the same bytes, and different outputs and channels get uncorrelated
    // noise. [before the stages start]
    void setDither(bool dither, std::string_view identity);
    bool dithers() const { return !dithers_.empty(); }
    // The output's plain integers' width (8 to 32), or 0 for reals, codecs and companded samples.
    int integerBits() const { return bits_; }
    // Whether the output holds integers of any kind (plain, companded or a codec's of integers).
    bool holdsIntegers() const { return integers_; }

    // The file's own sample type that a render encodes these frames to itself (Other: none; the sink's
    // write() takes them for libsndfile to convert).
    StoredSamples encodes(const double* frames) const;
    StoredSamples encodes(const float* frames) const;
    StoredSamples encodes(const int*) const { return StoredSamples::Other; }
    StoredSamples encodes(const short*) const { return StoredSamples::Other; }

    // One output's values into the file's samples (integers at the top of the short or int, as libsndfile
    // takes them); gives how many were clipped. [any, one at a time per output]
    template <class Real>
    std::int64_t encode(const Real* values, std::size_t count, short* samples, std::size_t output);
    template <class Real>
    std::int64_t encode(const Real* values, std::size_t count, int* samples, std::size_t output);
    template <class Real>
    std::int64_t encode(const Real* values, std::size_t count, float* samples, std::size_t output);
    // encode() of reals to 24-bit or 32-bit integers with the integers measured as they are formed (the
    // largest magnitude from `peak` on and the sum of squares, over 2^31); false, with nothing done, where
    // that takes separate passes (dither, other widths, the plain conversions). [any, one at a time per output]
    bool encodeMeasuring(const double* values, std::size_t count, int* samples, std::size_t output, double& peak,
                         double& squares, std::int64_t& clipped) const;

    // Output `output`'s block of `frames` reals into the file's samples, measured into `level` as written
    // (integers after clipping and rounding, floats as they are) and its clipped values counted into
    // `clipped`; `at` is the block's first frame in the file, for the PEAK values. [any, one at a time per
    // output]
    template <class Real, class Written>
    void encodeMeasured(const Real* values, std::size_t frames, Written* written, std::size_t output,
                        std::int64_t at, Level& level, std::int64_t& clipped);

    // encodeMeasured for every output of a block at once: values[k] into written[k], measured into levels[k]
    // and its clipped values counted into clipped[k], for every k < outputs, each as encodeMeasured gives it;
    // floats two outputs at a time where the processor has AVX-512, so that their measuring overlaps.
    // [any, one at a time per output]
    template <class Real, class Written>
    void encodeMeasuredEach(const Real* const* values, std::size_t outputs, std::size_t frames,
                            Written* const* written, std::int64_t at, Level* levels, std::int64_t* clipped);

    // The PEAK chunk's peaks where they are found here (null where libsndfile finds them), for a caller that
    // forms the floats to be written and feeds every call's samples to them itself as it forms them: the
    // sink's writeStored(const float*) then leaves them alone. [before the stages start]
    FloatPeaks* peaksFedByCaller();
    // Whether the caller feeds the peaks (peaksFedByCaller).
    bool peaksFed() const { return peaksFed_; }
    // The peaks that the sink finds for a float file it writes as it is (FileSink's constructor).
    void findPeaksIn(FloatPeaks* peaks) { peaks_ = peaks; }

private:
    template <class Real, class Integer>
    std::int64_t encodeIntegers(const Real* values, std::size_t count, Integer* samples, std::size_t output);

    int channels_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    bool clip_ = false;
    int bits_ = 0;
    bool integers_ = false;
    std::vector<conversion::Dither> dithers_;
    FloatPeaks* peaks_ = nullptr;  // the sink's, for floats that go to the file as they are
    bool peaksFed_ = false;        // the caller feeds peaks_ (peaksFedByCaller)
};

template <class Real, class Written>
void SampleEncoder::encodeMeasured(const Real* values, std::size_t frames, Written* written, std::size_t output,
                                   std::int64_t at, Level& level, std::int64_t& clipped)
{
    if constexpr (std::is_same_v<Real, double> && std::is_same_v<Written, short>) {
        if (bits_ == 16 && !dithers()) {  // the common case, in one pass
            double peak = 0.0;
            const double squares = conversion::toInt16ClippedMeasuring(values, written, frames, peak, clipped);
            level.add(peak, squares, static_cast<std::int64_t>(frames));
            return;
        }
    }
    if constexpr (std::is_same_v<Real, double> && std::is_same_v<Written, float>) {
        double peak = 0.0;  // a float file holds what is beyond full scale: measured as it goes in
        const double squares = conversion::toFloatMeasuring(values, written, frames, peak);
        level.add(peak, squares, static_cast<std::int64_t>(frames));
        // Rounding to float keeps the order of magnitudes: the block's largest float is its peak's.
        if (peaksFed_) {
            peaks_->addChannel(output, written, static_cast<std::int64_t>(frames), at, static_cast<float>(peak));
        }
        return;
    }
    if constexpr (std::is_same_v<Real, double> && std::is_same_v<Written, int>) {
        double peak = 0.0, squares = 0.0;
        if (encodeMeasuring(values, frames, written, output, peak, squares, clipped)) {
            level.add(peak, squares, static_cast<std::int64_t>(frames));
            return;
        }
    }
    clipped += encode(values, frames, written, output);
    if constexpr (std::is_same_v<Written, short>) level.add(written, frames, 1.0 / 32768.0);
    else if constexpr (std::is_same_v<Written, int>) level.add(written, frames, 1.0 / 2147483648.0);
    else level.add(values, frames, 1.0);
}

template <class Real, class Written>
void SampleEncoder::encodeMeasuredEach(const Real* const* values, std::size_t outputs, std::size_t frames,
                                       Written* const* written, std::int64_t at, Level* levels,
                                       std::int64_t* clipped)
{
    if constexpr (std::is_same_v<Real, double> && std::is_same_v<Written, float>) {
        constexpr std::size_t kMost = 64;  // the most outputs measured at once
        for (std::size_t first = 0; first < outputs; first += kMost) {
            const std::size_t n = std::min(kMost, outputs - first);
            double peaks[kMost] = {}, squares[kMost];
            conversion::toFloatMeasuringEach(values + first, written + first, n, frames, peaks, squares);
            for (std::size_t k = first; k < first + n; ++k) {
                levels[k].add(peaks[k - first], squares[k - first], static_cast<std::int64_t>(frames));
                // Rounding to float keeps the order of magnitudes: the block's largest float is its peak's.
                if (peaksFed_) {
                    peaks_->addChannel(k, written[k], static_cast<std::int64_t>(frames), at,
                                       static_cast<float>(peaks[k - first]));
                }
            }
        }
        return;
    }
    for (std::size_t k = 0; k < outputs; ++k) encodeMeasured(values[k], frames, written[k], k, at, levels[k], clipped[k]);
}

}  // namespace vorlanix::tool
