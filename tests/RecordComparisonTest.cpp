// Every form of the kernel's look over a block's pin records that the build has (AVX2, SSE2, portable),
// each taken directly, on this processor: after a block has run, records changed in a field that the plan
// follows from must be told apart from those of that block, and changes in the bytes it never reads must
// not. The module takes the widest form that the processor runs, so on a processor with AVX2 only these
// tests run the SSE2 form, which a 64-bit build without the AVX2 loops always takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "effect/RecordComparison.h"

namespace vorlanix::testing {
namespace {

using records::RecordsSeen;

struct Form {
    const char* name;
    RecordsSeen (*look)(const GainBlock&, const LayoutMemo&);
    bool (*runsHere)();
};

bool always() { return true; }

#if VORLANIX_WIDE_RECORD_COMPARISON && defined(VORLANIX_HAVE_AVX2_LOOPS)
bool avx2Here()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

const Form kForms[] = {
    {"Portable", records::lookPortable, always},
#if VORLANIX_WIDE_RECORD_COMPARISON
    {"Sse2", records::lookSse2, always},
#endif
#if VORLANIX_WIDE_RECORD_COMPARISON && defined(VORLANIX_HAVE_AVX2_LOOPS)
    {"Avx2", records::lookAvx2, avx2Here},
#endif
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

constexpr std::int32_t kChannels = 2;
constexpr std::int32_t kRepetitions = 2;
constexpr std::int32_t kLength = 16;

// Two channels of native reals, each with two outputs apart, and the memo of the block they made.
struct Block {
    std::vector<double> samples = std::vector<double>((kChannels + kChannels * kRepetitions) * kLength, 0.25);
    std::vector<double> work = std::vector<double>(kChannels * kLength);
    PinFormat pins[kChannels + kChannels * kRepetitions]{};
    PinFormat* inputs[kChannels]{};
    PinFormat* outputs[kChannels * kRepetitions]{};
    double* workBuffers[kChannels]{};
    double gains[kChannels] = {1.0, 0.5};
    std::unique_ptr<LayoutMemo> memo = std::make_unique<LayoutMemo>();
    GainBlock block{};

    Block()
    {
        for (std::int32_t p = 0; p < kChannels + kChannels * kRepetitions; ++p) {
            pins[p].buffer = samples.data() + p * kLength;
            pins[p].typeFlags = kTypeNative;
            pins[p].sampleCount = kLength;
            (p < kChannels ? inputs[p] : outputs[p - kChannels]) = &pins[p];
        }
        for (std::int32_t c = 0; c < kChannels; ++c) workBuffers[c] = work.data() + c * kLength;
        block = {inputs, outputs, workBuffers, gains, {kChannels, kRepetitions, kLength, 0}, memo.get()};
        processGainBlock(block);
    }
};

class RecordComparisonTest : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override
    {
        if (!GetParam().runsHere()) GTEST_SKIP() << GetParam().name << " form: this processor lacks it";
    }
};

TEST_P(RecordComparisonTest, ChangesInTheFieldsThePlanFollowsFromAreFoundAndNoOthers)
{
    struct Case {
        const char* change;
        std::function<void(Block&)> apply;
        bool missing;
        bool remembered;
    };
    const Case cases[] = {
        {"none", [](Block&) {}, false, true},
        {"an input's buffer", [](Block& b) { b.pins[0].buffer = b.samples.data() + 1; }, false, false},
        {"an input's type bits", [](Block& b) { b.pins[1].typeFlags = kTypeInt32; }, false, false},
        {"the last output's type bits", [](Block& b) { b.pins[5].typeFlags = kTypeFloat32; }, false, false},
        {"a high type bit", [](Block& b) { b.pins[0].typeFlags |= 0x40000000; }, false, false},
        {"an input's sample count", [](Block& b) { b.pins[1].sampleCount = kLength - 1; }, false, false},
        {"an output's sample count", [](Block& b) { b.pins[4].sampleCount = 0; }, false, false},
        {"the block's length", [](Block& b) { b.block.shape.length = kLength - 1; }, false, false},
        {"the mute", [](Block& b) { b.block.shape.muted = 1; }, false, false},
        {"bytes that are never read",
         [](Block& b) {
             for (PinFormat& pin : b.pins) {
                 pin.auxFlag = 1;
                 pin.unused0[2] = 0xFF;
                 pin.auxCount = 7;
                 pin.unused1[0] = 0xFF;
                 pin.unused1[39] = 0xFF;
             }
         },
         false, true},
        {"a missing output record", [](Block& b) { b.outputs[3] = nullptr; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Block b;
        c.apply(b);
        const RecordsSeen seen = GetParam().look(b.block, *b.memo);
        EXPECT_EQ(seen.missing, c.missing);
        if (!c.missing) {
            EXPECT_EQ(seen.remembered, c.remembered);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, RecordComparisonTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& form) { return std::string(form.param.name); });

}  // namespace
}  // namespace vorlanix::testing
