// Every sample-loop variant that the build has (AVX-512, AVX2, SSE2, portable), each chosen directly, one at a
// time, on this processor, against the portable loops bit for bit: every reader, writer, one-sweep and fan-out loop
// of every encoding, over counts around each vector width, unaligned buffers, and samples and gains that
// meet the edges of the arithmetic and the conversions (NaNs of either sign, quiet and signalling, with
// payloads; signed zeros; infinities; subnormals; reals beyond the 32-bit range). The portable loops in
// turn are checked against the arithmetic written out here, so that all variants give one set of bits.
//
// The module chooses its variant by itself when it is loaded; this program links the effect's library
// and takes each variant's table as it is.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "effect/KernelLoops.h"
#include "tests/support/Bits.h"

namespace vorlanix::testing {
namespace {

using loops::LoopSet;
using Bytes = std::vector<std::uint8_t>;

struct Variant {
    const char* name;
    const LoopSet* set;
    bool (*runsHere)();
};

bool always() { return true; }

#if defined(VORLANIX_HAVE_AVX2_LOOPS)
bool avx2Here()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool avx512Here()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
}
#endif

const Variant kVariants[] = {
    {"Portable", &loops::kPortable, always},
#if defined(__SSE2__)
    {"Sse2", &loops::kSse2, always},
#endif
#if defined(VORLANIX_HAVE_AVX2_LOOPS)
    {"Avx2", &loops::kAvx2, avx2Here},
    {"Avx512", &loops::kAvx512, avx512Here},
#endif
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

double real(std::uint64_t bits) { return std::bit_cast<double>(bits); }
float real32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

const double kInf = std::numeric_limits<double>::infinity();

// Reals that meet the edges of the products and the conversions.
const double kEdgeReals[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.5, -3.5, 127.9, -128.9, 200.0, 32767.5, -32768.5, 65535.0,
    2147483647.0, 2147483647.99, 2147483648.0, -2147483648.0, -2147483648.99, -2147483649.0, 4294967296.0,
    1e300, -1e300, 4.9e-324, -4.9e-324, 2.2e-308, 3.4028235677973366e38, 3.4028236e38, 1.4e-45, 7e-46,
    kInf, -kInf,
    real(0x7FF8000000000000), real(0xFFF8000000000000),  // quiet NaNs of either sign
    real(0x7FF80000DEADBEEF), real(0xFFFC000000000042),  // quiet, with payloads
    real(0x7FF0000000000001), real(0xFFF4000000ABCDEF),  // signalling, with payloads
};

const float kEdgeFloats[] = {
    0.0f, -0.0f, 1.5f, -2.5f, 3.4028235e38f, -3.4028235e38f, 1.4e-45f, -1.17549435e-38f,
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    real32(0x7FC00000), real32(0xFFC00000), real32(0x7FC12345), real32(0x7F800001), real32(0xFFA00F00),
};

// Gains: NaNs with payloads (a NaN sample times a NaN gain shows which NaN a loop keeps), signed zeros,
// infinities, and ordinary factors.
const double kGains[] = {
    1.0, -1.0, 0.5, 2.0, -20.0, 0.0, -0.0, 1e300, -1e-300, 4.9e-324, kInf, -kInf,
    real(0x7FF8000000000000), real(0xFFF8000000000000), real(0x7FF80000000ABCDE), real(0x7FF0000000000777),
    real(0xFFF4000000000001),
};

constexpr std::int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 40, 63, 64, 65, 100, 257};
constexpr std::size_t kMisalignments[] = {0, 1, 3, 5};


// `count` samples of `width` bytes, mixing random bits, the edge values of the encoding and small integers.
Bytes samplesOf(std::int32_t width, std::int32_t count, Bits& bits)
{
    Bytes bytes(static_cast<std::size_t>(count) * static_cast<std::size_t>(width));
    for (std::int32_t j = 0; j < count; ++j) {
        std::uint8_t* at = bytes.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
        const std::uint64_t kind = bits.next() % 4;
        std::uint64_t word = bits.next();
        if (kind == 0 && width == 8) word = std::bit_cast<std::uint64_t>(kEdgeReals[bits.below(std::size(kEdgeReals))]);
        if (kind == 0 && width == 4) word = std::bit_cast<std::uint32_t>(kEdgeFloats[bits.below(std::size(kEdgeFloats))]);
        if (kind == 1) word = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits.below(9)) - 4);
        std::memcpy(at, &word, static_cast<std::size_t>(width));
    }
    return bytes;
}

// Work-buffer reals for the writers: the edge reals, reals around the integer ranges, random bits.
std::vector<double> workOf(std::int32_t count, Bits& bits)
{
    std::vector<double> work(static_cast<std::size_t>(count) + 1);  // never empty: a loop's address is not null
    for (double& x : work) {
        const std::uint64_t kind = bits.next() % 3;
        x = kind == 0   ? kEdgeReals[bits.below(std::size(kEdgeReals))]
            : kind == 1 ? static_cast<double>(static_cast<std::int64_t>(bits.next() >> 30) - (std::int64_t{1} << 33)) / 3.0
                        : real(bits.next());
    }
    return work;
}

// The product as the portable loop forms it: a NaN gain never meets a multiplication; a NaN sample then
// keeps its NaN, every other sample takes the gain's, quieted.
double expectedProduct(double gain, double x)
{
    if (!std::isnan(gain)) return gain * x;  // at most one NaN operand
    const std::uint64_t nan = std::bit_cast<std::uint64_t>(std::isnan(x) ? x : gain);
    return real(nan | (std::uint64_t{1} << 51));
}

std::int32_t expectedTruncation(double x)
{
    if (std::isnan(x) || x <= -2147483649.0 || x >= 2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

// One encoding: its loops in a set, its width, how a sample reads as a real and how a real is stored.
struct Encoding {
    const char* name;
    loops::Reader LoopSet::*read;
    loops::Writer LoopSet::*write;  // null: the reals are copied
    loops::Through LoopSet::*through;
    loops::Fan LoopSet::*fan;
    std::int32_t width;
    double (*load)(const std::uint8_t*);
    void (*store)(std::uint8_t*, double);
};

template <class T>
double loadAs(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return static_cast<double>(value);
}

template <class T>
void storeTruncated(std::uint8_t* at, double x)
{
    const auto value = static_cast<T>(expectedTruncation(x));  // the low bits
    std::memcpy(at, &value, sizeof value);
}

void storeFloat(std::uint8_t* at, double x)
{
    const auto value = static_cast<float>(x);
    std::memcpy(at, &value, sizeof value);
}

void storeReal(std::uint8_t* at, double x) { std::memcpy(at, &x, sizeof x); }

const Encoding kEncodings[] = {
    {"Reals", &LoopSet::gainFromReals, nullptr, &LoopSet::throughReals, &LoopSet::fanReals, 8, loadAs<double>,
     storeReal},
    {"Int32", &LoopSet::gainFromInt32, &LoopSet::storeInt32, &LoopSet::throughInt32, &LoopSet::fanInt32, 4,
     loadAs<std::int32_t>, storeTruncated<std::int32_t>},
    {"Int16", &LoopSet::gainFromInt16, &LoopSet::storeInt16, &LoopSet::throughInt16, &LoopSet::fanInt16, 2,
     loadAs<std::int16_t>, storeTruncated<std::int16_t>},
    {"Int8", &LoopSet::gainFromInt8, &LoopSet::storeInt8, &LoopSet::throughInt8, &LoopSet::fanInt8, 1,
     loadAs<std::int8_t>, storeTruncated<std::int8_t>},
    {"Float32", &LoopSet::gainFromFloat32, &LoopSet::storeFloat32, &LoopSet::throughFloat32, &LoopSet::fanFloat32,
     4, loadAs<float>, storeFloat},
};

loops::Writer writerOf(const LoopSet& set, const Encoding& encoding)
{
    return encoding.write != nullptr ? set.*encoding.write : loops::copyReals;
}

Bytes bytesOfReals(const std::vector<double>& reals)
{
    Bytes bytes(reals.size() * sizeof(double));
    if (!bytes.empty()) std::memcpy(bytes.data(), reals.data(), bytes.size());
    return bytes;
}

// The index of the first differing sample of `width` bytes, or -1.
std::int64_t firstDifference(const Bytes& actual, const Bytes& expected, std::int32_t width)
{
    for (std::size_t at = 0; at < actual.size() && at < expected.size(); ++at) {
        if (actual[at] != expected[at]) return static_cast<std::int64_t>(at / static_cast<std::size_t>(width));
    }
    return actual.size() == expected.size() ? -1 : 0;
}

class LoopVariantTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        if (!GetParam().runsHere()) GTEST_SKIP() << GetParam().name << " loops: this processor lacks them";
    }
    const LoopSet& set() const { return *GetParam().set; }
};

TEST_P(LoopVariantTest, ReadersGiveThePortableProductsBitForBit)
{
    Bits bits(0x5EED);
    for (const Encoding& encoding : kEncodings) {
        for (const double gain : kGains) {
            for (const std::int32_t count : kCounts) {
                const std::size_t misalignment = kMisalignments[bits.below(std::size(kMisalignments))];
                const Bytes samples = samplesOf(encoding.width, count, bits);
                Bytes buffer(samples.size() + misalignment);
                if (!samples.empty()) std::memcpy(buffer.data() + misalignment, samples.data(), samples.size());

                // One real more than the count, never written: no loop is handed a null address.
                std::vector<double> expected(static_cast<std::size_t>(count) + 1, 7.0);
                for (std::int32_t j = 0; j < count; ++j) {
                    const double x = encoding.load(samples.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(encoding.width));
                    expected[static_cast<std::size_t>(j)] = expectedProduct(gain, x);
                }
                std::vector<double> portable(static_cast<std::size_t>(count) + 1, 7.0);
                std::vector<double> work(static_cast<std::size_t>(count) + 1, 7.0);
                (loops::kPortable.*encoding.read)(portable.data(), buffer.data() + misalignment, count, gain);
                (set().*encoding.read)(work.data(), buffer.data() + misalignment, count, gain);

                const std::int64_t againstOracle = firstDifference(bytesOfReals(portable), bytesOfReals(expected), 8);
                ASSERT_EQ(againstOracle, -1) << "portable " << encoding.name << " reader, gain " << gain << ", count "
                                             << count << ": sample " << againstOracle;
                const std::int64_t againstPortable = firstDifference(bytesOfReals(work), bytesOfReals(portable), 8);
                ASSERT_EQ(againstPortable, -1) << GetParam().name << " " << encoding.name << " reader, gain " << gain
                                               << ", count " << count << ": sample " << againstPortable;
            }
        }
    }
}

TEST_P(LoopVariantTest, WritersGiveThePortableConversionsBitForBit)
{
    Bits bits(0x5EED);
    for (const Encoding& encoding : kEncodings) {
        for (int round = 0; round < 8; ++round) {
            for (const std::int32_t count : kCounts) {
                const std::size_t misalignment = kMisalignments[bits.below(std::size(kMisalignments))];
                const std::vector<double> work = workOf(count, bits);
                const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(encoding.width);

                Bytes expected(bytes + 16, 0xA5);
                for (std::int32_t j = 0; j < count; ++j) {
                    encoding.store(expected.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(encoding.width),
                                   work[static_cast<std::size_t>(j)]);
                }
                Bytes portable(bytes + 16 + misalignment, 0xA5);
                Bytes written(bytes + 16 + misalignment, 0xA5);
                writerOf(loops::kPortable, encoding)(portable.data() + misalignment, work.data(), count);
                writerOf(set(), encoding)(written.data() + misalignment, work.data(), count);
                portable.erase(portable.begin(), portable.begin() + static_cast<std::ptrdiff_t>(misalignment));
                written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(misalignment));

                const std::int64_t againstOracle = firstDifference(portable, expected, encoding.width);
                ASSERT_EQ(againstOracle, -1) << "portable " << encoding.name << " writer, count " << count
                                             << ": sample " << againstOracle;
                const std::int64_t againstPortable = firstDifference(written, portable, encoding.width);
                ASSERT_EQ(againstPortable, -1) << GetParam().name << " " << encoding.name << " writer, count " << count
                                               << ": sample " << againstPortable << " (bytes past the count included)";
            }
        }
    }
}

// A one-sweep loop does what the portable reader and then the portable writer do, apart from its input and
// starting where the input starts.
// The portable reader's work buffer for `samples` (one real beyond the count, untouched) and the portable
// writer's output from it (16 bytes beyond, untouched): what every one-sweep and fan-out loop must give.
struct ReadThenWrite {
    std::vector<double> work;
    Bytes output;
};
ReadThenWrite readThenWrite(const Encoding& encoding, const Bytes& samples, std::int32_t count, double gain)
{
    ReadThenWrite expected{std::vector<double>(static_cast<std::size_t>(count) + 1, 7.0),
                           Bytes(samples.size() + 16, 0xA5)};
    (loops::kPortable.*encoding.read)(expected.work.data(), samples.data(), count, gain);
    writerOf(loops::kPortable, encoding)(expected.output.data(), expected.work.data(), count);
    return expected;
}

TEST_P(LoopVariantTest, OneSweepLoopsGiveThePortableReadThenWriteBitForBit)
{
    Bits bits(0x5EED);
    for (const Encoding& encoding : kEncodings) {
        const loops::Through through = set().*encoding.through;
        if (through == nullptr) continue;  // this variant reads and writes in two sweeps
        for (const double gain : kGains) {
            for (const std::int32_t count : kCounts) {
                for (const bool inPlace : {false, true}) {
                    const Bytes samples = samplesOf(encoding.width, count, bits);
                    const auto [expectedWork, expectedOutput] = readThenWrite(encoding, samples, count, gain);

                    std::vector<double> work(static_cast<std::size_t>(count) + 1, 7.0);
                    Bytes input = samples;
                    input.resize(samples.size() + 16, 0xA5);
                    Bytes apart(samples.size() + 16, 0xA5);
                    std::uint8_t* output = inPlace ? input.data() : apart.data();
                    through(work.data(), output, input.data(), count, gain);
                    const Bytes& written = inPlace ? input : apart;

                    const std::int64_t workDifference = firstDifference(bytesOfReals(work), bytesOfReals(expectedWork), 8);
                    ASSERT_EQ(workDifference, -1) << GetParam().name << " " << encoding.name << " one sweep, gain "
                                                  << gain << ", count " << count << (inPlace ? ", in place" : "")
                                                  << ": work sample " << workDifference;
                    const std::int64_t outputDifference = firstDifference(written, expectedOutput, encoding.width);
                    ASSERT_EQ(outputDifference, -1) << GetParam().name << " " << encoding.name << " one sweep, gain "
                                                    << gain << ", count " << count << (inPlace ? ", in place" : "")
                                                    << ": output sample " << outputDifference;
                }
            }
        }
    }
}

// Where three outputs of a fan-out loop lie: apart; the first over the input; the second where the first
// starts and the third over the input.
enum class FanLayout { Apart, FirstInPlace, SharedAndInPlace };

// A fan-out loop does what the portable reader and then the portable writer to each output do, with its
// outputs apart from the input and from each other or starting where one of them starts.
TEST_P(LoopVariantTest, FanOutLoopsGiveThePortableReadThenWritesBitForBit)
{
    Bits bits(0x5EED);
    for (const Encoding& encoding : kEncodings) {
        const loops::Fan fan = set().*encoding.fan;
        if (fan == nullptr) continue;  // this variant converts once and copies, or reads and writes in two sweeps
        for (const double gain : kGains) {
            for (const std::int32_t count : kCounts) {
                for (const FanLayout layout :
                     {FanLayout::Apart, FanLayout::FirstInPlace, FanLayout::SharedAndInPlace}) {
                    const std::size_t misalignment = kMisalignments[bits.below(std::size(kMisalignments))];
                    const Bytes samples = samplesOf(encoding.width, count, bits);
                    const auto [expectedWork, expectedOutput] = readThenWrite(encoding, samples, count, gain);

                    std::vector<double> work(static_cast<std::size_t>(count) + 1, 7.0);
                    Bytes input = samples;
                    input.resize(samples.size() + 16, 0xA5);
                    std::vector<Bytes> apart(3, Bytes(samples.size() + 16 + misalignment, 0xA5));
                    std::uint8_t* outputs[3] = {apart[0].data() + misalignment, apart[1].data() + misalignment,
                                                apart[2].data() + misalignment};
                    if (layout != FanLayout::Apart) outputs[layout == FanLayout::FirstInPlace ? 0 : 2] = input.data();
                    if (layout == FanLayout::SharedAndInPlace) outputs[1] = outputs[0];
                    fan(work.data(), outputs, 3, input.data(), count, gain);

                    const std::string what = std::string(GetParam().name) + " " + encoding.name + " fan-out, gain " +
                                             std::to_string(gain) + ", count " + std::to_string(count) + ", layout " +
                                             std::to_string(static_cast<int>(layout));
                    const std::int64_t workDifference = firstDifference(bytesOfReals(work), bytesOfReals(expectedWork), 8);
                    ASSERT_EQ(workDifference, -1) << what << ": work sample " << workDifference;
                    for (int r = 0; r < 3; ++r) {
                        const Bytes written(outputs[r], outputs[r] + expectedOutput.size());
                        const std::int64_t difference = firstDifference(written, expectedOutput, encoding.width);
                        ASSERT_EQ(difference, -1) << what << ": output " << r << " sample " << difference
                                                  << " (bytes past the count included)";
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, LoopVariantTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& variant) { return std::string(variant.param.name); });

}  // namespace
}  // namespace vorlanix::testing
