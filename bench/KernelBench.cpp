// Benchmarks of Process, called through slot 3 of an effect of the loaded module as a host calls it, beside
// two baselines measured in the same run: the copy floor (the work-buffer traffic that any correct
// implementation moves) and the plain reference loop. Names:
//
//   kernel/ENCODING/ch:C/rep:R/n:N/PLACEMENT     the module
//   reference/ENCODING/ch:C/rep:R/n:N/PLACEMENT  the plain reference loop
//   floor/ch:C/rep:R/n:N                         the copy floor
//   paired/ENCODING/ch:C/rep:R/n:N/PLACEMENT     the module and the copy floor in alternating batches
//   modules/ENCODING/ch:C/rep:R/n:N/PLACEMENT    two builds of the module in alternating batches, when
//                                                VORLANIX_BENCH_MODULE_B names the second
//
// PLACEMENT is "separate" (every output its own buffer) or "inplace" (repetition 0 of every channel
// writes over that channel's input). Every benchmark but the paired and modules/ ones reports output samples
// per second.
//
// The kernel and the floor benchmarks time each configuration at its own moment, and on a shared machine
// whose speed drifts between moments their ratio drifts with it. A paired benchmark times a batch of
// Process calls and then a batch of floor copies of the same shape, then the other way round, over and
// over; each pair of batches lies within some microseconds, and its ratio is the kernel's time over the
// floor's at that moment. It reports the median of those ratios ("kernel/floor") and the medians of the
// two batches' times per call ("kernel ns", "floor ns"). The modules/ benchmarks pair the module
// (VORLANIX_BENCH_MODULE, else the one built with the benchmark) with another build of it in the same
// way, for comparing two builds ("B/A", "A ns", "B ns").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/Baselines.h"
#include "host/PinFormat.h"
#include "host/PropertyId.h"
#include "hosting/EffectInstance.h"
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

// The buffers of the copy floor for one shape: inputs, work buffers and outputs of 64-bit reals.
class FloorBuffers {
public:
    explicit FloorBuffers(const Config& config) : config_(config)
    {
        for (std::int32_t c = 0; c < config.channels; ++c) {
            inputs_.push_back(reals());
            work_.push_back(reals());
        }
        for (std::int32_t k = 0; k < config.outputs(); ++k) outputs_.push_back(reals());
    }

    void copy()
    {
        bench::copyFloor(work_.data(), inputs_.data(), outputs_.data(), config_.channels, config_.repetitions,
                         config_.length);
    }

private:
    double* reals()
    {
        const std::size_t bytes = static_cast<std::size_t>(config_.length) * sizeof(double);
        blocks_.push_back(allocateBlock(bytes));
        std::memset(blocks_.back().get(), 0, bytes);
        return reinterpret_cast<double*>(blocks_.back().get());
    }

    Config config_;
    std::vector<Storage> blocks_;
    std::vector<const double*> inputs_;
    std::vector<double*> work_;
    std::vector<double*> outputs_;
};

void benchFloor(benchmark::State& state, Config config)
{
    FloorBuffers floor(config);
    for (auto _ : state) {
        floor.copy();
        benchmark::ClobberMemory();
    }
    reportRate(state, config);
}

// An effect of the module, set up and prepared for one configuration, with its pins.
class PreparedEffect {
public:
    PreparedEffect(const hosting::Module& module, const Config& config) : effect_(module)
    {
        effect_.host().recording = false;
        effect_.host().setBlockLength(config.length);
        effect_.setInt(kPropertyChannels, config.channels);
        effect_.setInt(kPropertyRepetitions, config.repetitions);
        for (std::int32_t c = 0; c < config.channels; ++c) {
            effect_.setInt(kPropertyCurrentChannel, c);
            effect_.setReal(kPropertyGainValue, kGain);
        }
        effect_.prepareProcessing();
        pins_.emplace(config);  // after the work buffers, as a host's blocks come after preparing
    }
    PreparedEffect(const PreparedEffect&) = delete;
    PreparedEffect& operator=(const PreparedEffect&) = delete;
    ~PreparedEffect() { effect_.endProcessing(); }

    std::int32_t process() { return effect_.process(pins_->inputs(), pins_->outputs()); }

private:
    hosting::EffectInstance effect_;
    std::optional<Pins> pins_;
};

// Output samples per batch of a paired benchmark: some microseconds of work, long beside the clock's
// own cost, short beside the machine's changes of speed. A batch holds at least kLeastBatch calls, so
// that the first call of a batch, which finds the caches holding the other batch's buffers, counts
// little in the larger shapes, as it does in the unpaired runs.
constexpr double kSamplesPerBatch = 65536;
constexpr std::int64_t kLeastBatch = 8;

double median(std::vector<double>& values)
{
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void benchKernel(benchmark::State& state, Config config)
{
    PreparedEffect effect(module(), config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(effect.process());
        benchmark::ClobberMemory();
    }
    reportRate(state, config);
}

// Times batches of `first` and of `second` in turn, `first` ahead in one pair and `second` in the next,
// and reports the median of the pairs' ratios (`ratioName`, second's time over first's) and of each
// one's time per call.
template <class First, class Second>
void timePairs(benchmark::State& state, const Config& config, First first, Second second, const char* ratioName,
               const char* firstName, const char* secondName)
{
    using Clock = std::chrono::steady_clock;
    const auto batch =
        std::max<std::int64_t>(kLeastBatch, static_cast<std::int64_t>(kSamplesPerBatch / config.samplesPerCall()));
    auto timed = [batch](auto& calls) {
        const Clock::time_point start = Clock::now();
        for (std::int64_t b = 0; b < batch; ++b) {
            calls();
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> ratios, firstTimes, secondTimes;
    const auto expected = static_cast<std::size_t>(std::min<benchmark::IterationCount>(state.max_iterations, 1 << 20));
    ratios.reserve(expected);
    firstTimes.reserve(expected);
    secondTimes.reserve(expected);
    bool firstAhead = true;
    for (auto _ : state) {
        double a = 0.0;
        double b = 0.0;
        if (firstAhead) {
            a = timed(first);
            b = timed(second);
        } else {
            b = timed(second);
            a = timed(first);
        }
        firstAhead = !firstAhead;
        ratios.push_back(b / a);
        firstTimes.push_back(a);
        secondTimes.push_back(b);
    }
    const double perCall = 1e9 / static_cast<double>(batch);
    state.counters[ratioName] = median(ratios);
    state.counters[firstName] = median(firstTimes) * perCall;
    state.counters[secondName] = median(secondTimes) * perCall;
}

void benchPaired(benchmark::State& state, Config config)
{
    PreparedEffect effect(module(), config);
    FloorBuffers floor(config);
    timePairs(
        state, config, [&] { floor.copy(); }, [&] { benchmark::DoNotOptimize(effect.process()); }, "kernel/floor",
        "floor ns", "kernel ns");
}

// The second module of a comparison, named by VORLANIX_BENCH_MODULE_B; null when none is.
const hosting::Module* secondModule()
{
    static const char* path = std::getenv("VORLANIX_BENCH_MODULE_B");
    static const std::optional<hosting::Module> loaded =
        path != nullptr ? std::optional<hosting::Module>(std::in_place, std::string(path)) : std::nullopt;
    return loaded ? &*loaded : nullptr;
}

void benchModules(benchmark::State& state, Config config)
{
    PreparedEffect a(module(), config);
    PreparedEffect b(*secondModule(), config);
    timePairs(
        state, config, [&] { benchmark::DoNotOptimize(a.process()); },
        [&] { benchmark::DoNotOptimize(b.process()); }, "B/A", "A ns", "B ns");
}

std::string shape(const Config& config)
{
    return "ch:" + std::to_string(config.channels) + "/rep:" + std::to_string(config.repetitions) +
           "/n:" + std::to_string(config.length);
}

// The shapes that the floor's targets hold for (scripts/bench-ratios.py): 64 channels x 512 and 8 x 4096
// samples, and fan-out of 2 and 8 channels to 4 and 16 repetitions in blocks of 64 and 512 samples. These
// are timed paired too.
bool targetShape(std::int32_t channels, std::int32_t repetitions, std::int32_t length)
{
    if ((channels == 64 && length == 512) || (channels == 8 && length == 4096)) return true;
    return (channels == 2 || channels == 8) && (repetitions == 4 || repetitions == 16) &&
           (length == 64 || length == 512);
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
                        if (targetShape(channels, repetitions, length)) {
                            benchmark::RegisterBenchmark(("paired/" + name).c_str(), benchPaired, config);
                        }
                        if (secondModule() != nullptr) {
                            benchmark::RegisterBenchmark(("modules/" + name).c_str(), benchModules, config);
                        }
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
