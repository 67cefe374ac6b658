// The multichannel gain effect: up to 64 channels, each with a linear or decibel gain, coupling of all
// channels to one entry, bypass, mute and fan-out of every channel to repeated outputs.
#pragma once

#include <cstdint>

#include "effect/Kernel.h"
#include "host/ChannelGain.h"
#include "host/DefaultsRecord.h"
#include "host/PinFormat.h"
#include "host/ZQEffect.h"

namespace vorlanix {

// The effect's name, as a fixed 12-byte field: the 8 characters and 4 NUL bytes.
inline constexpr char kEffectName[kModuleNameSize] = "Vorlanix";

class PlugIn final : public ZQEffect {
public:
    // Builds an effect in storage of its own, or returns null (having released everything) when the
    // object or its gain table cannot be allocated. Never throws.
    static PlugIn* create(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB) noexcept;

    // Lifecycle (Lifecycle.cpp)
    void Destroy() override;
    void GetName(char* text) override;
    std::int32_t InputCountHook(std::int32_t value, void* pointer) override;
    std::int32_t OutputCountHook(std::int32_t value, void* pointer) override;
    void DataBlockA() override;
    void DataBlockB() override;
    void SetSampleRate(std::int32_t rate, std::int32_t flag) override;
    void SetBlockSize(std::int32_t size, std::int32_t flag) override;

    // Block processing (Processing.cpp)
    void PrepareProcessing() override;
    std::int32_t Process(PinFormat** inputs, PinFormat** outputs, std::int32_t ignored) override;
    void EndProcessing() override;

    // Parameter access (Properties.cpp)
    void SetProperty(std::int32_t id, void* value, std::int32_t quiet) override;
    std::int32_t GetProperty(std::int32_t id, void* value) override;
    std::int32_t StepValue(std::int32_t id, std::int32_t selectorA, std::int32_t selectorB, double* value) override;

    // Reconfiguration (Reconfiguration.cpp)
    std::int32_t ApplyPinFormat(std::int32_t ignoredA, std::int32_t ignoredB, PinFormat* format) override;

    // Registration (Registration.cpp)
    void RegisterProperties() override;

    // Pins (Pins.cpp)
    bool GetPinName(std::int32_t index, std::int32_t direction, char* text) override;
    std::int32_t GetDefaultPinFormat(std::int32_t ignored, std::int32_t direction, PinFormat* format) override;

private:
    PlugIn(vorlanix::hostCallback callback, std::int32_t valueA, std::int32_t valueB) noexcept;
    ~PlugIn();

    // Work buffers (Processing.cpp). A set is either absent or complete: one zeroed buffer of
    // workBufferLength reals per channel.
    void FreeWorkBuffers();
    void BuildWorkBuffers(PinFormat& record);
    void ResizeWorkBuffers(const PinFormat& format);
    bool allocateWorkBuffers(std::int32_t length);
    // The factor of gain-table entry `index`: its value, or that of its decibels where its scale is `decibelCode`.
    double entryGain(const ChannelGain& entry, std::int32_t index, std::int32_t decibelCode);
    double decibelGain(std::int32_t index, double decibels);  // the factor of a decibel entry's value
    [[gnu::noinline]] double refreshDecibelGain(std::int32_t index, double decibels);

    // Reconfiguration (Reconfiguration.cpp)
    void ChangeChannelCount(std::int32_t requested);
    void ChangeRepetitionCount(std::int32_t requested);
    void ChangePinFormat(PinFormat* format);
    void AnnounceRepetitions();
    void AnnouncePins(PinFormat& record);

    // Marks a reconfiguration (a change of a count or of the pin format, or PrepareProcessing) as in
    // progress for as long as it lives; scopes nest when the host starts one from inside another's message.
    // SetProperty of "Num Channels", "Num Repetitions" and "Pin Type" holds one up to its echo too.
    class ReconfigurationScope {
    public:
        explicit ReconfigurationScope(PlugIn& effect, bool active = true) : effect_(effect), active_(active)
        {
            if (active_) ++effect_.reconfigurations;
        }
        ~ReconfigurationScope()
        {
            if (active_) --effect_.reconfigurations;
        }
        ReconfigurationScope(const ReconfigurationScope&) = delete;
        ReconfigurationScope& operator=(const ReconfigurationScope&) = delete;

    private:
        PlugIn& effect_;
        bool active_;
    };

    std::int32_t outputCount() const { return channelCount * repetitions; }

    ChannelGain* gainTable = nullptr;  // channelCount entries, handed to the host in place
    std::int32_t linearScaleCode = kScaleLinear;  // its address is the "linear" choice's value
    std::int32_t dbScaleCode = kScaleDecibels;    // its address is the "dB" choice's value
    std::int32_t bypass = 0;
    std::int32_t coupling = 0;
    std::int32_t channelCount = 2;
    std::int32_t currentChannel = 0;
    std::int32_t repetitions = 1;
    double** workBuffers = nullptr;  // channelCount buffers, or null
    std::int32_t sampleRate = 48000; // stored only
    std::int32_t blockSize = 512;    // stored only
    std::int32_t mute = 0;
    std::int32_t workBufferLength = 0;  // N: the length of every buffer of the present set
    LayoutMemo layoutMemo{};            // Process's: where the last block's pins lay
    std::int32_t reconfigurations = 0;  // how many are in progress, nested in the host's handling of messages

    // Process's: the factor of each gain-table entry's decibel value as last worked out, by the value's bits.
    struct DecibelMemo {
        std::uint64_t valueBits;
        double gain;
        bool known;
    };
    DecibelMemo decibelMemo[kMaxChannels]{};
};

}  // namespace vorlanix
