// An instance made ready for Process as a host makes it, for the checks of levels 7 to 10: created, its
// properties registered, prepared with a chosen block length; the pins of the layout it announced; and a
// digest of what Process wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "validate/Pins.h"
#include "validate/Session.h"

namespace vorlanix::validate {

struct Prepared {
    std::unique_ptr<Instance> instance;  // null when the module made none (a failure is reported)
    std::vector<RegisteredProperty> properties;
    PinLayout layout;

    explicit operator bool() const { return instance != nullptr; }
    // Pins of the announced layout holding `samples` samples each (the block length when negative).
    PinSetShape shape(std::int32_t samples = -1, std::int32_t typeFlags = kTypeNative) const;
};

// `prepare` false leaves PrepareProcessing uncalled.
Prepared prepareInstance(Session& session, std::int32_t blockLength = 512, bool prepare = true);

// Process through the raw slot: no operation line, nothing allocated on the way (for calls under watch).
std::int32_t rawProcess(Instance& instance, const PinSet& pins);

// A digest of every output byte.
std::uint64_t outputDigest(const PinSet& pins);

}  // namespace vorlanix::validate
