// The sample encoder of an output: reals into the integers or floats that its file stores, clipped,
// rounded and dithered by one rule for every width and container.
#include "tools/audio/SampleEncoder.h"

#include <cmath>

#include <type_traits>

#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/Rounding.h"
#include "tools/samples/WideSamples.h"

namespace vorlanix::tool {

SampleEncoder::SampleEncoder(int format, int channels, bool clip)
    : channels_(channels), stored_(storedSamples(format)), clip_(clip), bits_(plainIntegerBits(format)),
      integers_(!holdsReals(format))
{
}

void SampleEncoder::setDither(bool dither, std::string_view identity)
{
    dithers_.clear();
    if (!dither) return;
    for (int k = 0; k < channels_; ++k) dithers_.emplace_back(conversion::ditherSeed(identity, static_cast<std::uint64_t>(k)));
}

StoredSamples SampleEncoder::encodes(const double*) const
{
    // Reals reach an integer file of plain samples only clipped (native and real pins), and are rounded here
    // by one rule for every container. libsndfile finds the peaks of a float file's PEAK chunk over pieces
    // of 2048 values of what it converts itself and over the whole call for floats: the same peaks only
    // while a piece holds whole frames.
    if (clip_ && bits_ != 0) return bits_ <= 16 ? StoredSamples::Int16 : StoredSamples::Int32;
    const bool wholeFramesPerPiece = 2048 % channels_ == 0;
    if (stored_ == StoredSamples::Float32 && wholeFramesPerPiece) return stored_;
    return StoredSamples::Other;
}
StoredSamples SampleEncoder::encodes(const float*) const
{
    if (clip_ && bits_ != 0) return bits_ <= 16 ? StoredSamples::Int16 : StoredSamples::Int32;
    return StoredSamples::Other;
}

template <class Real, class Integer>
std::int64_t SampleEncoder::encodeIntegers(const Real* values, std::size_t count, Integer* samples, std::size_t output)
{
    // The integers at the top of the transport type, where libsndfile takes them from without rounding.
    constexpr int kTransportBits = 8 * static_cast<int>(sizeof(Integer));
    const int shift = kTransportBits - bits_;
    std::int64_t clipped = 0;
    if (output < dithers_.size()) {
        conversion::Dither& dither = dithers_[output];
        const double full = std::ldexp(1.0, bits_ - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const auto value = static_cast<double>(values[i]);
            const double noise = dither.next(value * full, full);
            samples[i] = static_cast<Integer>(conversion::integerOfWidth(value, bits_, noise) * (Integer{1} << shift));
            clipped += conversion::clipsAtWidth(value, bits_, noise) ? 1 : 0;
        }
        return clipped;
    }
    if constexpr (std::is_same_v<Integer, short>) {
        if (bits_ == 16) {
            conversion::toInt16Clipped(values, samples, count);
            for (std::size_t i = 0; i < count; ++i) clipped += conversion::clips16(static_cast<double>(values[i])) ? 1 : 0;
            return clipped;
        }
    }
    if constexpr (std::is_same_v<Integer, int>) {
        // The same rule in the loops chosen for this processor (WideSamples.h), unless the plain ones are
        // asked for.
        if (!conversion::plainConversions() && (bits_ == 24 || bits_ == 32)) {
            return bits_ == 24 ? conversion::toIntClipped<24>(values, samples, count)
                               : conversion::toIntClipped<32>(values, samples, count);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<double>(values[i]);
        samples[i] = static_cast<Integer>(conversion::integerOfWidth(value, bits_) * (Integer{1} << shift));
        clipped += conversion::clipsAtWidth(value, bits_) ? 1 : 0;
    }
    return clipped;
}

template <class Real>
std::int64_t SampleEncoder::encode(const Real* values, std::size_t count, short* samples, std::size_t output)
{
    return encodeIntegers(values, count, samples, output);
}
template <class Real>
std::int64_t SampleEncoder::encode(const Real* values, std::size_t count, int* samples, std::size_t output)
{
    return encodeIntegers(values, count, samples, output);
}
template <class Real>
std::int64_t SampleEncoder::encode(const Real* values, std::size_t count, float* samples, std::size_t)
{
    conversion::cast(values, samples, count);
    return 0;
}
template std::int64_t SampleEncoder::encode(const double*, std::size_t, short*, std::size_t);
template std::int64_t SampleEncoder::encode(const float*, std::size_t, short*, std::size_t);
template std::int64_t SampleEncoder::encode(const double*, std::size_t, int*, std::size_t);
template std::int64_t SampleEncoder::encode(const float*, std::size_t, int*, std::size_t);
template std::int64_t SampleEncoder::encode(const double*, std::size_t, float*, std::size_t);
template std::int64_t SampleEncoder::encode(const float*, std::size_t, float*, std::size_t);

bool SampleEncoder::encodeMeasuring(const double* values, std::size_t count, int* samples, std::size_t output,
                                double& peak, double& squares, std::int64_t& clipped) const
{
    if (output < dithers_.size() || conversion::plainConversions()) return false;
    if (bits_ == 24) return conversion::toIntClippedMeasuring<24>(values, samples, count, peak, squares, clipped);
    if (bits_ == 32) return conversion::toIntClippedMeasuring<32>(values, samples, count, peak, squares, clipped);
    return false;
}

FloatPeaks* SampleEncoder::peaksFedByCaller()
{
    peaksFed_ = peaks_ != nullptr;
    return peaks_;
}

}  // namespace vorlanix::tool
