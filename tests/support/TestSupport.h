// What every test of the loaded module shares: the module, loaded once by path as a host loads it, and
// small builders for pin records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/ChannelGain.h"
#include "host/PinFormat.h"
#include "host/PropertyId.h"
#include "hosting/EffectInstance.h"
#include "hosting/Module.h"

namespace vorlanix::testing {

using hosting::Call;
using hosting::EffectInstance;
using hosting::kAnyPointer;
using hosting::Message;
using hosting::Module;
using M = HostMessage;

// The built module, loaded once for the whole test program. Its path comes from the build.
const Module& module();

// A pin record over `samples` of the given encoding.
PinFormat pinRecord(void* samples, std::int32_t typeFlags, std::int32_t sampleCount);

// The bytes of any trivially copyable value, for byte-for-byte comparisons.
template <class T>
std::vector<std::uint8_t> bytesOf(const T& value)
{
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Fixture with one fresh effect of the loaded module.
class EffectTest : public ::testing::Test {
protected:
    EffectTest() : effect(std::make_unique<EffectInstance>(module())) {}

    EffectInstance& fx() { return *effect; }
    hosting::RecordingHost& host() { return effect->host(); }

    std::unique_ptr<EffectInstance> effect;
};

}  // namespace vorlanix::testing
