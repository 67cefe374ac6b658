// The loudness meter against the broadcast conformance signals, generated here at several sample rates:
// the integrated-loudness cases (steady and stepped 1 kHz tones in stereo and in 5.0), the momentary and
// short-term cases, the true-peak sines and the loudness-range cases, each held to the tolerances the
// conformance tests set (integrated, momentary and short-term +-0.1 LU, range +-1 LU, true peak +0.2/-0.4 dB),
// and every signal also measured by libebur128, which the meter must agree with within 0.01 LU.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tools/render/LoudnessTap.h"
#include "tools/samples/Loudness.h"

namespace vorlanix::tool {
namespace {

constexpr double kRates[] = {44100.0, 48000.0, 96000.0, 22050.0, 23456.0};

// A programme: each channel's samples, and where each channel plays.
struct Programme {
    double rate;
    std::vector<ChannelPlace> places;
    std::vector<std::vector<float>> channels;

    std::vector<double> weights() const
    {
        std::vector<double> w;
        for (ChannelPlace place : places) w.push_back(loudnessWeight(place));
        return w;
    }
    std::vector<float> interleaved() const
    {
        std::vector<float> frames;
        const std::size_t count = channels[0].size();
        frames.reserve(count * channels.size());
        for (std::size_t n = 0; n < count; ++n) {
            for (const auto& channel : channels) frames.push_back(channel[n]);
        }
        return frames;
    }
};

double amplitudeOf(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// Segments of a 1 kHz sine (or another frequency), each `seconds` long at its own level per channel (dBFS
// of the sine's peak; -infinity for silence), the phase running on across the segments.
struct Segment {
    double seconds;
    std::vector<double> dbfs;  // per channel
};

Programme tones(double rate, std::vector<ChannelPlace> places, const std::vector<Segment>& segments,
                double frequency = 1000.0)
{
    Programme p{rate, std::move(places), {}};
    p.channels.resize(p.places.size());
    std::size_t n = 0;
    for (const Segment& segment : segments) {
        const auto count = static_cast<std::size_t>(std::llround(segment.seconds * rate));
        for (std::size_t i = 0; i < count; ++i, ++n) {
            const double wave = std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
            for (std::size_t c = 0; c < p.channels.size(); ++c) {
                p.channels[c].push_back(static_cast<float>(amplitudeOf(segment.dbfs[c]) * wave));
            }
        }
    }
    return p;
}

std::vector<ChannelPlace> stereo() { return {ChannelPlace::Front, ChannelPlace::Front}; }

Programme stereoTones(double rate, const std::vector<std::pair<double, double>>& levels)
{
    std::vector<Segment> segments;
    for (auto [seconds, dbfs] : levels) segments.push_back({seconds, {dbfs, dbfs}});
    return tones(rate, stereo(), segments);
}

// Raised-cosine fades over the first and last `seconds`, as the conformance files have.
void fade(Programme& p, double seconds)
{
    const auto count = static_cast<std::size_t>(seconds * p.rate);
    for (auto& channel : p.channels) {
        for (std::size_t i = 0; i < count && i < channel.size(); ++i) {
            const auto g = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / count));
            channel[i] *= g;
            channel[channel.size() - 1 - i] *= g;
        }
    }
}

LoudnessResult measure(const Programme& p, LoudnessLoops loops = LoudnessLoops::Chosen, std::size_t piece = 0)
{
    LoudnessMeter meter(p.rate, p.weights(), MeterParts::Everything, loops);
    const std::size_t count = p.channels[0].size();
    if (piece == 0) piece = count;
    for (std::size_t first = 0; first < count; first += piece) {
        std::vector<const float*> planes;
        for (const auto& channel : p.channels) planes.push_back(channel.data() + first);
        meter.addPlanar(planes.data(), std::min(piece, count - first));
    }
    return meter.result();
}

// What libebur128 measures of the same programme; with `onTheGrid`, also the largest momentary and
// short-term loudness, asked for at the end of every 10 ms, as the meter divides 100 ms (the rate over 10,
// rounded) into ten.
struct Reference {
    double integrated, range, truePeak, maxMomentary, maxShortTerm;
};

struct StateDeleter {
    void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};
using State = std::unique_ptr<ebur128_state, StateDeleter>;

State referenceState(const Programme& p)
{
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_S;
    State state(ebur128_init(static_cast<unsigned>(p.channels.size()), static_cast<unsigned long>(p.rate), mode));
    for (std::size_t c = 0; c < p.places.size(); ++c) {
        int channel = EBUR128_LEFT;
        if (p.places[c] == ChannelPlace::Surround) channel = EBUR128_LEFT_SURROUND;
        if (p.places[c] == ChannelPlace::LowFrequency) channel = EBUR128_UNUSED;
        ebur128_set_channel(state.get(), static_cast<unsigned>(c), channel);
    }
    return state;
}

Reference reference(const Programme& p, bool onTheGrid = false)
{
    State state = referenceState(p);
    const std::vector<float> frames = p.interleaved();
    const std::size_t count = p.channels[0].size(), channels = p.channels.size();
    const std::size_t block = (static_cast<std::size_t>(p.rate) + 5) / 10;
    Reference r{};
    r.maxMomentary = r.maxShortTerm = -HUGE_VAL;
    std::size_t first = 0;
    for (std::size_t k = 0; first < count; ++k) {
        const std::size_t end = onTheGrid ? std::min(count, k / 10 * block + (k % 10 + 1) * block / 10) : count;
        const std::size_t n = end - first;
        ebur128_add_frames_float(state.get(), frames.data() + first * channels, n);
        first = end;
        if (onTheGrid && end == k / 10 * block + (k % 10 + 1) * block / 10) {
            double m = 0.0, s = 0.0;
            ebur128_loudness_momentary(state.get(), &m);
            ebur128_loudness_shortterm(state.get(), &s);
            r.maxMomentary = std::max(r.maxMomentary, m);
            r.maxShortTerm = std::max(r.maxShortTerm, s);
        }
    }
    ebur128_loudness_global(state.get(), &r.integrated);
    ebur128_loudness_range(state.get(), &r.range);
    r.truePeak = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        double peak = 0.0;
        ebur128_true_peak(state.get(), static_cast<unsigned>(c), &peak);
        r.truePeak = std::max(r.truePeak, peak);
    }
    return r;
}

// libebur128 interpolates 4 times below 96 kHz, 2 times below 192 kHz: where the meter does the same, their
// true peaks agree.
bool sameOversampling(double rate) { return rate >= 44100.0; }

std::string rateName(const testing::TestParamInfo<double>& info)
{
    return std::to_string(static_cast<int>(info.param)) + "Hz";
}

class LoudnessConformance : public testing::TestWithParam<double> {};

// Integrated loudness: every case measures -23.0 LUFS.
TEST_P(LoudnessConformance, IntegratedLoudnessOfTheToneCases)
{
    const double rate = GetParam();
    const std::vector<ChannelPlace> fiveZero = {ChannelPlace::Front, ChannelPlace::Front, ChannelPlace::Front,
                                                ChannelPlace::Surround, ChannelPlace::Surround};
    const std::vector<ChannelPlace> fiveOne = {ChannelPlace::Front, ChannelPlace::Front, ChannelPlace::Front,
                                               ChannelPlace::LowFrequency, ChannelPlace::Surround,
                                               ChannelPlace::Surround};
    struct Case {
        const char* name;
        Programme programme;
        double expected;
    };
    const Case cases[] = {
        {"1: stereo -23 dBFS", stereoTones(rate, {{20, -23}}), -23.0},
        {"2: stereo -33 dBFS", stereoTones(rate, {{20, -33}}), -33.0},
        {"3: -36, -23, -36 dBFS", stereoTones(rate, {{10, -36}, {60, -23}, {10, -36}}), -23.0},
        {"4: -72, -36, -23, -36, -72 dBFS", stereoTones(rate, {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}),
         -23.0},
        {"5: -26, -20, -26 dBFS", stereoTones(rate, {{20, -26}, {20.1, -20}, {20, -26}}), -23.0},
        {"6: 5.0, surrounds weighted", tones(rate, fiveZero, {{20, {-28, -28, -24, -30, -30}}}), -23.0},
        {"5.1: the LFE left out", tones(rate, fiveOne, {{20, {-28, -28, -24, 0, -30, -30}}}), -23.0},
        {"unplaced channels weigh 1.0",
         tones(rate, {ChannelPlace::Unplaced, ChannelPlace::Unplaced, ChannelPlace::Unplaced},
               {{20, {-24.77, -24.77, -24.77}}}),
         -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoudnessResult ours = measure(c.programme);
        EXPECT_NEAR(ours.integrated, c.expected, 0.1);
        const Reference theirs = reference(c.programme);
        EXPECT_NEAR(ours.integrated, theirs.integrated, 0.01);
        EXPECT_NEAR(ours.range, theirs.range, 0.01);
        EXPECT_NEAR(decibelsOfPeak(ours.truePeak), decibelsOfPeak(theirs.truePeak), 0.1);
    }
}

// Momentary and short-term loudness: tones whose every 400 ms (or 3 s) window holds -23 LUFS, and single
// bursts of 400 ms (3 s) at -20 dBFS placed anywhere against the 10 ms grid, whose largest value is that of
// the burst.
TEST_P(LoudnessConformance, MomentaryAndShortTermLoudness)
{
    const double rate = GetParam();
    std::vector<std::pair<double, double>> momentary, shortTerm;
    for (int i = 0; i < 25; ++i) momentary.insert(momentary.end(), {{0.18, -20}, {0.22, -30}});
    for (int i = 0; i < 5; ++i) shortTerm.insert(shortTerm.end(), {{1.34, -20}, {1.66, -30}});
    struct Case {
        const char* name;
        Programme programme;
        double momentary, shortTerm;  // the largest values expected; NAN: not checked
    };
    const Case cases[] = {
        {"0.18 s at -20, 0.22 s at -30: momentary -23", stereoTones(rate, momentary), -23.0, NAN},
        {"1.34 s at -20, 1.66 s at -30: short-term -23", stereoTones(rate, shortTerm), NAN, -23.0},
        {"a 400 ms burst on the grid", stereoTones(rate, {{1.0, -INFINITY}, {0.4, -20}, {1.0, -INFINITY}}), -20.0, NAN},
        {"a 400 ms burst off the grid", stereoTones(rate, {{1.0047, -INFINITY}, {0.4, -20}, {1.0, -INFINITY}}), -20.0,
         NAN},
        {"a 3 s burst off the grid", stereoTones(rate, {{1.0133, -INFINITY}, {3.0, -20}, {1.0, -INFINITY}}), NAN,
         -20.0},
        {"stereo -23 dBFS", stereoTones(rate, {{20, -23}}), -23.0, -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoudnessResult ours = measure(c.programme);
        if (!std::isnan(c.momentary)) {
            EXPECT_NEAR(ours.maxMomentary, c.momentary, 0.1);
        }
        if (!std::isnan(c.shortTerm)) {
            EXPECT_NEAR(ours.maxShortTerm, c.shortTerm, 0.1);
        }
        const Reference theirs = reference(c.programme, true);
        EXPECT_NEAR(ours.maxMomentary, theirs.maxMomentary, 0.01);
        EXPECT_NEAR(ours.maxShortTerm, theirs.maxShortTerm, 0.01);
        EXPECT_NEAR(ours.integrated, theirs.integrated, 0.01);
    }
}

// True peak: sines at a quarter, a sixth and an eighth of the rate, their peaks between the samples.
TEST_P(LoudnessConformance, TruePeakOfTheSines)
{
    const double rate = GetParam();
    struct Case {
        double fraction;  // of the rate
        double phase;     // degrees
        double dbfs;      // the sine's peak
    };
    const Case cases[] = {
        {1.0 / 4, 0.0, -6.0}, {1.0 / 4, 45.0, -6.0}, {1.0 / 6, 60.0, -6.0}, {1.0 / 8, 67.5, -6.0},
        {1.0 / 4, 45.0, 20.0 * std::log10(std::numbers::sqrt2)},  // samples at full scale, peaks at +3 dBTP
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fraction * rate << " Hz, " << c.phase << " degrees, " << c.dbfs
                                        << " dBFS");
        Programme p{rate, stereo(), {}};
        const auto count = static_cast<std::size_t>(2 * rate);
        for (std::size_t n = 0; n < count; ++n) {
            const double wave = amplitudeOf(c.dbfs) * std::sin(2.0 * std::numbers::pi * c.fraction * static_cast<double>(n) +
                                                                c.phase * std::numbers::pi / 180.0);
            p.channels.resize(2);
            p.channels[0].push_back(static_cast<float>(wave));
            p.channels[1].push_back(static_cast<float>(wave));
        }
        fade(p, 0.02);
        const double truePeak = decibelsOfPeak(measure(p).truePeak);
        EXPECT_LE(truePeak, c.dbfs + 0.2);
        EXPECT_GE(truePeak, c.dbfs - 0.4);
        EXPECT_NEAR(truePeak, decibelsOfPeak(reference(p).truePeak), 0.1);
    }
}

// Loudness range: steps between steady tones.
TEST_P(LoudnessConformance, LoudnessRangeOfTheSteps)
{
    const double rate = GetParam();
    struct Case {
        const char* name;
        Programme programme;
        double expected;
    };
    const Case cases[] = {
        {"1: -20, -30 dBFS", stereoTones(rate, {{20, -20}, {20, -30}}), 10.0},
        {"2: -20, -15 dBFS", stereoTones(rate, {{20, -20}, {20, -15}}), 5.0},
        {"3: -40, -20 dBFS", stereoTones(rate, {{20, -40}, {20, -20}}), 20.0},
        {"4: -50, -35, -20, -35, -50 dBFS", stereoTones(rate, {{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}),
         15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoudnessResult ours = measure(c.programme);
        EXPECT_NEAR(ours.range, c.expected, 1.0);
        const Reference theirs = reference(c.programme);
        EXPECT_NEAR(ours.range, theirs.range, 0.01);
        EXPECT_NEAR(ours.integrated, theirs.integrated, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LoudnessConformance, testing::ValuesIn(kRates), rateName);

// Noise in several channel counts, fed in uneven pieces: the chosen loops measure what the plain loops
// measure, the interleaved entry what the planar one does, and both what libebur128 does.
Programme noise(double rate, std::size_t channels, double seconds, unsigned seed)
{
    Programme p{rate, {}, {}};
    std::mt19937 random(seed);
    std::normal_distribution<double> gaussian(0.0, 0.1);
    const auto count = static_cast<std::size_t>(seconds * rate);
    for (std::size_t c = 0; c < channels; ++c) {
        p.places.push_back(c == 3 ? ChannelPlace::LowFrequency : c >= 4 ? ChannelPlace::Surround : ChannelPlace::Front);
        std::vector<float> samples(count);
        // Each channel its own level, changing every few seconds, so that the gates and the range work.
        for (std::size_t n = 0; n < count; ++n) {
            const double level = 1.0 + 0.8 * std::sin(static_cast<double>(n) / rate * (0.3 + 0.1 * c));
            samples[n] = static_cast<float>(gaussian(random) * level * level);
        }
        p.channels.push_back(std::move(samples));
    }
    return p;
}

TEST(LoudnessMeter, EveryLoopAndEntryMeasuresTheSame)
{
    for (std::size_t channels : {1u, 2u, 3u, 6u, 8u}) {
        for (double rate : {44100.0, 48000.0, 23456.0}) {
            SCOPED_TRACE(testing::Message() << channels << " channels at " << rate << " Hz");
            const Programme p = noise(rate, channels, 12.0, static_cast<unsigned>(channels));
            const LoudnessResult chosen = measure(p, LoudnessLoops::Chosen, 1001);
            const LoudnessResult plain = measure(p, LoudnessLoops::Plain, 4096);
            LoudnessMeter meter(p.rate, p.weights());
            const std::vector<float> frames = p.interleaved();
            meter.addInterleaved(frames.data(), p.channels[0].size());
            const LoudnessResult interleaved = meter.result();
            // Without the true peak, floats are measured where they lie, not copied.
            LoudnessMeter direct(p.rate, p.weights(), MeterParts::WithoutTruePeak);
            std::vector<const float*> planes;
            for (const auto& channel : p.channels) planes.push_back(channel.data());
            direct.addPlanar(planes.data(), p.channels[0].size());
            LoudnessResult withoutTruePeak = direct.result();
            EXPECT_EQ(withoutTruePeak.truePeak, chosen.samplePeak);
            withoutTruePeak.truePeak = chosen.truePeak;
            for (const LoudnessResult* r : {&plain, &interleaved, static_cast<const LoudnessResult*>(&withoutTruePeak)}) {
                EXPECT_NEAR(r->integrated, chosen.integrated, 1e-9);
                EXPECT_NEAR(r->range, chosen.range, 1e-9);
                EXPECT_NEAR(r->maxMomentary, chosen.maxMomentary, 1e-9);
                EXPECT_NEAR(r->maxShortTerm, chosen.maxShortTerm, 1e-9);
                EXPECT_EQ(r->samplePeak, chosen.samplePeak);
                EXPECT_NEAR(r->truePeak, chosen.truePeak, 1e-6 * chosen.truePeak);
            }
            const Reference theirs = reference(p);
            EXPECT_NEAR(chosen.integrated, theirs.integrated, 0.01);
            EXPECT_NEAR(chosen.range, theirs.range, 0.01);
            if (sameOversampling(rate)) {
                EXPECT_NEAR(decibelsOfPeak(chosen.truePeak), decibelsOfPeak(theirs.truePeak), 0.1);
            }
        }
    }
}

// Every field of two results equal to the bit.
void expectSameFigures(const LoudnessResult& a, const LoudnessResult& b)
{
    EXPECT_EQ(a.integrated, b.integrated);
    EXPECT_EQ(a.integratedThreshold, b.integratedThreshold);
    EXPECT_EQ(a.range, b.range);
    EXPECT_EQ(a.rangeLow, b.rangeLow);
    EXPECT_EQ(a.rangeHigh, b.rangeHigh);
    EXPECT_EQ(a.maxMomentary, b.maxMomentary);
    EXPECT_EQ(a.maxShortTerm, b.maxShortTerm);
    EXPECT_EQ(a.truePeak, b.truePeak);
    EXPECT_EQ(a.samplePeak, b.samplePeak);
    EXPECT_EQ(a.channelTruePeaks, b.channelTruePeaks);
    EXPECT_EQ(a.channelSamplePeaks, b.channelSamplePeaks);
}

// Signals whose samples lie near their peak for long stretches, where skipping the runs that cannot pass the
// peak found so far is most often close: sines whose crests fall between samples, a square wave (flat runs
// at the peak, overshoot at each step), a sweep, a lone click after a long quiet stretch, a slow ramp up to
// a constant, and noise; in 1 to 9 channels, each its own.
Programme tonal(double rate, std::size_t channels)
{
    Programme p{rate, std::vector<ChannelPlace>(channels, ChannelPlace::Front), {}};
    const auto count = static_cast<std::size_t>(3.0 * rate);
    std::mt19937 random(11);
    std::normal_distribution<double> gaussian(0.0, 0.2);
    for (std::size_t c = 0; c < channels; ++c) {
        std::vector<float> samples(count);
        double phase = 0.3 * static_cast<double>(c);
        for (std::size_t n = 0; n < count; ++n) {
            const double t = static_cast<double>(n) / rate;
            const double frequencies[] = {110.0, rate / 4.0, 997.0, 1000.0 + 1000.0 * t, 55.0, 0.0, 0.0, 0.0, 3000.0};
            phase += 2.0 * std::numbers::pi * frequencies[c % 9] / rate;
            double v = std::sin(phase);
            if (c % 9 == 1) v = std::sin(phase + std::numbers::pi / 4.0);  // crests halfway between samples
            if (c % 9 == 4) v = std::sin(phase) >= 0.0 ? 0.5 : -0.5;
            if (c % 9 == 5) v = n == count / 2 ? 0.9 : n == count / 2 + 1 ? -0.9 : 0.001 * std::sin(0.01 * n);
            if (c % 9 == 6) v = std::min(1.0, t) * 0.7;
            if (c % 9 == 7) v = gaussian(random);
            samples[n] = static_cast<float>(0.8 * v);
        }
        p.channels.push_back(std::move(samples));
    }
    return p;
}

// The loops for this processor against its AVX2 loops, to the bit, and the plain loops' skipping of runs
// against their interpolating every sample, to the bit: the skipping never misses the true peak. (The pieces
// handed over are the same on both sides of a comparison: where they end changes how the squares' sums pair.)
TEST(LoudnessMeter, WiderLoopsAndSkippedRunsMeasureTheSameToTheBit)
{
    for (std::size_t channels : {1u, 2u, 5u, 8u, 9u}) {
        for (double rate : {44100.0, 48000.0, 96000.0, 22050.0, 64000.0}) {  // 4, 2, 8 and 3 times
            SCOPED_TRACE(testing::Message() << channels << " channels at " << rate << " Hz");
            for (const Programme& p : {tonal(rate, channels), noise(rate, channels, 4.0, 3)}) {
                const LoudnessResult chosen = measure(p, LoudnessLoops::Chosen, 1001);
                expectSameFigures(chosen, measure(p, LoudnessLoops::Avx2, 1001));
                const LoudnessResult plain = measure(p, LoudnessLoops::Plain, 777);
                expectSameFigures(plain, measure(p, LoudnessLoops::Exhaustive, 777));

                for (std::size_t c = 0; c < channels; ++c) {
                    EXPECT_NEAR(chosen.channelTruePeaks[c], plain.channelTruePeaks[c], 1e-6 * plain.channelTruePeaks[c]);
                }
            }
        }
    }
}

// Calls of these sizes, in turn: pieces shorter than the true peak's reach back, pieces of whole and of
// broken internal pieces.
constexpr std::size_t kCallSizes[] = {1001, 5, 4096, 2048, 3, 30000, 777};

// Floats handed over where they lie, as a render's tap lays them out: each channel's samples after the last
// LoudnessMeter::kHistory of the call before and before LoudnessMeter::kSlack others (large ones here,
// which the meter must leave out). Each call's figures go to `add(planes, frames)`.
template <class Add>
void handInPlace(const Programme& p, std::size_t firstChannel, std::size_t channels, Add add)
{
    constexpr std::size_t history = LoudnessMeter::kHistory, slack = LoudnessMeter::kSlack;
    const std::size_t count = p.channels[0].size();
    std::vector<std::vector<float>> buffers(channels);
    std::size_t call = 0;
    for (std::size_t first = 0; first < count;) {
        const std::size_t n = std::min(kCallSizes[call++ % std::size(kCallSizes)], count - first);
        std::vector<const float*> planes;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::vector<float>& samples = p.channels[firstChannel + c];
            std::vector<float>& buffer = buffers[c];
            buffer.assign(history + n + slack, 8.0f);
            for (std::size_t k = 0; k < history; ++k) buffer[k] = first + k >= history ? samples[first + k - history] : 0.0f;
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), n, buffer.begin() + history);
            planes.push_back(buffer.data() + history);
        }
        add(planes.data(), n);
        first += n;
    }
}

// Floats read where they lie measure what copied ones do, to the bit; and so do a meter on the loudness
// beside meters each on the peaks of some of the channels, as a tap's threads share a programme.
TEST(LoudnessMeter, InPlaceAndSplitIntoPartsMeasuresTheSameToTheBit)
{
    for (std::size_t channels : {1u, 3u, 8u, 9u}) {
        for (double rate : {44100.0, 48000.0, 96000.0, 22050.0}) {
            SCOPED_TRACE(testing::Message() << channels << " channels at " << rate << " Hz");
            for (const Programme& p : {tonal(rate, channels), noise(rate, channels, 4.0, 7)}) {
                LoudnessMeter copied(p.rate, p.weights()), inPlace(p.rate, p.weights());
                LoudnessMeter loudness(p.rate, p.weights(), MeterParts::LoudnessOnly);
                handInPlace(p, 0, channels, [&](const float* const* planes, std::size_t n) {
                    copied.addPlanar(planes, n);
                    inPlace.addPlanarInPlace(planes, n);
                    loudness.addPlanarInPlace(planes, n);
                });
                const LoudnessResult r = copied.result();
                expectSameFigures(inPlace.result(), r);
                const LoudnessResult l = loudness.result();
                EXPECT_EQ(l.integrated, r.integrated);
                EXPECT_EQ(l.range, r.range);
                EXPECT_EQ(l.maxMomentary, r.maxMomentary);
                EXPECT_EQ(l.maxShortTerm, r.maxShortTerm);
                EXPECT_EQ(l.samplePeak, 0.0);
                // The peaks in groups of two channels, the last perhaps of one.
                for (std::size_t first = 0; first < channels; first += 2) {
                    const std::size_t group = std::min<std::size_t>(2, channels - first);
                    const std::vector<double> all = p.weights();
                    LoudnessMeter peaks(p.rate, std::vector<double>(all.begin() + first, all.begin() + first + group),
                                        MeterParts::PeaksOnly);
                    handInPlace(p, first, group, [&](const float* const* planes, std::size_t n) { peaks.addPlanarInPlace(planes, n); });
                    const LoudnessResult g = peaks.result();
                    for (std::size_t c = 0; c < group; ++c) {
                        EXPECT_EQ(g.channelTruePeaks[c], r.channelTruePeaks[first + c]) << "channel " << first + c;
                        EXPECT_EQ(g.channelSamplePeaks[c], r.channelSamplePeaks[first + c]) << "channel " << first + c;
                    }
                }
            }
        }
    }
}

// A tap's threads measure what it does on the spot, to the bit, whatever the threads on the true peak (none,
// one, several, one per channel), from integers and from floats, handed over in pieces short (shorter than
// the true peak's reach back) and long (longer than a block), copied or held where they lie (then each
// piece let go once measured, and only then recycled).
TEST(LoudnessTap, EveryNumberOfPeakThreadsMeasuresTheSameToTheBit)
{
    // Quiet noise with the true peak of every channel between the last sample of the first piece handed
    // over and the first of the next, which only the samples before a block reach.
    Programme p = noise(48000.0, 6, 8.0, 9);
    for (auto& channel : p.channels) {
        for (float& v : channel) v *= 0.3f;
        channel[29999] = channel[30000] = 0.9f;
    }
    std::vector<std::vector<short>> shorts(p.channels.size());
    for (std::size_t c = 0; c < p.channels.size(); ++c) {
        for (float v : p.channels[c]) shorts[c].push_back(static_cast<short>(std::lround(std::clamp(v, -1.0f, 0.99f) * 32768.0f)));
    }
    const auto feed = [&](LoudnessTap& tap, bool integers, bool held) {
        const std::size_t count = shorts[0].size(), sizes[] = {30000, 7, 100000, 4096};
        // Each piece as a pipeline's chunk: its arrays of channels kept, its hold let go by the stage at once.
        std::atomic<std::size_t> recycled{0};
        ChunkHolds holds([&recycled](void*) { ++recycled; });
        std::list<std::vector<const short*>> integral;
        std::list<std::vector<const float*>> reals;
        std::list<ChunkHold> pieces;
        for (std::size_t first = 0; first < count;) {
            const std::size_t n = std::min(sizes[pieces.size() % std::size(sizes)], count - first);
            integral.emplace_back();
            reals.emplace_back();
            for (std::size_t c = 0; c < shorts.size(); ++c) {
                integral.back().push_back(shorts[c].data() + first);
                reals.back().push_back(p.channels[c].data() + first);
            }
            ChunkHold& hold = pieces.emplace_back();
            holds.bind(hold, &hold);
            holds.arm(hold);
            if (integers) tap.add(integral.back().data(), n, 1.0 / 32768.0, held ? &hold : nullptr);
            else tap.add(reals.back().data(), n, 1.0, held ? &hold : nullptr);
            holds.release(hold, false);
            first += n;
        }
        const LoudnessMeasurement m = tap.finish();
        EXPECT_EQ(recycled.load(), pieces.size()) << "pieces recycled once measured";
        return m;
    };
    for (bool integers : {true, false}) {
        LoudnessTap onTheSpot(p.rate, p.weights(), true, false);
        const LoudnessMeasurement expected = feed(onTheSpot, integers, false);
        for (const auto& [threads, held] : {std::pair{0u, false}, {1u, false}, {2u, false}, {4u, false}, {6u, false},
                                            {0u, true}, {1u, true}, {2u, true}, {6u, true}}) {
            SCOPED_TRACE(testing::Message() << (integers ? "integers, " : "floats, ") << threads << " peak threads"
                                            << (held ? ", held" : ", copied"));
            LoudnessTap tap(p.rate, p.weights(), true, true, threads);
            const LoudnessMeasurement m = feed(tap, integers, held);
            expectSameFigures(m.programme, expected.programme);
            ASSERT_EQ(m.channels.size(), expected.channels.size());
            for (std::size_t c = 0; c < m.channels.size(); ++c) expectSameFigures(m.channels[c], expected.channels[c]);
            expectSameFigures(LoudnessTap::joint({&tap}), LoudnessTap::joint({&onTheSpot}));
        }
    }
}

// A render's tap, on threads of its own (loudness on one, true peak on another, the samples handed over in
// blocks) or on the spot, measures what one meter does, each channel as well.
TEST(LoudnessTap, ThreadedOrNotMeasuresWhatTheMeterDoes)
{
    const Programme p = noise(48000.0, 6, 10.0, 5);
    std::vector<std::vector<short>> shorts(p.channels.size());
    for (std::size_t c = 0; c < p.channels.size(); ++c) {
        for (float v : p.channels[c]) shorts[c].push_back(static_cast<short>(std::lround(std::clamp(v, -1.0f, 0.99f) * 32768.0f)));
    }
    LoudnessMeter meter(p.rate, p.weights());
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "on the spot");
        LoudnessTap tap(p.rate, p.weights(), true, threaded);
        LoudnessMeter reference(p.rate, p.weights());
        const std::size_t count = shorts[0].size();
        for (std::size_t first = 0; first < count; first += 30000) {
            std::vector<const short*> planes;
            for (const auto& channel : shorts) planes.push_back(channel.data() + first);
            const std::size_t n = std::min<std::size_t>(30000, count - first);
            tap.add(planes.data(), n, 1.0 / 32768.0);
            reference.addPlanar(planes.data(), n, 1.0 / 32768.0);
        }
        const LoudnessMeasurement m = tap.finish();
        const LoudnessResult r = reference.result();
        EXPECT_NEAR(m.programme.integrated, r.integrated, 1e-9);
        EXPECT_NEAR(m.programme.range, r.range, 1e-9);
        EXPECT_DOUBLE_EQ(m.programme.samplePeak, r.samplePeak);
        EXPECT_NEAR(m.programme.truePeak, r.truePeak, 1e-6);
        ASSERT_EQ(m.channels.size(), p.channels.size());
        for (std::size_t c = 0; c < m.channels.size(); ++c) {
            LoudnessMeter alone(p.rate, {1.0});
            const short* plane = shorts[c].data();
            alone.addPlanar(&plane, count, 1.0 / 32768.0);
            EXPECT_NEAR(m.channels[c].integrated, alone.result().integrated, 1e-9);
            EXPECT_NEAR(m.channels[c].truePeak, r.channelTruePeaks[c], 1e-6);
        }
        EXPECT_NEAR(LoudnessTap::joint({&tap}).integrated, r.integrated, 1e-9);
    }
}

// Samples of every width, each scaled to full scale, measure what their reals do.
TEST(LoudnessMeter, IntegerSamplesScaledToFullScale)
{
    const Programme p = stereoTones(48000.0, {{5, -20}});
    std::vector<std::vector<short>> shorts(2);
    std::vector<std::vector<int>> ints(2);
    for (std::size_t c = 0; c < 2; ++c) {
        for (float v : p.channels[c]) {
            shorts[c].push_back(static_cast<short>(std::lround(v * 32768.0)));
            ints[c].push_back(static_cast<int>(std::lround(v * 2147483648.0)));
        }
    }
    LoudnessMeter fromShorts(48000.0, p.weights()), fromInts(48000.0, p.weights());
    const short* shortPlanes[] = {shorts[0].data(), shorts[1].data()};
    const int* intPlanes[] = {ints[0].data(), ints[1].data()};
    fromShorts.addPlanar(shortPlanes, shorts[0].size(), 1.0 / 32768.0);
    fromInts.addPlanar(intPlanes, ints[0].size(), 1.0 / 2147483648.0);
    EXPECT_NEAR(fromShorts.result().integrated, -20.0, 0.01);
    EXPECT_NEAR(fromInts.result().integrated, -20.0, 0.01);
    EXPECT_NEAR(fromShorts.result().samplePeak, amplitudeOf(-20), 1e-4);
}

// Silence, and what is too short for a gating block, measure -infinity and a range of 0; a programme ends
// in silence, so that a sine cut off at its peak shows its overshoot.
TEST(LoudnessMeter, SilenceAndShortProgrammes)
{
    LoudnessMeter silent(48000.0, {1.0, 1.0});
    const std::vector<float> zeros(48000 * 2, 0.0f);
    silent.addInterleaved(zeros.data(), 48000);
    const LoudnessResult r = silent.result();
    EXPECT_EQ(r.integrated, -INFINITY);
    EXPECT_EQ(r.maxMomentary, -INFINITY);
    EXPECT_EQ(r.range, 0.0);
    EXPECT_EQ(r.truePeak, 0.0);
    EXPECT_EQ(r.frames, 48000);

    const Programme shortTone = stereoTones(48000.0, {{0.3, -20}});
    const LoudnessResult s = measure(shortTone);
    EXPECT_EQ(s.integrated, -INFINITY);
    EXPECT_GT(s.maxMomentary, -23.0);  // 300 ms of 400 ms: -21.2 LUFS
    EXPECT_LT(s.maxMomentary, -21.0);
}

// The oversampling by rate: to at least 176.4 kHz; from there on the true peak is the sample peak, a sine
// at a quarter of the rate with its peaks between the samples reading 3 dB low, as such a meter must.
TEST(LoudnessMeter, TruePeakOversamplingByRate)
{
    const std::pair<double, int> rates[] = {{11025.0, 16}, {22050.0, 8}, {32000.0, 6}, {44100.0, 4}, {48000.0, 4},
                                            {88200.0, 2}, {96000.0, 2}, {176400.0, 1}, {192000.0, 1}, {384000.0, 1}};
    for (auto [rate, factor] : rates) {
        SCOPED_TRACE(rate);
        LoudnessMeter meter(rate, {1.0});
        EXPECT_EQ(meter.oversampling(), factor);
    }
    // At the factors that the conformance rates leave out (3, 5 and 6 times, odd ones among them), a sine at a
    // sixth of the rate with its crests between the samples, within the conformance tolerance.
    for (double rate : {64000.0, 40000.0, 32000.0}) {
        SCOPED_TRACE(rate);
        Programme sine{rate, {ChannelPlace::Front}, {{}}};
        for (int n = 0; n < static_cast<int>(rate); ++n) {
            sine.channels[0].push_back(static_cast<float>(0.5 * std::sin(std::numbers::pi / 3 * n + std::numbers::pi / 3)));
        }
        fade(sine, 0.02);
        const double error = decibelsOfPeak(measure(sine).truePeak) - decibelsOfPeak(0.5);
        EXPECT_LE(error, 0.2);
        EXPECT_GE(error, -0.4);
    }
    Programme p{192000.0, {ChannelPlace::Front}, {{}}};
    for (int n = 0; n < 192000; ++n) {
        p.channels[0].push_back(static_cast<float>(0.5 * std::sin(std::numbers::pi / 2 * n + std::numbers::pi / 4)));
    }
    const LoudnessResult r = measure(p);
    EXPECT_EQ(r.truePeak, r.samplePeak);
    EXPECT_NEAR(decibelsOfPeak(r.truePeak), -6.02 - 3.01, 0.01);
}

// Several programmes as one: their blocks gated together, as libebur128 gates several states together.
TEST(LoudnessMeter, JointLoudnessOfAnAlbum)
{
    const Programme loud = stereoTones(48000.0, {{20, -20}}), quiet = stereoTones(48000.0, {{20, -35}});
    LoudnessMeter a(48000.0, loud.weights()), b(48000.0, quiet.weights());
    const float* loudPlanes[] = {loud.channels[0].data(), loud.channels[1].data()};
    const float* quietPlanes[] = {quiet.channels[0].data(), quiet.channels[1].data()};
    a.addPlanar(loudPlanes, loud.channels[0].size());
    b.addPlanar(quietPlanes, quiet.channels[0].size());
    const LoudnessResult joint = LoudnessMeter::joint({&a, &b});

    State first = referenceState(loud), second = referenceState(quiet);
    const auto lf = loud.interleaved(), qf = quiet.interleaved();
    ebur128_add_frames_float(first.get(), lf.data(), loud.channels[0].size());
    ebur128_add_frames_float(second.get(), qf.data(), quiet.channels[0].size());
    ebur128_state* states[] = {first.get(), second.get()};
    double theirs = 0.0;
    ebur128_loudness_global_multiple(states, 2, &theirs);
    EXPECT_NEAR(joint.integrated, theirs, 0.01);
    EXPECT_NEAR(joint.integrated, -20.0, 0.01);  // the quiet one lies under the relative gate
    EXPECT_EQ(joint.frames, a.result().frames + b.result().frames);
}

}  // namespace
}  // namespace vorlanix::tool
