// Benchmarks of Process, called through slot 3 of an effect of the loaded module as a host calls it, beside
// two baselines measured in the same run: the copy floor (the work-buffer traffic that any correct
// implementation moves) and the plain reference loop. Names:
//
//   kernel/ENCODING/ch:C/rep:R/n:N/PLACEMENT     the module
//   reference/ENCODING/ch:C/rep:R/n:N/PLACEMENT  the plain reference loop
//   floor/ch:C/rep:R/n:N                         the copy floor
//
// PLACEMENT is "separate" (every output its own buffer) or "inplace" (repetition 0 of every channel
// writes over that channel's input). Every benchmark reports output samples per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ReferenceLoop.h"
#include "effect/PropertyId.h"
#include "host/PinFormat.h"
#include "hosting/Effect.h"
#include "hosting/Module.h"

namespace {

using namespace vorlanix;

struct Encoding {
    const char* name;
    std::int32_t typeFlags;
    std::size_t width;
};

constexpr Encoding kEncodings[] = {
    {"native", kTypeNative, 8}, {"int32", kTypeInt32, 4},     {"int16", kTypeInt16, 2},
    {"int8", kTypeInt8, 1},     {"float32", kTypeFloat32, 4}, {"float64", kTypeFloat64, 8},
};

struct Config {
    Encoding encoding;
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t length;
    bool inPlace;

    std::int32_t outputs() const { return channels * repetitions; }
    double samplesPerCall() const { return static_cast<double>(outputs()) * length; }
};

// The gain of every channel. Its magnitude of 1 keeps in-place runs steady over millions of calls.
constexpr double kGain = -1.0;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Storage = std::unique_ptr<unsigned char, FreeDeleter>;

Storage allocateBlock(std::size_t bytes)
{
    const std::size_t rounded = (bytes + 63) / 64 * 64;
    return Storage(static_cast<unsigned char*>(std::aligned_alloc(64, rounded > 0 ? rounded : 64)));
}

// Input samples that stay within each encoding's range.
void fillSamples(unsigned char* block, const Encoding& encoding, std::int32_t length, std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (std::int32_t j = 0; j < length; ++j) {
        const double x = unit(random);
        unsigned char* at = block + static_cast<std::size_t>(j) * encoding.width;
        switch (encoding.typeFlags) {
        case kTypeInt32: reference::writeAt<std::int32_t>(at, 0, static_cast<std::int32_t>(x * 1e9)); break;
        case kTypeInt16: reference::writeAt<std::int16_t>(at, 0, static_cast<std::int16_t>(x * 32767)); break;
        case kTypeInt8: reference::writeAt<std::int8_t>(at, 0, static_cast<std::int8_t>(x * 127)); break;
        case kTypeFloat32: reference::writeAt<float>(at, 0, static_cast<float>(x)); break;
        default: reference::writeAt<double>(at, 0, x); break;
        }
    }
}

// Input and output pins of one configuration, with their sample blocks.
class Pins {
public:
    explicit Pins(const Config& config)
        : channels_(static_cast<std::size_t>(config.channels)),
          records_(static_cast<std::size_t>(config.channels + config.outputs()))
    {
        std::mt19937 random(12345);
        const std::size_t bytes = static_cast<std::size_t>(config.length) * config.encoding.width;
        for (std::int32_t c = 0; c < config.channels; ++c) {
            blocks_.push_back(allocateBlock(bytes));
            fillSamples(blocks_.back().get(), config.encoding, config.length, random);
            records_[static_cast<std::size_t>(c)] = record(blocks_.back().get(), config);
        }
        for (std::int32_t k = 0; k < config.outputs(); ++k) {
            void* buffer = nullptr;
            if (config.inPlace && k < config.channels) {
                buffer = records_[static_cast<std::size_t>(k)].buffer;
            } else {
                blocks_.push_back(allocateBlock(bytes));
                buffer = blocks_.back().get();
            }
            records_[static_cast<std::size_t>(config.channels + k)] = record(buffer, config);
        }
        for (PinFormat& pin : records_) pointers_.push_back(&pin);
    }

    PinFormat** inputs() { return pointers_.data(); }
    PinFormat** outputs() { return pointers_.data() + channels_; }

private:
    static PinFormat record(void* buffer, const Config& config)
    {
        PinFormat pin{};
        pin.buffer = buffer;
        pin.typeFlags = config.encoding.typeFlags;
        pin.sampleCount = config.length;
        pin.auxCount = config.length;
        return pin;
    }

    std::size_t channels_;
    std::vector<Storage> blocks_;
    std::vector<PinFormat> records_;
    std::vector<PinFormat*> pointers_;
};

const hosting::Module& module()
{
    static const hosting::Module loaded([] {
        const char* overridden = std::getenv("VORLANIX_BENCH_MODULE");
        return std::string(overridden != nullptr ? overridden : VORLANIX_MODULE_PATH);
    }());
    return loaded;
}

void reportRate(benchmark::State& state, const Config& config)
{
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                         config.samplesPerCall(),
                                                     benchmark::Counter::kIsRate);
}

void benchKernel(benchmark::State& state, Config config)
{
    hosting::Effect effect(module());
    effect.host().recording = false;
    effect.host().setBlockLength(config.length);
    effect.setInt(kPropertyChannels, config.channels);
    effect.setInt(kPropertyRepetitions, config.repetitions);
    for (std::int32_t c = 0; c < config.channels; ++c) {
        effect.setInt(kPropertyCurrentChannel, c);
        effect.setReal(kPropertyGainValue, kGain);
    }
    effect.prepareProcessing();
    Pins pins(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(effect.process(pins.inputs(), pins.outputs()));
        benchmark::ClobberMemory();
    }
    reportRate(state, config);
    effect.endProcessing();
}

void benchReference(benchmark::State& state, Config config)
{
    reference::GainEffectState effect;
    effect.channelCount = config.channels;
    effect.repetitions = config.repetitions;
    effect.gains.assign(static_cast<std::size_t>(config.channels), ChannelGain{kGain, kScaleLinear, {}});
    effect.buildWork(config.length);
    Pins pins(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::referenceProcess(effect, pins.inputs(), pins.outputs()));
        benchmark::ClobberMemory();
    }
    reportRate(state, config);
}

void benchFloor(benchmark::State& state, Config config)
{
    const std::size_t bytes = static_cast<std::size_t>(config.length) * sizeof(double);
    std::vector<Storage> blocks;
    std::vector<double*> inputs, work, outputs;
    auto reals = [&] {
        blocks.push_back(allocateBlock(bytes));
        std::memset(blocks.back().get(), 0, bytes);
        return reinterpret_cast<double*>(blocks.back().get());
    };
    for (std::int32_t c = 0; c < config.channels; ++c) {
        inputs.push_back(reals());
        work.push_back(reals());
    }
    for (std::int32_t k = 0; k < config.outputs(); ++k) outputs.push_back(reals());
    for (auto _ : state) {
        bench::copyFloor(work.data(), inputs.data(), outputs.data(), config.channels, config.repetitions,
                         config.length);
        benchmark::ClobberMemory();
    }
    reportRate(state, config);
}

std::string shape(const Config& config)
{
    return "ch:" + std::to_string(config.channels) + "/rep:" + std::to_string(config.repetitions) +
           "/n:" + std::to_string(config.length);
}

void registerAll()
{
    for (const std::int32_t length : {64, 512, 4096}) {
        for (const std::int32_t channels : {2, 8, 64}) {
            for (const std::int32_t repetitions : {1, 4, 16}) {
                if (channels * repetitions > kMaxChannels) continue;
                const Config base{kEncodings[0], channels, repetitions, length, false};
                benchmark::RegisterBenchmark(("floor/" + shape(base)).c_str(), benchFloor, base);
                for (const Encoding& encoding : kEncodings) {
                    for (const bool inPlace : {false, true}) {
                        const Config config{encoding, channels, repetitions, length, inPlace};
                        const std::string name = std::string(encoding.name) + "/" + shape(config) +
                                                 (inPlace ? "/inplace" : "/separate");
                        benchmark::RegisterBenchmark(("kernel/" + name).c_str(), benchKernel, config);
                        benchmark::RegisterBenchmark(("reference/" + name).c_str(), benchReference, config);
                    }
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
