// The tool's own conversions for files of 32-bit floats: reals of native pins to a float file's samples
// (a plain conversion, as libsndfile's), measured on the way, and floats read back as reals.
#pragma once

#include <cstddef>

#include "tools/samples/Levels.h"
#include "tools/samples/Vectors.h"

namespace vorlanix::tool::conversion {

// Reals of native pins to a float file's samples (a plain conversion, as libsndfile's), measuring them on
// the way as toInt16ClippedMeasuring does.
double toFloatMeasuring(const double* in, float* out, std::size_t count, double& peak,
                        VectorLoops loops = VectorLoops::Chosen);
// toFloatMeasuring for several outputs at once: in[k] into out[k] for every k < outputs, from the peak
// peaks[k] (which becomes the largest), the sum of squares into squares[k], each to the bit as
// toFloatMeasuring gives it; two at a time where the processor has AVX-512, so that the two chains of
// additions overlap.
void toFloatMeasuringEach(const double* const* in, float* const* out, std::size_t outputs, std::size_t count,
                          double* peaks, double* squares, VectorLoops loops = VectorLoops::Chosen);
inline double toFloatMeasuringSse2(const double* in, float* out, std::size_t count, double& peak)
{
    double squares = 0.0;
    const auto store = [out](std::size_t i, auto a, auto b, auto c, auto d) {
#if defined(__SSE2__)
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
        _mm_storeu_ps(out + i + 4, _mm_movelh_ps(_mm_cvtpd_ps(c), _mm_cvtpd_ps(d)));
#else
        (void)i, (void)a, (void)b, (void)c, (void)d;
#endif
    };
    const std::size_t done = measuringSse2(in, count, peak, squares, store);
    for (std::size_t i = done; i < count; ++i) out[i] = static_cast<float>(in[i]);
    return measureFrom(in, done, count, peak, squares);
}

// Between reals of two widths: a plain conversion, as libsndfile does for float files.
template <class From, class To>
void cast(const From* in, To* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
}

// cast to doubles, with AVX2 where the processor has it.
void realsFromFloats(const float* in, double* out, std::size_t count);

}  // namespace vorlanix::tool::conversion
