// Between interleaved frames, as audio files hold them, and one plane of samples per channel, as pins
// carry them. The loops run frame by frame; for the common channel counts the count is a constant, so that
// the compiler turns a frame into a few vector loads, shuffles and stores.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlanix::tool::interleaving {

namespace detail {

#if defined(__SSE2__)
// Eight vectors of eight 16-bit samples, rows to columns: eight frames of eight channels become eight
// frames of each channel, and back.
inline void transpose8x8(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i& r4, __m128i& r5,
                         __m128i& r6, __m128i& r7)
{
    // Three rounds of unpacking double the run of neighbours each time: 16, 32, then 64 bits. With
    // row r0 holding a0..a7, r1 b0..b7 and so on to r7 with h0..h7, t0 becomes a0 b0 a1 b1 a2 b2
    // a3 b3.
    const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpackhi_epi16(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi16(r2, r3), t3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i t4 = _mm_unpacklo_epi16(r4, r5), t5 = _mm_unpackhi_epi16(r4, r5);
    const __m128i t6 = _mm_unpacklo_epi16(r6, r7), t7 = _mm_unpackhi_epi16(r6, r7);
    // Pairs of rows join into fours: u0 is a0 b0 c0 d0 a1 b1 c1 d1, and u4 holds the same columns
    // of rows e to h.
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    // The rows are both input and output, so they are written only here, after the first round has
    // read all eight. r0 ends as a0 b0 c0 d0 e0 f0 g0 h0, the first column.
    r0 = _mm_unpacklo_epi64(u0, u4);
    r1 = _mm_unpackhi_epi64(u0, u4);
    r2 = _mm_unpacklo_epi64(u1, u5);
    r3 = _mm_unpackhi_epi64(u1, u5);
    r4 = _mm_unpacklo_epi64(u2, u6);
    r5 = _mm_unpackhi_epi64(u2, u6);
    r6 = _mm_unpacklo_epi64(u3, u7);
    r7 = _mm_unpackhi_epi64(u3, u7);
}

// Unaligned moves, because a plane or a frame may start at any sample, not just at a multiple of
// 16 bytes.
inline __m128i load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
inline void store(void* at, __m128i value) { _mm_storeu_si128(static_cast<__m128i*>(at), value); }

// The vector part of splitting: the frames it took (a multiple of 8), the rest left to the plain loop.
inline std::size_t splitVectors(const short* frames, std::size_t channels, std::size_t count, short* const* planes)
{
    // Counts frames, not samples. It stays 0 for channel counts other than 8 and 2, which leaves
    // every frame to the plain loop in split.
    std::size_t j = 0;
    if (channels == 8) {
        // The planes' addresses held in registers: the stores of samples might otherwise be taken to
        // change them, and they would be loaded again for every step.
        short *const p0 = planes[0], *const p1 = planes[1], *const p2 = planes[2], *const p3 = planes[3];
        short *const p4 = planes[4], *const p5 = planes[5], *const p6 = planes[6], *const p7 = planes[7];
        // Only whole groups of eight are taken, so no load or store passes the end: a count of 20
        // stops at j = 16 and leaves frames 16 to 19, and a count below 8 takes none.
        for (; j + 8 <= count; j += 8) {
            const short* at = frames + j * 8;
            // Before the transposition rk is frame j + k, all eight channels of it; afterwards rk
            // is channel k at frames j to j + 7.
            __m128i r0 = load(at), r1 = load(at + 8), r2 = load(at + 16), r3 = load(at + 24);
            __m128i r4 = load(at + 32), r5 = load(at + 40), r6 = load(at + 48), r7 = load(at + 56);
            transpose8x8(r0, r1, r2, r3, r4, r5, r6, r7);
            store(p0 + j, r0);
            store(p1 + j, r1);
            store(p2 + j, r2);
            store(p3 + j, r3);
            store(p4 + j, r4);
            store(p5 + j, r5);
            store(p6 + j, r6);
            store(p7 + j, r7);
        }
    } else if (channels == 2) {
        short *const left = planes[0], *const right = planes[1];
        for (; j + 8 <= count; j += 8) {
            const __m128i a = load(frames + j * 2), b = load(frames + j * 2 + 8);
            // Each 32-bit lane holds a frame: the left sample in its low half, the right in its high half.
            store(left + j, _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                            _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)));
            // The shifts extend the sign, so each lane already fits 16 bits and the saturating
            // pack clips nothing. A lane 0x0005FFFE holds left -2 and right 5: shifted up and back
            // down it gives -2, shifted down alone it gives 5.
            store(right + j, _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
        }
    }
    return j;
}

inline std::size_t splitVectors(const float* frames, std::size_t channels, std::size_t count, float* const* planes)
{
    std::size_t j = 0;
    if (channels == 8) {
        float* const to[8] = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6], planes[7]};
        // Four frames a step, since a vector holds four reals; up to three frames are left over.
        for (; j + 4 <= count; j += 4) {
            const float* at = frames + j * 8;
            // A frame of eight reals spans two vectors, so the same four frames are taken in two
            // 4x4 blocks: channels 0 to 3, then 4 to 7. For half = 1 the third row starts at at +
            // 20, which is channel 4 of frame j + 2.
            for (std::size_t half = 0; half < 2; ++half) {
                __m128 r0 = _mm_loadu_ps(at + half * 4), r1 = _mm_loadu_ps(at + 8 + half * 4);
                __m128 r2 = _mm_loadu_ps(at + 16 + half * 4), r3 = _mm_loadu_ps(at + 24 + half * 4);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(to[half * 4] + j, r0);
                _mm_storeu_ps(to[half * 4 + 1] + j, r1);
                _mm_storeu_ps(to[half * 4 + 2] + j, r2);
                _mm_storeu_ps(to[half * 4 + 3] + j, r3);
            }
        }
    } else if (channels == 2) {
        float *const left = planes[0], *const right = planes[1];
        for (; j + 4 <= count; j += 4) {
            const __m128 a = _mm_loadu_ps(frames + j * 2), b = _mm_loadu_ps(frames + j * 2 + 4);
            // With a = L0 R0 L1 R1 and b = L2 R2 L3 R3, the first shuffle picks elements 0 and 2
            // of each, L0 L1 L2 L3, and the second picks elements 1 and 3, the right samples.
            _mm_storeu_ps(left + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(right + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    return j;
}

inline std::size_t mergeVectors(const short* const* planes, std::size_t channels, std::size_t count, short* frames)
{
    std::size_t j = 0;
    if (channels == 8) {
        const short *const p0 = planes[0], *const p1 = planes[1], *const p2 = planes[2], *const p3 = planes[3];
        const short *const p4 = planes[4], *const p5 = planes[5], *const p6 = planes[6], *const p7 = planes[7];
        for (; j + 8 <= count; j += 8) {
            __m128i r0 = load(p0 + j), r1 = load(p1 + j), r2 = load(p2 + j), r3 = load(p3 + j);
            __m128i r4 = load(p4 + j), r5 = load(p5 + j), r6 = load(p6 + j), r7 = load(p7 + j);
            // A transposition undoes itself, so splitting's routine serves here too: rk goes in as
            // eight frames of channel k and comes out as the whole frame j + k.
            transpose8x8(r0, r1, r2, r3, r4, r5, r6, r7);
            short* at = frames + j * 8;
            store(at, r0);
            store(at + 8, r1);
            store(at + 16, r2);
            store(at + 24, r3);
            store(at + 32, r4);
            store(at + 40, r5);
            store(at + 48, r6);
            store(at + 56, r7);
        }
    } else if (channels == 2) {
        const short *const from0 = planes[0], *const from1 = planes[1];
        for (; j + 8 <= count; j += 8) {
            const __m128i left = load(from0 + j), right = load(from1 + j);
            // The low halves give L0 R0 up to L3 R3, the first four frames; the high halves give
            // the next four, stored eight samples further on.
            store(frames + j * 2, _mm_unpacklo_epi16(left, right));
            store(frames + j * 2 + 8, _mm_unpackhi_epi16(left, right));
        }
    }
    return j;
}

inline std::size_t mergeVectors(const float* const* planes, std::size_t channels, std::size_t count, float* frames)
{
    std::size_t j = 0;
    if (channels == 8) {
        const float* const from[8] = {planes[0], planes[1], planes[2], planes[3],
                                      planes[4], planes[5], planes[6], planes[7]};
        for (; j + 4 <= count; j += 4) {
            float* at = frames + j * 8;
            // As in splitting, one 4x4 block for each half of the channels. Both halves must run
            // before j moves on, or four channels of these frames would stay unwritten.
            for (std::size_t half = 0; half < 2; ++half) {
                __m128 r0 = _mm_loadu_ps(from[half * 4] + j), r1 = _mm_loadu_ps(from[half * 4 + 1] + j);
                __m128 r2 = _mm_loadu_ps(from[half * 4 + 2] + j), r3 = _mm_loadu_ps(from[half * 4 + 3] + j);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(at + half * 4, r0);
                _mm_storeu_ps(at + 8 + half * 4, r1);
                _mm_storeu_ps(at + 16 + half * 4, r2);
                _mm_storeu_ps(at + 24 + half * 4, r3);
            }
        }
    } else if (channels == 2) {
        const float *const from0 = planes[0], *const from1 = planes[1];
        for (; j + 4 <= count; j += 4) {
            const __m128 left = _mm_loadu_ps(from0 + j), right = _mm_loadu_ps(from1 + j);
            // The low unpack gives L0 R0 L1 R1 and the high one L2 R2 L3 R3, so the order of the
            // two arguments decides which channel comes first in a frame.
            _mm_storeu_ps(frames + j * 2, _mm_unpacklo_ps(left, right));
            _mm_storeu_ps(frames + j * 2 + 4, _mm_unpackhi_ps(left, right));
        }
    }
    return j;
}

// 32-bit integers take the moves of 32-bit reals, which carry bits and never look at them.
inline std::size_t splitVectors(const int* frames, std::size_t channels, std::size_t count, int* const* planes)
{
    // This relies on int and float having the same size. The pointers go only to vector loads,
    // shuffles and stores: arithmetic on the reals in those loops would corrupt the integers, for
    // instance those whose bits form a NaN.
    const auto* reals = reinterpret_cast<const float*>(frames);
    if (channels == 8) {
        float* to[8] = {};
        // The planes are read only once the channel count is known, as there may be fewer than
        // eight of them.
        for (std::size_t c = 0; c < 8; ++c) to[c] = reinterpret_cast<float*>(planes[c]);
        return splitVectors(reals, 8, count, to);
    }
    if (channels == 2) {
        float* to[2] = {reinterpret_cast<float*>(planes[0]), reinterpret_cast<float*>(planes[1])};
        return splitVectors(reals, 2, count, to);
    }
    // No frame taken: split then moves them all as plain integers.
    return 0;
}
inline std::size_t mergeVectors(const int* const* planes, std::size_t channels, std::size_t count, int* frames)
{
    auto* reals = reinterpret_cast<float*>(frames);
    if (channels == 8) {
        const float* from[8] = {};
        for (std::size_t c = 0; c < 8; ++c) from[c] = reinterpret_cast<const float*>(planes[c]);
        return mergeVectors(from, 8, count, reals);
    }
    if (channels == 2) {
        const float* from[2] = {reinterpret_cast<const float*>(planes[0]), reinterpret_cast<const float*>(planes[1])};
        return mergeVectors(from, 2, count, reals);
    }
    return 0;
}
#endif

// Chosen for sample types with no overload above, such as double, and for all types without SSE2.
// Where both match equally well, overload resolution prefers the plain function to the template,
// so the overloads must be declared before split and keep the same parameter order.
template <class Sample>
std::size_t splitVectors(const Sample*, std::size_t, std::size_t, Sample* const*)
{
    return 0;
}

template <class Sample>
std::size_t mergeVectors(const Sample* const*, std::size_t, std::size_t, Sample*)
{
    return 0;
}

// Bounds the pointer arrays of split and merge when the channel count is known only at run time;
// the caller has to keep to it.
constexpr std::size_t kMaxPlanes = 64;

// Channels is the count as a constant, or 0 when it comes from the argument `channels`.
template <class Sample, std::size_t Channels>
void split(const Sample* __restrict frames, std::size_t channels, std::size_t count, Sample* const* planes)
{
    const std::size_t n = Channels != 0 ? Channels : channels;
    Sample* to[Channels != 0 ? Channels : kMaxPlanes] = {};
    for (std::size_t c = 0; c < n; ++c) to[c] = planes[c];
    // Carries on at the first frame that the vectors left, or at 0 if they took none. With eight
    // channels of 16-bit samples and a count of 20 it starts at 16, and channel 3 of frame 17
    // comes from frames[139].
    for (std::size_t j = splitVectors(frames, n, count, to); j < count; ++j) {
        for (std::size_t c = 0; c < n; ++c) to[c][j] = frames[j * n + c];
    }
}

// The mirror of split, with the same meaning of Channels; here the frames are the side written, so
// the promise of no overlap is on them.
template <class Sample, std::size_t Channels>
void merge(const Sample* const* planes, std::size_t channels, std::size_t count, Sample* __restrict frames)
{
    const std::size_t n = Channels != 0 ? Channels : channels;
    const Sample* from[Channels != 0 ? Channels : kMaxPlanes] = {};
    for (std::size_t c = 0; c < n; ++c) from[c] = planes[c];
    // The vectors write whole frames only, so the rest starts on a frame boundary and no frame is
    // put together by both loops.
    for (std::size_t j = mergeVectors(from, n, count, frames); j < count; ++j) {
        for (std::size_t c = 0; c < n; ++c) frames[j * n + c] = from[c][j];
    }
}

}  // namespace detail

// planes[c][j] = frames[j * channels + c] for every channel c < channels (at most 64) and frame j < count.
// The planes and the frames do not overlap.
template <class Sample>
void deinterleave(const Sample* frames, std::size_t channels, std::size_t count, Sample* const* planes)
{
    // Each case gives the same result as the default would; only the constant differs. Counts 1, 4
    // and 6 have no vector branch and gain from the fixed inner loop alone, while a count such as
    // 3 or 5 takes the default.
    switch (channels) {
    case 1: detail::split<Sample, 1>(frames, channels, count, planes); break;
    case 2: detail::split<Sample, 2>(frames, channels, count, planes); break;
    case 4: detail::split<Sample, 4>(frames, channels, count, planes); break;
    case 6: detail::split<Sample, 6>(frames, channels, count, planes); break;
    case 8: detail::split<Sample, 8>(frames, channels, count, planes); break;
    default: detail::split<Sample, 0>(frames, channels, count, planes); break;
    }
}

// frames[j * channels + c] = planes[c][j]: the reverse of deinterleave.
template <class Sample>
void interleave(const Sample* const* planes, std::size_t channels, std::size_t count, Sample* frames)
{
    // The same counts as in deinterleave. The template argument must equal its case label, since a
    // nonzero Channels overrides the `channels` passed beside it.
    switch (channels) {
    case 1: detail::merge<Sample, 1>(planes, channels, count, frames); break;
    case 2: detail::merge<Sample, 2>(planes, channels, count, frames); break;
    case 4: detail::merge<Sample, 4>(planes, channels, count, frames); break;
    case 6: detail::merge<Sample, 6>(planes, channels, count, frames); break;
    case 8: detail::merge<Sample, 8>(planes, channels, count, frames); break;
    default: detail::merge<Sample, 0>(planes, channels, count, frames); break;
    }
}

}  // namespace vorlanix::tool::interleaving
