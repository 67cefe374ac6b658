// Pins for Process as the validator hands them over: every sample buffer, every pin record and both
// arrays of record addresses in guarded memory, buffers filled with a sentinel, so that an access outside
// any of them faults and the fault names the pin.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/PinFormat.h"
#include "validate/Platform.h"
#include "validate/Session.h"

namespace vorlanix::validate {

// The encoding bit a pin's samples take: 2 when it is set, else the first of 4, 8, 16, 32 and 64 that is;
// 0 for none. Bits 1 and 256 carry no encoding.
std::int32_t encodingBit(std::int32_t typeFlags);
// Bytes per sample (0 for a type without an encoding).
std::size_t sampleWidth(std::int32_t typeFlags);
const char* encodingName(std::int32_t typeFlags);
inline constexpr std::int32_t kEncodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64};

struct PinSetShape {
    int inputs = 2;
    int outputs = 2;
    std::int32_t samples = 512;         // sampleCount of every pin
    std::int32_t capacity = 512;        // samples each buffer holds (at least samples)
    std::int32_t typeFlags = kTypeNative;
    GuardSide side = GuardSide::After;  // where the guard pages of buffers, records and arrays lie
    // Room past every buffer (64 samples) and pin array (8 null entries), so that only the checks that
    // want it see an access just past the block as a fault.
    bool slack = false;
    bool inPlace = false;  // output k shares the buffer of input k, where both exist
};

class PinSet {
public:
    explicit PinSet(const PinSetShape& shape);

    PinFormat** inputs() const { return inputArray_->as<PinFormat*>(); }
    PinFormat** outputs() const { return outputArray_->as<PinFormat*>(); }
    std::uint8_t* inputBytes(int pin) const { return inputBuffers_[static_cast<std::size_t>(pin)]->data(); }
    // The samples an output pin's record points at (an input's buffer when in place).
    std::uint8_t* outputBytes(int pin) const;
    // Every output's first `samples` samples, one vector per pin.
    std::vector<std::vector<std::uint8_t>> outputSamples() const;
    std::vector<std::vector<std::uint8_t>> inputSamples() const;  // the whole buffers
    std::size_t bufferBytes() const;
    const PinSetShape& shape() const { return shape_; }

    // Input samples from a seeded generator (integers within their width), outputs set to `sentinel`.
    void fillInputs(std::uint64_t seed);
    void fillOutputs(std::uint8_t sentinel);
    void copyInputsToOutputs();  // output k holds what input k holds (0 past the inputs)
    // Retires every record, array and buffer: the module must not touch them after Process returned.
    void retire();

    // The pin records as they were handed over: Process must leave them so.
    bool recordsUnchanged(std::string& which) const;
    std::string describe() const;  // "2 inputs, 2 outputs of 512 native samples"

    // Process on these pins through `instance`.
    std::int32_t process(Instance& instance, const std::string& what = "");

private:
    PinSetShape shape_;
    std::vector<std::unique_ptr<GuardedBlock>> inputBuffers_, outputBuffers_;
    std::vector<std::unique_ptr<GuardedBlock>> inputRecords_, outputRecords_;
    std::unique_ptr<GuardedBlock> inputArray_, outputArray_;
    std::vector<PinFormat> inputCopies_, outputCopies_;
};

}  // namespace vorlanix::validate
