// Benchmarks of the loudness meter beside libebur128 measuring the same samples in the same run: 10 s of
// 8-channel noise at 48 kHz (each channel its own level), planar floats as a render hands them over.
// Names:
//
//   meter/TRUEPEAK/LOOPS          the meter (TRUEPEAK: "tp" with the true peak, "no-tp" without; LOOPS:
//                                 "chosen" for this processor's, "plain")
//   libebur128/TRUEPEAK           libebur128 (integrated, range, and the true peak where asked), fed
//                                 interleaved floats, as it takes them
//
// Each reports input samples per second; the meter's figure over libebur128's is its speed-up.
#include <benchmark/benchmark.h>

#include <ebur128.h>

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

    Signal()
    {
        std::mt19937 random(7);
        std::normal_distribution<float> gaussian(0.0f, 0.1f);
        planes.assign(kChannels, std::vector<float>(kFrames));
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (float& v : planes[c]) v = gaussian(random) * (0.2f + 0.1f * static_cast<float>(c));
        }
        for (std::size_t n = 0; n < kFrames; ++n) {
            for (std::size_t c = 0; c < kChannels; ++c) interleaved.push_back(planes[c][n]);
        }
    }
};

const Signal& signal()
{
    static const Signal s;
    return s;
}

void meter(benchmark::State& state, bool truePeak, LoudnessLoops loops)
{
    const Signal& s = signal();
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
BENCHMARK_CAPTURE(meter, tp/plain, true, LoudnessLoops::Plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(meter, no-tp/chosen, false, LoudnessLoops::Chosen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reference, tp, true)->Unit(benchmark::kMillisecond)->Name("libebur128/tp");
BENCHMARK_CAPTURE(reference, no-tp, false)->Unit(benchmark::kMillisecond)->Name("libebur128/no-tp");

}  // namespace

BENCHMARK_MAIN();
