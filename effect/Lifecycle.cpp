// State, construction and destruction of the gain effect, and the operations that need nothing more.
#include <cstdlib>
#include <cstring>
#include <new>

#include "effect/PlugIn.h"
#include "host/DefaultsRecord.h"
#include "host/PropertyId.h"

namespace vorlanix {

namespace {
constexpr std::int32_t kInitialChannels = 2;
}  // namespace

PlugIn* PlugIn::create(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB) noexcept
{
    void* storage = std::malloc(sizeof(PlugIn));
    if (storage == nullptr) {
        return nullptr;
    }
    auto* effect = new (storage) PlugIn(callback, valueA, valueB);
    if (effect->gainTable == nullptr) {
        effect->~PlugIn();
        std::free(storage);
        return nullptr;
    }
    return effect;
}

PlugIn::PlugIn(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB) noexcept
    : ZQEffect(callback, valueA, valueB)
{
    // calloc leaves the reserved bytes of every entry zero, so no stale memory reaches the host.
    gainTable = static_cast<ChannelGain*>(std::calloc(kInitialChannels, sizeof(ChannelGain)));
    if (gainTable != nullptr) {
        for (std::int32_t c = 0; c < kInitialChannels; ++c) {
            gainTable[c].value = 1.0;
            gainTable[c].scale = kScaleLinear;
        }
    }
}

PlugIn::~PlugIn()
{
    FreeWorkBuffers();
    std::free(gainTable);
    gainTable = nullptr;
}

void PlugIn::Destroy() { this->~PlugIn(); }

void PlugIn::GetName(char* text)
{
    if (text != nullptr) {
        std::memcpy(text, kEffectName, sizeof kEffectName);
    }
}

// The effect announces its pin counts itself; the count hooks only pass a notice on.
std::int32_t PlugIn::InputCountHook(std::int32_t, void*) { return NotifyHostA(); }
std::int32_t PlugIn::OutputCountHook(std::int32_t, void*) { return NotifyHostB(); }

void PlugIn::DataBlockA() { send(HostMessage::TableBlockA, channelCount * 16, gainTable); }
void PlugIn::DataBlockB() { send(HostMessage::TableBlockB, channelCount * 16, gainTable); }

void PlugIn::SetSampleRate(std::int32_t rate, std::int32_t flag)
{
    if (flag == 1) {
        sampleRate = rate;
    }
}

void PlugIn::SetBlockSize(std::int32_t size, std::int32_t flag)
{
    if (flag == 1) {
        blockSize = size;
        send(HostMessage::PropertyChanged, kPropertyPinType, nullptr);
    }
}

}  // namespace vorlanix
