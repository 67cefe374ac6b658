// The sound behaviour of the loaded module for a host's breaches of contract, compared byte for byte: no
// access outside any buffer, nothing written where there is nothing to write. Run under AddressSanitizer
// and UBSan in CI.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ProcessingFixture.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

// Breaches of contract: sound behaviour, no access outside any buffer ---------------------

class BreachTest : public ProcessingTest {
public:  // the case table's lambdas reach in
    using ProcessingTest::effect;
    using ProcessingTest::fx;
    using ProcessingTest::host;
};

struct BreachCase {
    const char* label;
    std::function<void(BreachTest&)> arrange;  // brings the effect into the breach
    bool nullInputs = false;
    bool nullOutputs = false;
    int nullInputEntry = -1;
    int nullOutputEntry = -1;
};

TEST_F(BreachTest, ProcessWritesNothingWithoutASetOrWithNullArraysOrEntries)
{
    const auto prepared = [](BreachTest&) {};
    const auto preparedWith = [](std::int32_t defaultCount) {
        return [defaultCount](BreachTest& t) {
            t.host().setBlockLength(defaultCount);
            t.fx().prepareProcessing();
        };
    };
    const std::vector<BreachCase> cases = {
        {"never prepared", [](BreachTest& t) { t.effect = std::make_unique<EffectInstance>(module()); }},
        {"after EndProcessing", [](BreachTest& t) { t.fx().endProcessing(); }},
        {"negative default sampleCount", preparedWith(-4)},
        {"default sampleCount INT_MIN", preparedWith(kInt32Min)},
        {"null inputs", prepared, true},
        {"null outputs", prepared, false, true},
        {"null input entry", prepared, false, false, 1},
        {"null first output entry", prepared, false, false, -1, 0},
        {"null last output entry", prepared, false, false, -1, 3},
    };
    for (const BreachCase& row : cases) {
        SCOPED_TRACE(row.label);
        configure(2, 2, 4);
        row.arrange(*this);
        host().clear();
        const Bytes content = bytes<double>({1, 2, 3, 4});
        Block in0(content);
        Block in1(content);
        std::vector<Block> outs(4, Block(content));
        std::vector<PinFormat> inputs = {pinRecord(in0.data(), kTypeNative, 4), pinRecord(in1.data(), kTypeNative, 4)};
        std::vector<PinFormat> outputs;
        for (auto& out : outs) outputs.push_back(pinRecord(out.data(), kTypeNative, 4));
        std::vector<PinFormat*> inputList = {&inputs[0], &inputs[1]};
        std::vector<PinFormat*> outputList = {&outputs[0], &outputs[1], &outputs[2], &outputs[3]};
        if (row.nullInputEntry >= 0) inputList[static_cast<std::size_t>(row.nullInputEntry)] = nullptr;
        if (row.nullOutputEntry >= 0) outputList[static_cast<std::size_t>(row.nullOutputEntry)] = nullptr;
        fx().setInt(kPropertyMute, 1, 1);  // a muted native write would show as zeros
        fx().setInt(kPropertyBypass, 0, 1);
        host().clear();
        EXPECT_EQ(fx().process(row.nullInputs ? nullptr : inputList.data(), row.nullOutputs ? nullptr : outputList.data()), 1);
        EXPECT_TRUE(host().messages().empty());
        for (const Block& out : outs) expectUntouched(out, content);
        expectUntouched(in0, content);
        expectUntouched(in1, content);
    }
}

TEST_F(BreachTest, APreparationThatLeftNoSetIsCuredByTheNextOne)
{
    configure(1, 1, 4);
    host().setBlockLength(-1);
    fx().prepareProcessing();
    host().setBlockLength(2);
    fx().prepareProcessing();
    Block in(bytes<std::int16_t>({7, -7}));
    Block out(Bytes{}, 4);
    std::vector<PinFormat> inputs = {pinRecord(in.data(), kTypeInt16, 2)};
    std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, 2)};
    process(inputs, outputs);
    expectHolds(out, bytes<std::int16_t>({7, -7}));
}

TEST_F(BreachTest, PinsLongerThanTheWorkBuffersAreReadAndWrittenOverNSamples)
{
    // N = 3; the pins claim 9. Only 3 samples are read and written; the guard after them stays.
    for (const std::int32_t flags : std::initializer_list<std::int32_t>{kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64,
                                     kTypeInt32 | kTypeInt16}) {
        SCOPED_TRACE("typeFlags " + std::to_string(flags));
        configure(1, 2, 3);
        setGain(0, 2.0);
        Block in(encode(flags == (kTypeInt32 | kTypeInt16) ? kTypeInt32 : flags, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
        Block out0(Bytes{}, 9 * 8);
        Block out1(Bytes{}, 9 * 8);
        std::vector<PinFormat> inputs = {pinRecord(in.data(), flags, 9)};
        std::vector<PinFormat> outputs = {pinRecord(out0.data(), kOutputRecordFlags, 9),
                                          pinRecord(out1.data(), kOutputRecordFlags, 2)};
        process(inputs, outputs);
        if (flags == (kTypeInt32 | kTypeInt16)) {
            // int16 view of the int32 samples 1, 2: 1, 0, 2; int32 then int16 written over 3 samples.
            expectHolds(out0, concat({bytes<std::int16_t>({2, 0, 4}), bytes<std::int16_t>({0}), bytes<std::int32_t>({4})}));
            continue;
        }
        expectHolds(out0, encode(flags, {2, 4, 6}));
        expectHolds(out1, encode(flags, {2, 4}));
        // Muted native outputs are zeroed over N samples only.
        fx().setInt(kPropertyMute, 1, 1);
        Block muted(Bytes{}, 9 * 8);
        outputs = {pinRecord(muted.data(), kOutputRecordFlags, 9), pinRecord(nullptr, kTypeNative, 9)};
        process(inputs, outputs);
        if ((flags & kTypeNative) != 0) {
            expectHolds(muted, repeatByte(0, 24));
        } else {
            expectHolds(muted, encode(flags, {2, 4, 6}));
        }
        // A null input longer than N is silence over N samples only.
        inputs = {pinRecord(nullptr, flags, 9)};
        fx().setInt(kPropertyMute, 0, 1);
        Block silent(Bytes{}, 9 * 8);
        outputs = {pinRecord(silent.data(), kOutputRecordFlags, 9), pinRecord(nullptr, kTypeNative, 9)};
        process(inputs, outputs);
        expectHolds(silent, repeatByte(0, 3 * widthOf(flags)));
    }
}

TEST_F(BreachTest, AnUnfilledDefaultFormatGivesEmptyWorkBuffers)
{
    configure(1, 1, 4);
    host().fillDefaultFormat = false;  // the zeroed record comes back: N = 0
    fx().prepareProcessing();
    Block in(bytes<double>({1, 2}));
    Block out(Bytes{}, 16);
    std::vector<PinFormat> inputs = {pinRecord(in.data(), kTypeNative, 2)};
    std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, 2)};
    process(inputs, outputs);
    expectHolds(out, {});
}

}  // namespace
}  // namespace vorlanix::testing
