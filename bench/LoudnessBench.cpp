// Benchmarks of the loudness meter beside libebur128 measuring the same samples in the same run: 10 s of
// 8-channel noise at 48 kHz (each channel its own level), planar floats as a render hands them over; and the
// meter on 10 s of tones as well (sines of 110 and 440 Hz, a sweep from 1 to 3 kHz and a 55 Hz square, each
// in two channels at -10 dBFS), whose samples lie near their peak far more often than noise's.
// Names:
//
//   meter/TRUEPEAK/LOOPS          the meter (TRUEPEAK: "tp" with the true peak, "no-tp" without; LOOPS:
//                                 "chosen" for this processor's, "avx2" its AVX2 loops, "plain")
//   meter/tp/LOOPS/tones          the meter on the tones
//   libebur128/TRUEPEAK           libebur128 (integrated, range, and the true peak where asked), fed
//                                 interleaved floats, as it takes them
//
// Each reports input samples per second; the meter's figure over libebur128's is its speed-up.
#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tools/samples/Loudness.h"

namespace {

using namespace vorlanix::tool;

constexpr std::size_t kChannels = 8;
constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 480000;
constexpr std::size_t kBlock = 4096;  // frames handed over at a time

struct Signal {
    std::vector<std::vector<float>> planes;
    std::vector<float> interleaved;

    explicit Signal(bool tones)
    {
        std::mt19937 random(7);
        std::normal_distribution<float> gaussian(0.0f, 0.1f);
        planes.assign(kChannels, std::vector<float>(kFrames));
        for (std::size_t c = 0; c < kChannels; ++c) {
            if (!tones) {
                for (float& v : planes[c]) v = gaussian(random) * (0.2f + 0.1f * static_cast<float>(c));
                continue;
            }
            double phase = 0.0;
            for (std::size_t n = 0; n < kFrames; ++n) {
                const double t = static_cast<double>(n) / kRate;
                const double frequency = c % 4 == 0 ? 110.0 : c % 4 == 1 ? 440.0 : c % 4 == 2 ? 1000.0 + 200.0 * t : 55.0;
                phase += 2.0 * std::numbers::pi * frequency / kRate;
                const double wave = c % 4 == 3 ? (std::sin(phase) >= 0.0 ? 1.0 : -1.0) : std::sin(phase);
                planes[c][n] = static_cast<float>(0.316 * wave);
            }
        }
        for (std::size_t n = 0; n < kFrames; ++n) {
            for (std::size_t c = 0; c < kChannels; ++c) interleaved.push_back(planes[c][n]);
        }
    }
};

const Signal& signal(bool tones = false)
{
    static const Signal noise(false), tonal(true);
    return tones ? tonal : noise;
}

void meter(benchmark::State& state, bool truePeak, LoudnessLoops loops, bool tones = false)
{
    const Signal& s = signal(tones);
    const std::vector<double> weights = {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0};
    for (auto _ : state) {
        LoudnessMeter m(kRate, weights, truePeak ? MeterParts::Everything : MeterParts::WithoutTruePeak, loops);
        for (std::size_t first = 0; first < kFrames; first += kBlock) {
            const float* planes[kChannels];
            for (std::size_t c = 0; c < kChannels; ++c) planes[c] = s.planes[c].data() + first;
            m.addPlanar(planes, std::min(kBlock, kFrames - first));
        }
        benchmark::DoNotOptimize(m.result());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kChannels));
}

void reference(benchmark::State& state, bool truePeak)
{
    const Signal& s = signal();
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | (truePeak ? EBUR128_MODE_TRUE_PEAK : 0);
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(kChannels, static_cast<unsigned long>(kRate), mode);
        for (std::size_t first = 0; first < kFrames; first += kBlock) {
            ebur128_add_frames_float(st, s.interleaved.data() + first * kChannels, std::min(kBlock, kFrames - first));
        }
        double integrated = 0.0, range = 0.0;
        ebur128_loudness_global(st, &integrated);
        ebur128_loudness_range(st, &range);
        benchmark::DoNotOptimize(integrated + range);
        ebur128_destroy(&st);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * kChannels));
}

BENCHMARK_CAPTURE(meter, tp/chosen, true, LoudnessLoops::Chosen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, tp/avx2, true, LoudnessLoops::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, tp/plain, true, LoudnessLoops::Plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, no-tp/chosen, false, LoudnessLoops::Chosen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, no-tp/avx2, false, LoudnessLoops::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, tp/chosen/tones, true, LoudnessLoops::Chosen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, tp/avx2/tones, true, LoudnessLoops::Avx2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reference, tp, true)->Unit(benchmark::kMillisecond)->Name("libebur128/tp");
BENCHMARK_CAPTURE(reference, no-tp, false)->Unit(benchmark::kMillisecond)->Name("libebur128/no-tp");

}  // namespace

BENCHMARK_MAIN();
