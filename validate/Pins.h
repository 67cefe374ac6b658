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

// Bytes per sample of a single-encoding pin (0 for a type without one).
std::size_t sampleWidth(std::int32_t typeFlags);
const char* encodingName(std::int32_t typeFlags);

struct PinSetShape {
    int inputs = 2;
    int outputs = 2;
    std::int32_t samples = 512;         // sampleCount of every pin
    std::int32_t capacity = 512;        // samples each buffer holds (at least samples)
    std::int32_t typeFlags = kTypeNative;
    GuardSide side = GuardSide::After;  // where the guard pages of buffers, records and arrays lie
};

class PinSet {
public:
    explicit PinSet(const PinSetShape& shape);

    PinFormat** inputs() const { return inputArray_->as<PinFormat*>(); }
    PinFormat** outputs() const { return outputArray_->as<PinFormat*>(); }
    std::uint8_t* inputBytes(int pin) const { return inputBuffers_[static_cast<std::size_t>(pin)]->data(); }
    std::uint8_t* outputBytes(int pin) const { return outputBuffers_[static_cast<std::size_t>(pin)]->data(); }
    std::size_t bufferBytes() const;
    const PinSetShape& shape() const { return shape_; }

    // Input samples from a seeded generator (integers within their width), outputs set to `sentinel`.
    void fillInputs(std::uint64_t seed);
    void fillOutputs(std::uint8_t sentinel);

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
