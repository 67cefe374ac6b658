// Operation-sequence fuzzer. It loads the built module by path, as a host does, and drives one effect
// through random sequences of all 26 table slots and the exports, with every breach of contract a host can
// commit: any property identifier and value, pin formats with any flags and counts, processing calls in
// any order, blocks longer than the prepared length or of negative length, null buffers and records, and
// outputs that share memory with inputs or with each other. Every buffer is sized exactly to the count the
// harness passes, so the sanitizers see any access outside it.
//
// Beside the effect the harness keeps a model of its state, built from the effect's documented behaviour.
// After every operation it checks, through the interface only: the property values against the model and
// the effect's limits (1..64 channels, channels x repetitions <= 64, current channel in range or -1 while
// coupled), the gain table of 16 bytes per channel handed over with TableBlockA, the exact message sequence
// of the operation (announcements whose counts are those GetProperty then reports, formats numbered 0..n-1
// in order), and for Process every byte of every buffer it may touch. A breach prints what was expected
// and aborts, so that the fuzzer keeps the input.
//
// The harness is also a host that calls back into the effect from inside its messages: with a probability
// that the input sets, the handling of a message runs a random operation on the effect (never Process,
// except as the breach of a block inside a reconfiguration, which must return 1 and write nothing), nested
// up to three deep. At every message, nested ones included, the effect's state must satisfy its
// invariants as the interface shows them: the limits above, the current channel's gain entry readable,
// the gain table of 16 bytes per channel readable in full, and every pin number below the count in force.
// After an operation during which the host called back, the message sequence is the nested calls' as
// much as the operation's, so the model takes the state over from the interface instead (the work
// buffers found with a block of silence) and goes on predicting exactly from there.
//
// The model and the checks are in OperationChecks.h; this file is the harness that drives the effect.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/OperationChecks.h"
#include "host/ChannelGain.h"
#include "host/PinFormat.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"
#include "hosting/EffectInstance.h"
#include "hosting/Module.h"
#include "reference/ReferenceKernel.h"

namespace {

using namespace vorlanix;
using namespace vorlanix::fuzzing;
using hosting::Call;
using hosting::EffectInstance;
using hosting::kAnyPointer;
using hosting::Module;
using M = HostMessage;

const Module* loadedModule = nullptr;

constexpr std::int32_t kMaxBlock = 4096;  // the longest default block the host reports
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kMaxOperations = 96;

// Bytes per sample of a pin whose input encoding is `flags`: the widest encoding that acts (0 for none).
std::size_t sampleWidth(std::int32_t flags)
{
    if ((flags & kTypeNative) != 0) return 8;
    std::size_t width = 0;
    if ((flags & kTypeInt32) != 0) width = std::max<std::size_t>(width, 4);
    if ((flags & kTypeInt16) != 0) width = std::max<std::size_t>(width, 2);
    if ((flags & kTypeInt8) != 0) width = std::max<std::size_t>(width, 1);
    if ((flags & kTypeFloat32) != 0) width = std::max<std::size_t>(width, 4);
    if ((flags & kTypeFloat64) != 0) width = std::max<std::size_t>(width, 8);
    return width;
}


// A block of memory of exactly the size the harness hands over.
struct Arena {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

class Harness {
public:
    explicit Harness(FuzzedDataProvider& input) : in_(input) { loadEffect(); }

    void run()
    {
        // VORLANIX_FUZZ_TRACE=1 lists the operations as they run, to follow a failing input.
        static const bool tracing = std::getenv("VORLANIX_FUZZ_TRACE") != nullptr;
        for (std::size_t step = 0; step < kMaxOperations && in_.remaining_bytes() > 0; ++step) {
            operate();
            reentriesLeft_ = 0;  // the host's checks between operations call nothing back
            if (tracing) {
                std::fprintf(stderr, "%zu: %s -> channels %d, repetitions %d, set %d, N %d\n", step, currentOperation,
                             model_.channels, model_.repetitions, model_.hasSet ? 1 : 0, model_.length);
            }
            checkState();
        }
    }

private:
    // ---- the effect and its host ----------------------------------------------------------------------

    void loadEffect()
    {
        effect_.reset();
        model_ = Model{};
        effect_ = std::make_unique<EffectInstance>(*loadedModule, in_.ConsumeIntegral<std::int32_t>(),
                                                   in_.ConsumeIntegral<std::int32_t>());
        auto& host = effect_->host();
        host.answerFor = [](std::int32_t code) { return code * 7 + 3; };
        host.onMessage = [this](const hosting::Message& message) { onEffectMessage(message); };
        configureHost();
        // How often the host calls back into the effect from inside a message, out of 256.
        reentry_ = in_.ConsumeBool() ? 0 : in_.ConsumeIntegral<std::uint8_t>();
        if (in_.ConsumeBool()) {  // most hosts prepare right away
            model_.buildSet(defaultLength());
            effect_->prepareProcessing();
        }
        host.clear();
    }

    // The host's answers: the default format that sizes the work buffers, and the sample count it reports.
    void configureHost()
    {
        auto& host = effect_->host();
        const std::int32_t block = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int32_t>(0, 64)
                                                     : in_.ConsumeIntegralInRange<std::int32_t>(-4, kMaxBlock);
        host.setBlockLength(block);
        host.defaultFormat.typeFlags = in_.ConsumeBool() ? kTypeNative : in_.ConsumeIntegral<std::int32_t>();
        host.defaultFormat.auxFlag = in_.ConsumeIntegral<std::uint8_t>();
        host.defaultFormat.buffer = nullptr;
        host.fillDefaultFormat = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
        host.querySampleCount = interestingInt();
    }

    std::int32_t hostAnswer(M code) const { return static_cast<std::int32_t>(code) * 7 + 3; }

    // The work-buffer length the effect takes from a GetDefaultFormat answer.
    std::int32_t defaultLength() const
    {
        const auto& host = effect_->host();
        return host.fillDefaultFormat ? host.defaultFormat.sampleCount : 0;
    }

    // ---- choices drawn from the input -------------------------------------------------------------------

    std::int32_t interestingInt()
    {
        static constexpr std::int32_t kValues[] = {0, 1, 2, 3, -1, -2, 63, 64, 65, 21, 32, 7, 100,
                                                   kIntMin, kIntMax, kIntMin + 1, kIntMax - 1};
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in_.PickValueInArray(kValues);
        case 1: return in_.ConsumeIntegralInRange<std::int32_t>(-3, 70);
        default: return in_.ConsumeIntegral<std::int32_t>();
        }
    }

    double interestingReal()
    {
        static constexpr double kValues[] = {0.0, -0.0, 1.0, -1.0, 6.0, -20.0, 0.5, 0.9999995, 1e-7, -1e-7,
                                             std::numeric_limits<double>::quiet_NaN(),
                                             -std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::signaling_NaN(),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::max(),
                                             std::numeric_limits<double>::lowest(),
                                             std::numeric_limits<double>::denorm_min(), 2147483648.0, -2147483649.0,
                                             1e300, 400.0, -400.0};
        if (in_.ConsumeBool()) return in_.PickValueInArray(kValues);
        double value;
        const std::uint64_t bits = in_.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A pin direction: mostly input (0) or output (1), sometimes any integer.
    std::int32_t pinDirection()
    {
        return in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int32_t>(0, 1) : interestingInt();
    }

    std::int32_t typeFlags()
    {
        static constexpr std::int32_t kEncodings[] = {2, 4, 8, 16, 32, 64};
        static constexpr std::int32_t kFlags[] = {1,  256, 0,   6,   3,          257, 12,  24,
                                                  36, 68,  124, 126, 0x7fffffff, -1,  258, 80};
        switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in_.ConsumeIntegral<std::int32_t>();
        case 1:
        case 2: return in_.PickValueInArray(kFlags);
        default: return in_.PickValueInArray(kEncodings);
        }
    }

    // A block length for a format record: small, sometimes negative, never large enough to strain memory.
    std::int32_t formatLength()
    {
        switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return in_.ConsumeIntegralInRange<std::int32_t>(-3, -1);
        case 1: return kIntMin;
        case 2: return in_.ConsumeIntegralInRange<std::int32_t>(0, kMaxBlock);
        default: return in_.ConsumeIntegralInRange<std::int32_t>(0, 64);
        }
    }

    // A heap value of exactly `size` bytes (0 for an identifier the effect must not read through).
    Arena valueArena(std::size_t size)
    {
        Arena arena;
        arena.size = size;
        arena.bytes.reset(new std::uint8_t[size == 0 ? 0 : size]);
        for (std::size_t i = 0; i < size; ++i) arena.bytes[i] = in_.ConsumeIntegral<std::uint8_t>();
        return arena;
    }

    static std::size_t propertySize(std::int32_t id)
    {
        switch (id) {
        case kPropertyBypass:
        case kPropertyGainScale:
        case kPropertyChannels:
        case kPropertyCurrentChannel:
        case kPropertyCoupling:
        case kPropertyRepetitions:
        case kPropertyMute: return sizeof(std::int32_t);
        case kPropertyGainValue: return sizeof(double);
        case kPropertyPinType: return sizeof(PinFormat);
        default: return 0;
        }
    }

    std::int32_t propertyId()
    {
        static constexpr std::int32_t kIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 32, 8, 31, 33, -1, kIntMin, kIntMax};
        return in_.ConsumeIntegralInRange<int>(0, 7) != 0 ? in_.PickValueInArray(kIds)
                                                          : in_.ConsumeIntegral<std::int32_t>();
    }

    // ---- expected messages ------------------------------------------------------------------------------

    void expect(M code, std::int32_t value = 0, const void* pointer = nullptr)
    {
        expected_.push_back(Call{code, value, pointer});
    }

    void expectAnnouncement()
    {
        expect(M::SetInputCount, model_.channels);
        for (std::int32_t i = 0; i < model_.channels; ++i) expect(M::SetInputFormat, i, kAnyPointer);
        expect(M::SetOutputCount, model_.outputs());
        for (std::int32_t k = 0; k < model_.outputs(); ++k) expect(M::SetOutputFormat, k, kAnyPointer);
    }

    void modelRepetitionChange(std::int32_t requested)
    {
        if (requested == model_.repetitions) return;
        const std::int32_t limit = kMaxChannels / model_.channels;
        model_.repetitions = std::clamp(requested, 1, limit);
        expect(M::GetDefaultFormat, 0, kAnyPointer);
        expectAnnouncement();
        expect(M::PropertyChanged, kPropertyRepetitions);
    }

    void modelChannelChange(std::int32_t requested)
    {
        if (requested == model_.channels) return;
        const std::int32_t count = std::clamp(requested, 1, kMaxChannels);
        model_.gains.resize(static_cast<std::size_t>(count), ChannelGain{1.0, kScaleLinear, {}});
        model_.freeSet();
        model_.channels = count;
        expect(M::GetDefaultFormat, 0, kAnyPointer);
        model_.buildSet(defaultLength());
        if (model_.current > count - 1) {
            model_.current = count - 1;
            expect(M::PropertyChanged, kPropertyCurrentChannel);
            expect(M::PropertyChanged, kPropertyGainValue);
            expect(M::PropertyChanged, kPropertyGainScale);
        }
        if (model_.repetitions * count > kMaxChannels) modelRepetitionChange(kMaxChannels / count);
        expectAnnouncement();
        expect(M::PropertyChanged, kPropertyChannels);
    }

    void modelPinFormat(const PinFormat* format)
    {
        if (format == nullptr || (format->typeFlags & kAcceptedFormatMask) == 0) return;
        expect(M::BeginPinUpdate);
        for (std::int32_t i = 0; i < model_.channels; ++i) expect(M::SetInputFormat, i, format);
        for (std::int32_t k = 0; k < model_.outputs(); ++k) expect(M::SetOutputFormat, k, format);
        if (model_.hasSet) model_.buildSet(format->sampleCount);
        expect(M::EndPinUpdate);
        expect(M::PropertyChanged, kPropertyPinType);
    }



    // Checks what the host received during the operation (OperationChecks.h), unless the host called back
    // during it: each message was checked as it came, and the sequence is the nested calls' as much as
    // this one's.
    void checkMessages()
    {
        if (reentered_) {
            takeOverState();
            return;
        }
        fuzzing::checkMessages(*effect_, expected_, model_, {appliedFormat_, readingPinType_});
        expected_.clear();
        effect_->host().clear();
    }

    // ---- the state after every operation --------------------------------------------------------------

    void checkState() { fuzzing::checkState(*effect_, model_); }

    // ---- calls back into the effect from inside its messages -----------------------------------------

    // Every message the effect sends comes here, while the effect waits for the answer.
    void onEffectMessage(const hosting::Message& message)
    {
        if (inspecting_) {
            if (message.message() == M::TableBlockA) {
                seenTableValue_ = message.value;
                seenTable_ = message.record;
            }
            return;
        }
        checkInvariantsNow(message);
        if (reentry_ == 0 || reentriesLeft_ <= 0 || depth_ >= kMaxDepth || in_.remaining_bytes() == 0) return;
        if (in_.ConsumeIntegral<std::uint8_t>() >= reentry_) return;
        --reentriesLeft_;
        reentered_ = true;
        const char* outer = currentOperation;
        ++depth_;
        nestedOperation();
        --depth_;
        static const bool tracing = std::getenv("VORLANIX_FUZZ_TRACE") != nullptr;
        if (tracing) {
            std::fprintf(stderr, "  %*s%s, inside %s %d of %s\n", 2 * depth_, "", currentOperation,
                         hostMessageName(message.code), message.value, outer);
        }
        currentOperation = outer;
        checkInvariantsNow(message, false);  // the nested calls may have changed the counts since
    }


    // What must hold whenever the effect sends a message, read through the interface. The table's
    // TableBlockA goes through the callback unrecorded.
    void checkInvariantsNow(const hosting::Message& message, bool justSent = true)
    {
        inspecting_ = true;
        InterfaceView view{};
        view.channels = effect_->getInt(kPropertyChannels);
        view.repetitions = effect_->getInt(kPropertyRepetitions);
        view.current = effect_->getInt(kPropertyCurrentChannel);
        view.coupling = effect_->getInt(kPropertyCoupling);
        (void)effect_->getReal(kPropertyGainValue);  // the current channel's entry, readable
        (void)effect_->getInt(kPropertyGainScale);
        auto& host = effect_->host();
        const bool recording = host.recording;
        host.recording = false;
        seenTable_.clear();
        seenTableValue_ = -1;
        effect_->dataBlockA();
        host.recording = recording;
        inspecting_ = false;
        view.tableValue = seenTableValue_;
        view.tableSize = seenTable_.size();
        checkInvariants(view, message, justSent);
    }

    // One operation that a host may call from inside a message, with arguments from the input. Its messages
    // come back here and may nest further.
    void nestedOperation()
    {
        const std::int32_t a = interestingInt();
        switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            currentOperation = "re-entrant PrepareProcessing";
            ++reconfiguring_;
            effect_->prepareProcessing();
            --reconfiguring_;
            break;
        case 1:
            currentOperation = "re-entrant EndProcessing";
            effect_->endProcessing();
            break;
        case 2:
        case 3: {
            currentOperation = "re-entrant SetProperty";
            const std::int32_t id =
                in_.ConsumeBool() ? (in_.ConsumeBool() ? kPropertyChannels : kPropertyRepetitions) : propertyId();
            Arena value = valueArena(propertySize(id));
            if (value.size == sizeof(std::int32_t)) {
                const std::int32_t integer = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int32_t>(0, 65) : a;
                std::memcpy(value.bytes.get(), &integer, sizeof integer);
            } else if (id == kPropertyPinType) {
                const PinFormat format = formatRecord();
                std::memcpy(value.bytes.get(), &format, sizeof format);
            }
            const std::vector<std::uint8_t> sent(value.bytes.get(), value.bytes.get() + value.size);
            const bool reconfigures = id == kPropertyChannels || id == kPropertyRepetitions || id == kPropertyPinType;
            if (reconfigures) ++reconfiguring_;
            effect_->setProperty(id, value.bytes.get(), in_.ConsumeBool() ? 0 : 1);
            if (reconfigures) --reconfiguring_;
            EXPECT(value.size == 0 || std::memcmp(sent.data(), value.bytes.get(), value.size) == 0);
            break;
        }
        case 4: {
            currentOperation = "re-entrant GetProperty";
            const std::int32_t id = propertyId();
            Arena value = valueArena(propertySize(id));
            EXPECT_EQUAL(effect_->getProperty(id, value.bytes.get()), value.size != 0 ? 1 : 0);
            break;
        }
        case 5: {
            currentOperation = "re-entrant ApplyPinFormat";
            auto format = std::make_unique<PinFormat>(formatRecord());
            const PinFormat copy = *format;
            ++reconfiguring_;
            EXPECT_EQUAL(effect_->applyPinFormat(a, a, format.get()), 0);
            --reconfiguring_;
            EXPECT(std::memcmp(&copy, format.get(), sizeof copy) == 0);
            break;
        }
        case 6: {
            currentOperation = "re-entrant GetPinName";
            Arena text = valueArena(32);
            EXPECT(effect_->getPinName(a, pinDirection(), reinterpret_cast<char*>(text.bytes.get())));
            break;
        }
        case 7:
            currentOperation = "re-entrant DataBlock";
            if (in_.ConsumeBool()) {
                effect_->dataBlockA();
            } else {
                effect_->dataBlockB();
            }
            break;
        case 8:
            currentOperation = "re-entrant notice";
            switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: EXPECT_EQUAL(effect_->notifyHostA(), hostAnswer(M::HostNoticeA)); break;
            case 1: EXPECT_EQUAL(effect_->notifyHostB(), hostAnswer(M::HostNoticeB)); break;
            case 2: EXPECT_EQUAL(effect_->inputCountHook(a, nullptr), hostAnswer(M::HostNoticeA)); break;
            default: EXPECT_EQUAL(effect_->outputCountHook(a, nullptr), hostAnswer(M::HostNoticeB)); break;
            }
            break;
        case 9: {
            currentOperation = "re-entrant GetDefaultPinFormat";
            Arena format = valueArena(sizeof(PinFormat));
            const std::int32_t direction = pinDirection();
            const bool valid = direction == 0 || direction == 1;
            EXPECT_EQUAL(effect_->getDefaultPinFormat(a, direction, reinterpret_cast<PinFormat*>(format.bytes.get())),
                         valid ? direction : -1);
            break;
        }
        case 10: reserved(); break;
        case 11:
            currentOperation = "re-entrant SetSampleRate and SetBlockSize";
            effect_->setSampleRate(a, in_.ConsumeBool() ? 1 : a);
            effect_->setBlockSize(a, in_.ConsumeBool() ? 1 : a);
            break;
        case 12: {
            currentOperation = "re-entrant StepValue";
            double value = interestingReal();
            (void)effect_->stepValue(kPropertyGainValue, 1, 2, &value);
            break;
        }
        case 13:
            currentOperation = "re-entrant RegisterProperties";
            effect_->registerProperties();
            break;
        case 14: getName(); break;
        default:
            if (reconfiguring_ > 0) {
                blockInsideReconfiguration();
            } else {
                currentOperation = "re-entrant GetProperty (Num Channels)";
                (void)effect_->getInt(kPropertyChannels);
            }
            break;
        }
    }

    // A host's breach: a block from inside a reconfiguration, over arrays of any layout. The effect returns
    // 1 and touches nothing, not even the arrays beyond their first entry.
    void blockInsideReconfiguration()
    {
        currentOperation = "re-entrant Process inside a reconfiguration";
        const auto inputs = static_cast<std::size_t>(in_.ConsumeIntegralInRange<int>(1, kMaxChannels));
        const auto outputs = static_cast<std::size_t>(in_.ConsumeIntegralInRange<int>(1, kMaxChannels));
        constexpr std::int32_t kSamples = 16;
        std::vector<std::unique_ptr<double[]>> buffers;
        std::vector<std::unique_ptr<PinFormat>> records;
        auto pins = [&](std::size_t count) {
            auto array = std::make_unique<PinFormat*[]>(count);
            for (std::size_t i = 0; i < count; ++i) {
                buffers.push_back(std::make_unique<double[]>(kSamples));
                for (std::int32_t j = 0; j < kSamples; ++j) buffers.back()[j] = 0.5 + j;
                auto record = std::make_unique<PinFormat>();
                std::memset(record.get(), 0, sizeof *record);
                record->buffer = buffers.back().get();
                record->typeFlags = kTypeNative;
                record->sampleCount = kSamples;
                records.push_back(std::move(record));
                array[i] = records.back().get();
            }
            return array;
        };
        auto inputArray = pins(inputs);
        auto outputArray = pins(outputs);
        EXPECT_EQUAL(effect_->process(inputArray.get(), outputArray.get(), 0), 1);
        for (const auto& buffer : buffers) {
            for (std::int32_t j = 0; j < kSamples; ++j) EXPECT(buffer[j] == 0.5 + j);
        }
    }

    // After an operation during which the host called back: the model takes the state over from the
    // interface, with no further calls back while it does.
    void takeOverState()
    {
        const char* outer = currentOperation;
        currentOperation = "taking the state over after calls back";
        reentered_ = false;
        const int left = reentriesLeft_;
        reentriesLeft_ = 0;
        auto& host = effect_->host();
        model_.channels = effect_->getInt(kPropertyChannels);
        model_.repetitions = effect_->getInt(kPropertyRepetitions);
        model_.coupling = effect_->getInt(kPropertyCoupling);
        model_.bypass = effect_->getInt(kPropertyBypass);
        model_.mute = effect_->getInt(kPropertyMute);
        if (model_.coupling == 1) {  // the current channel reads -1 while coupled
            effect_->setInt(kPropertyCoupling, 0, 1);
            model_.current = effect_->getInt(kPropertyCurrentChannel);
            effect_->setInt(kPropertyCoupling, 1, 1);
        } else {
            model_.current = effect_->getInt(kPropertyCurrentChannel);
        }
        host.clear();
        effect_->dataBlockA();
        EXPECT_EQUAL(host.messages().size(), 1u);
        const auto& table = host.messages()[0].record;
        EXPECT_EQUAL(table.size(), static_cast<std::size_t>(model_.channels) * sizeof(ChannelGain));
        model_.gains.assign(static_cast<std::size_t>(model_.channels), ChannelGain{});
        std::memcpy(model_.gains.data(), table.data(), table.size());
        host.clear();
        probeWorkBuffers();
        expected_.clear();
        host.clear();
        reentriesLeft_ = left;
        currentOperation = outer;
    }

    // Finds the work buffers with a block of silence at unit gain over pins longer than any set: it writes
    // zeros as far as the set reaches, and leaves the set all zeros. Nothing written: no set, or one of no
    // samples, which no block tells apart.
    void probeWorkBuffers()
    {
        const char* outer = currentOperation;
        currentOperation = "finding the work buffers";
        const int left = reentriesLeft_;
        reentriesLeft_ = 0;
        constexpr std::int32_t kProbe = kMaxBlock + 1;
        constexpr double kMark = 12345.0;
        std::vector<double> silence(kProbe, 0.0);
        std::vector<double> written(kProbe, kMark);
        PinFormat in;
        std::memset(&in, 0, sizeof in);
        in.buffer = silence.data();
        in.typeFlags = kTypeNative;
        in.sampleCount = kProbe;
        PinFormat out = in;
        out.buffer = written.data();
        std::vector<PinFormat*> inputs(static_cast<std::size_t>(model_.channels), &in);
        std::vector<PinFormat*> outputs(static_cast<std::size_t>(model_.outputs()), &out);
        effect_->setInt(kPropertyBypass, 1, 1);
        EXPECT_EQUAL(effect_->process(inputs.data(), outputs.data(), 0), 1);
        effect_->setInt(kPropertyBypass, model_.bypass, 1);
        effect_->host().clear();
        std::int32_t length = 0;
        while (length < kProbe && written[static_cast<std::size_t>(length)] != kMark) ++length;
        for (std::int32_t j = 0; j < kProbe; ++j) EXPECT(written[static_cast<std::size_t>(j)] == (j < length ? 0.0 : kMark));
        EXPECT(length <= kMaxBlock);
        if (length > 0) {
            model_.buildSet(length);
        } else {
            model_.noSetOrEmptySet();
        }
        reentriesLeft_ = left;
        currentOperation = outer;
    }

    // ---- operations -------------------------------------------------------------------------------------

    void operate()
    {
        enum Operation : int {
            kReload, kName, kPrepare, kProcess, kEnd, kPinName, kNotifyA, kNotifyB, kInputHook, kOutputHook,
            kSet, kGet, kDefaultPinFormat, kReserved, kTableA, kTableB, kSampleRate, kBlockSize, kApply, kStep,
            kRegister, kHost, kSetMany, kCount
        };
        // Blocks and property writes are what hosts do most, and what reaches the deep states.
        static constexpr int kFrequent[] = {kProcess, kProcess, kProcess, kSet, kSet, kSetMany, kPrepare, kApply};
        reentriesLeft_ = kMaxReentries;
        const int pick = in_.ConsumeIntegralInRange<int>(0, kCount + static_cast<int>(std::size(kFrequent)) - 1);
        const int operation = pick < kCount ? pick : kFrequent[pick - kCount];
        switch (operation) {
        case kReload:
            currentOperation = "UnLoadEffect and LoadEffect";
            loadEffect();
            break;
        case kName: getName(); break;
        case kPrepare:
            currentOperation = "PrepareProcessing";
            model_.freeSet();
            expect(M::GetDefaultFormat, 0, kAnyPointer);
            model_.buildSet(defaultLength());
            ++reconfiguring_;
            effect_->prepareProcessing();
            --reconfiguring_;
            break;
        case kProcess: process(); break;
        case kEnd:
            currentOperation = "EndProcessing";
            model_.freeSet();
            effect_->endProcessing();
            break;
        case kPinName: getPinName(); break;
        case kNotifyA:
        case kNotifyB: {
            currentOperation = "NotifyHost";
            const M code = operation == kNotifyA ? M::HostNoticeA : M::HostNoticeB;
            expect(code);
            const std::int32_t result = operation == kNotifyA ? effect_->notifyHostA() : effect_->notifyHostB();
            EXPECT_EQUAL(result, hostAnswer(code));
            break;
        }
        case kInputHook:
        case kOutputHook: {
            currentOperation = "count hook";
            // The effect ignores both arguments; an address it must not touch.
            void* bogus = reinterpret_cast<void*>(static_cast<std::uintptr_t>(in_.ConsumeIntegralInRange<int>(0, 64)));
            const std::int32_t value = interestingInt();
            const M code = operation == kInputHook ? M::HostNoticeA : M::HostNoticeB;
            expect(code);
            const std::int32_t result = operation == kInputHook ? effect_->inputCountHook(value, bogus)
                                                                : effect_->outputCountHook(value, bogus);
            EXPECT_EQUAL(result, hostAnswer(code));
            break;
        }
        case kSet: setProperty(); break;
        case kSetMany: {
            // Reconfiguration bursts reach the deep states (64 channels, many repetitions) faster.
            const int count = in_.ConsumeIntegralInRange<int>(1, 4);
            for (int i = 0; i < count && in_.remaining_bytes() > 0; ++i) setCount();
            break;
        }
        case kGet: getProperty(); break;
        case kDefaultPinFormat: getDefaultPinFormat(); break;
        case kReserved: reserved(); break;
        case kTableA:
            currentOperation = "DataBlockA";
            expect(M::TableBlockA, model_.channels * 16, kAnyPointer);
            effect_->dataBlockA();
            break;
        case kTableB:
            currentOperation = "DataBlockB";
            expect(M::TableBlockB, model_.channels * 16, kAnyPointer);
            effect_->dataBlockB();
            break;
        case kSampleRate:
            currentOperation = "SetSampleRate";
            effect_->setSampleRate(interestingInt(), interestingInt());
            break;
        case kBlockSize: {
            currentOperation = "SetBlockSize";
            const std::int32_t size = interestingInt();
            const std::int32_t flag = in_.ConsumeBool() ? 1 : interestingInt();
            if (flag == 1) expect(M::PropertyChanged, kPropertyPinType);
            effect_->setBlockSize(size, flag);
            break;
        }
        case kApply: applyPinFormat(); break;
        case kStep: stepValue(); break;
        case kRegister: {
            currentOperation = "RegisterProperties";
            static constexpr std::int32_t kOrder[] = {2, 3, 5, 6, 7, 4, 32, 0, 1};
            for (std::int32_t id : kOrder) expect(M::RegisterProperty, id == kPropertyPinType ? 0 : 1, kAnyPointer);
            effect_->registerProperties();
            const auto& messages = effect_->host().messages();
            for (std::size_t i = 0; !reentered_ && i < messages.size() && i < std::size(kOrder); ++i) {
                PropertyDescriptor descriptor;
                EXPECT(messages[i].record.size() == sizeof descriptor);
                std::memcpy(&descriptor, messages[i].record.data(), sizeof descriptor);
                EXPECT_EQUAL(descriptor.propertyId, kOrder[i]);
            }
            break;
        }
        case kHost:
            currentOperation = "host reconfiguration";
            configureHost();
            break;
        default: break;
        }
        checkMessages();
    }

    void getName()
    {
        currentOperation = "GetName";
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            effect_->getName(nullptr);
            return;
        }
        Arena text = valueArena(12);
        effect_->getName(reinterpret_cast<char*>(text.bytes.get()));
        EXPECT(std::memcmp(text.bytes.get(), "Vorlanix\0\0\0\0", 12) == 0);
    }

    // The module's defaults export: the name, 75, and three fields of the record (which may be absent);
    // it needs no effect and touches nothing else.
    void moduleDefaults()
    {
        currentOperation = "ZQRAVKDefProps";
        Arena name = valueArena(12);
        auto value = std::make_unique<std::int32_t>(interestingInt());
        const bool withRecord = in_.ConsumeIntegralInRange<int>(0, 3) != 0;
        const std::size_t recordSize = in_.ConsumeIntegralInRange<std::size_t>(20, 64);
        Arena record = valueArena(withRecord ? recordSize : 0);
        std::vector<std::uint8_t> expected(record.bytes.get(), record.bytes.get() + record.size);
        loadedModule->defaults(reinterpret_cast<char*>(name.bytes.get()), value.get(),
                               withRecord ? record.bytes.get() : nullptr);
        EXPECT(std::memcmp(name.bytes.get(), "Vorlanix\0\0\0\0", 12) == 0);
        EXPECT_EQUAL(*value, 75);
        if (withRecord) {
            const std::int32_t two = 2;
            const std::int32_t one = 1;
            std::memcpy(expected.data() + 0, &two, sizeof two);
            std::memcpy(expected.data() + 4, &two, sizeof two);
            std::memcpy(expected.data() + 16, &one, sizeof one);
            EXPECT(std::memcmp(record.bytes.get(), expected.data(), record.size) == 0);
        }
    }

    void getPinName()
    {
        currentOperation = "GetPinName";
        const std::int32_t index = interestingInt();
        const std::int32_t direction = pinDirection();
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            EXPECT(effect_->getPinName(index, direction, nullptr));
            return;
        }
        Arena text = valueArena(32);  // the most the effect may write
        const std::vector<std::uint8_t> before(text.bytes.get(), text.bytes.get() + 32);
        EXPECT(effect_->getPinName(index, direction, reinterpret_cast<char*>(text.bytes.get())));
        char wanted[32];
        if (direction == 0) {
            std::snprintf(wanted, sizeof wanted, "Input[%d]", index);
        } else if (direction == 1) {
            if (index < model_.channels) {
                std::snprintf(wanted, sizeof wanted, "Gain[%d]", index);
            } else {
                std::snprintf(wanted, sizeof wanted, "Gain[%d] (%d)", index % model_.channels, index / model_.channels);
            }
        } else {
            EXPECT(std::memcmp(text.bytes.get(), before.data(), 32) == 0);  // nothing written
            return;
        }
        EXPECT(std::memcmp(text.bytes.get(), wanted, std::strlen(wanted) + 1) == 0);
    }

    void getDefaultPinFormat()
    {
        currentOperation = "GetDefaultPinFormat";
        const std::int32_t direction = pinDirection();
        const std::int32_t ignored = interestingInt();
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            EXPECT_EQUAL(effect_->getDefaultPinFormat(ignored, direction, nullptr), -1);
            return;
        }
        Arena format = valueArena(sizeof(PinFormat));
        PinFormat before;
        std::memcpy(&before, format.bytes.get(), sizeof before);
        const bool valid = direction == 0 || direction == 1;
        const std::int32_t count = effect_->host().querySampleCount;
        if (valid) expect(M::QuerySampleCount, 0, reinterpret_cast<const void*>(std::uintptr_t{1}));
        const std::int32_t result =
            effect_->getDefaultPinFormat(ignored, direction, reinterpret_cast<PinFormat*>(format.bytes.get()));
        EXPECT_EQUAL(result, valid ? direction : -1);
        PinFormat after;
        std::memcpy(&after, format.bytes.get(), sizeof after);
        if (valid) {
            before.typeFlags = kTypeNative;
            before.auxFlag = 0;
            before.sampleCount = count;
            before.auxCount = count;
        }
        EXPECT(std::memcmp(&before, &after, sizeof before) == 0);
    }

    // The reserved slots, and the module's defaults export, which needs no effect.
    void reserved()
    {
        currentOperation = "reserved slots";
        const std::int32_t a = interestingInt();
        const std::int32_t b = interestingInt();
        switch (in_.ConsumeIntegralInRange<int>(0, 6)) {
        case 6: moduleDefaults(); break;
        case 0: EXPECT_EQUAL(effect_->call<std::int32_t>(kSlotReserved13), 0); break;
        case 1: EXPECT_EQUAL(effect_->call<std::int32_t>(kSlotReserved14, a), 0); break;
        case 2: EXPECT_EQUAL(effect_->call<std::int32_t>(kSlotReserved15, a, b, a, b, a, b, a), 1); break;
        case 3: EXPECT_EQUAL(effect_->call<std::int32_t>(kSlotReserved16, a, b), 1); break;
        case 4: effect_->call<void>(kSlotReserved21, a, b, a); break;
        default:
            EXPECT_EQUAL(effect_->call<std::int32_t>(kSlotReserved23, a, b, a, b, a, b, a, b, a, b, a), 0);
            break;
        }
    }

    PinFormat formatRecord()
    {
        PinFormat format;
        for (std::size_t i = 0; i < sizeof format; ++i) {
            reinterpret_cast<std::uint8_t*>(&format)[i] = in_.ConsumeIntegral<std::uint8_t>();
        }
        format.buffer = nullptr;
        format.typeFlags = typeFlags();
        format.sampleCount = formatLength();
        return format;
    }

    void applyPinFormat()
    {
        currentOperation = "ApplyPinFormat";
        const std::int32_t a = interestingInt();
        const std::int32_t b = interestingInt();
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            EXPECT_EQUAL(effect_->applyPinFormat(a, b, nullptr), 0);
            return;
        }
        auto format = std::make_unique<PinFormat>(formatRecord());
        const PinFormat copy = *format;
        appliedFormat_ = format.get();
        modelPinFormat(format.get());
        ++reconfiguring_;
        EXPECT_EQUAL(effect_->applyPinFormat(a, b, format.get()), 0);
        --reconfiguring_;
        EXPECT(std::memcmp(&copy, format.get(), sizeof copy) == 0);  // the caller's record is not written
        checkMessages();
        appliedFormat_ = nullptr;
    }

    // A count change through SetProperty: channels or repetitions, with any count.
    void setCount()
    {
        currentOperation = "SetProperty (counts)";
        const std::int32_t id = in_.ConsumeBool() ? kPropertyChannels : kPropertyRepetitions;
        std::int32_t requested = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int32_t>(0, 65) : interestingInt();
        const std::int32_t quiet = in_.ConsumeBool() ? 0 : 1;
        if (id == kPropertyChannels) {
            modelChannelChange(requested);
        } else {
            modelRepetitionChange(requested);
        }
        if (quiet == 0) expect(M::ReportPropertyValue, id, &requested);
        ++reconfiguring_;
        effect_->setProperty(id, &requested, quiet);
        --reconfiguring_;
        checkMessages();
    }

    void setProperty()
    {
        currentOperation = "SetProperty";
        const std::int32_t id = propertyId();
        const std::int32_t quiet = in_.ConsumeBool() ? 0 : (in_.ConsumeBool() ? 1 : interestingInt());
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            effect_->setProperty(id, nullptr, quiet);  // nothing read, nothing sent
            return;
        }
        Arena value = valueArena(propertySize(id));
        std::int32_t integer = 0;
        if (value.size == sizeof(std::int32_t)) {
            integer = interestingInt();
            std::memcpy(value.bytes.get(), &integer, sizeof integer);
        } else if (id == kPropertyGainValue) {
            const double real = interestingReal();
            std::memcpy(value.bytes.get(), &real, sizeof real);
        } else if (id == kPropertyPinType) {
            const PinFormat format = formatRecord();
            std::memcpy(value.bytes.get(), &format, sizeof format);
        }
        const std::vector<std::uint8_t> sent(value.bytes.get(), value.bytes.get() + value.size);

        bool echoed = true;
        ChannelGain& entry = model_.gains[static_cast<std::size_t>(model_.current)];
        switch (id) {
        case kPropertyBypass:
            model_.bypass = integer;
            expect(M::PropertyChanged, kPropertyBypass);
            break;
        case kPropertyPinType:
            appliedFormat_ = value.bytes.get();
            modelPinFormat(reinterpret_cast<const PinFormat*>(value.bytes.get()));
            echoed = false;
            break;
        case kPropertyGainValue: {
            double requested;
            std::memcpy(&requested, value.bytes.get(), sizeof requested);
            if (!(requested == entry.value)) {
                entry.value = requested;
                expect(M::PropertyChanged, kPropertyGainValue);
            }
            break;
        }
        case kPropertyGainScale:
            if (integer != entry.scale) {
                entry.scale = integer;
                expect(M::PropertyChanged, kPropertyGainScale);
            }
            break;
        case kPropertyChannels: modelChannelChange(integer); break;
        case kPropertyCurrentChannel:
            if (integer != model_.current) {
                model_.current = std::clamp(integer, 0, model_.channels - 1);
                expect(M::PropertyChanged, kPropertyCurrentChannel);
                expect(M::PropertyChanged, kPropertyGainValue);
                expect(M::PropertyChanged, kPropertyGainScale);
            }
            break;
        case kPropertyCoupling:
            model_.coupling = integer;
            expect(M::PropertyChanged, kPropertyCoupling);
            expect(M::PropertyChanged, kPropertyCurrentChannel);
            expect(M::UpdatePropertyState, 2, kAnyPointer);
            break;
        case kPropertyRepetitions: modelRepetitionChange(integer); break;
        case kPropertyMute:
            model_.mute = integer;
            expect(M::PropertyChanged, kPropertyMute);
            echoed = false;
            break;
        default: echoed = false; break;
        }
        if (echoed && quiet == 0) expect(M::ReportPropertyValue, id, value.bytes.get());
        const bool reconfigures = id == kPropertyChannels || id == kPropertyRepetitions || id == kPropertyPinType;
        if (reconfigures) ++reconfiguring_;
        effect_->setProperty(id, value.bytes.get(), quiet);
        if (reconfigures) --reconfiguring_;
        // The effect never writes through the address it was given.
        EXPECT(value.size == 0 || std::memcmp(sent.data(), value.bytes.get(), value.size) == 0);
        checkMessages();
        appliedFormat_ = nullptr;
    }

    void getProperty()
    {
        currentOperation = "GetProperty";
        const std::int32_t id = propertyId();
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            EXPECT_EQUAL(effect_->getProperty(id, nullptr), 0);
            return;
        }
        Arena value = valueArena(propertySize(id));
        const bool known = value.size != 0;
        if (id == kPropertyPinType) {
            expect(M::GetDefaultFormat, 0, kAnyPointer);
            readingPinType_ = true;
        }
        EXPECT_EQUAL(effect_->getProperty(id, value.bytes.get()), known ? 1 : 0);
        if (id == kPropertyPinType && effect_->host().fillDefaultFormat) {
            EXPECT(std::memcmp(value.bytes.get(), &effect_->host().defaultFormat, sizeof(PinFormat)) == 0);
        }
        checkMessages();
        readingPinType_ = false;
    }

    void stepValue()
    {
        currentOperation = "StepValue";
        const std::int32_t id = in_.ConsumeBool() ? kPropertyGainValue : propertyId();
        const std::int32_t selectorA = in_.ConsumeBool() ? 1 : interestingInt();
        const std::int32_t selectorB = in_.ConsumeBool() ? 2 : interestingInt();
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            EXPECT_EQUAL(effect_->stepValue(id, selectorA, selectorB, nullptr), 0);
            return;
        }
        auto value = std::make_unique<double>(interestingReal());
        const double direction = *value;
        const ChannelGain& entry = model_.gains[static_cast<std::size_t>(model_.current)];
        const bool steps =
            id == kPropertyGainValue && selectorA == 1 && selectorB == 2 && entry.scale == kScaleDecibels;
        double wanted = direction;
        if (steps) {
            if (direction > 0.0) wanted = entry.value + 1.0;
            if (direction < 0.0) wanted = entry.value - 1.0;
            if (std::fabs(wanted) < 1e-6) wanted = 0.0;
        }
        EXPECT_EQUAL(effect_->stepValue(id, selectorA, selectorB, value.get()), steps ? 1 : 0);
        EXPECT(std::memcmp(value.get(), &wanted, sizeof wanted) == 0);
    }

    // ---- Process ----------------------------------------------------------------------------------------

    struct Pin {
        int arena = -1;  // -1: null buffer
        std::int32_t flags = 0;
        std::int32_t count = 0;
    };

    // A count for a pin over `length` prepared samples: mostly within it, sometimes beyond it or negative.
    std::int32_t pinCount()
    {
        const std::int32_t length = model_.hasSet ? model_.length : 16;
        switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in_.ConsumeIntegralInRange<std::int32_t>(-3, -1);
        case 1: return length + in_.ConsumeIntegralInRange<std::int32_t>(1, 40);
        case 2: return 0;
        default: return in_.ConsumeIntegralInRange<std::int32_t>(0, std::max(length, 0));
        }
    }

    int newArena(std::vector<Arena>& arenas, std::int32_t count, std::size_t width)
    {
        Arena arena;
        arena.size = static_cast<std::size_t>(std::max(count, 0)) * width;
        arena.bytes.reset(new std::uint8_t[arena.size]);
        const std::vector<std::uint8_t> seed = in_.ConsumeBytes<std::uint8_t>(std::min<std::size_t>(arena.size, 64));
        for (std::size_t i = 0; i < arena.size; ++i) {
            arena.bytes[i] = seed.empty() ? static_cast<std::uint8_t>(i * 37 + 11)
                                          : static_cast<std::uint8_t>(seed[i % seed.size()] + i / seed.size());
        }
        arenas.push_back(std::move(arena));
        return static_cast<int>(arenas.size()) - 1;
    }

    // A pin over a fresh buffer of exactly count x width bytes, over no buffer, or over a buffer already
    // handed out (aliasing), with a count that fits that buffer.
    Pin makePin(std::vector<Arena>& arenas, std::int32_t flags, std::size_t width)
    {
        Pin pin;
        pin.flags = flags;
        const int choice = in_.ConsumeIntegralInRange<int>(0, 9);
        if (choice == 0) {  // no buffer: any count at all
            pin.count = in_.ConsumeBool() ? pinCount() : interestingInt();
            return pin;
        }
        if (choice <= 3 && !arenas.empty() && width > 0) {
            pin.arena = in_.ConsumeIntegralInRange<int>(0, static_cast<int>(arenas.size()) - 1);
            const auto fits = static_cast<std::int32_t>(arenas[static_cast<std::size_t>(pin.arena)].size / width);
            pin.count = in_.ConsumeBool() ? fits : in_.ConsumeIntegralInRange<std::int32_t>(0, fits);
            return pin;
        }
        pin.count = pinCount();
        if (width == 0 && in_.ConsumeBool()) pin.count = interestingInt();  // never read nor written
        pin.arena = newArena(arenas, width == 0 ? 0 : pin.count, width);
        return pin;
    }

    static std::uint8_t* address(std::vector<Arena>& arenas, const Pin& pin)
    {
        return pin.arena < 0 ? nullptr : arenas[static_cast<std::size_t>(pin.arena)].bytes.get();
    }

    // Replaces every NaN that any 8- or 4-byte real reading of the buffer would see, so that a product
    // of two NaNs (whose payload depends on operand order) never arises.
    static void removeNaNs(Arena& arena)
    {
        for (std::size_t at = 0; at + 8 <= arena.size; at += 4) {
            double real;
            std::memcpy(&real, arena.bytes.get() + at, sizeof real);
            if (std::isnan(real)) arena.bytes[at + 7] &= 0xbf;
        }
        for (std::size_t at = 0; at + 4 <= arena.size; at += 4) {
            float real;
            std::memcpy(&real, arena.bytes.get() + at, sizeof real);
            if (std::isnan(real)) arena.bytes[at + 3] &= 0xbf;
        }
    }

    void process()
    {
        if (!model_.setKnown) probeWorkBuffers();
        currentOperation = "Process";
        const std::int32_t channels = model_.channels;
        const std::int32_t outputs = model_.outputs();
        std::vector<Arena> arenas;
        std::vector<Pin> inputPins(static_cast<std::size_t>(channels));
        std::vector<Pin> outputPins(static_cast<std::size_t>(outputs));
        const std::int32_t shared = in_.ConsumeBool() ? typeFlags() : 0;  // one encoding for all, often
        for (auto& pin : inputPins) {
            const std::int32_t flags = shared != 0 && in_.ConsumeIntegralInRange<int>(0, 7) != 0 ? shared : typeFlags();
            pin = makePin(arenas, flags, sampleWidth(flags));
        }
        for (std::int32_t k = 0; k < outputs; ++k) {
            const std::int32_t flags = inputPins[static_cast<std::size_t>(k % channels)].flags;
            outputPins[static_cast<std::size_t>(k)] = makePin(arenas, flags, sampleWidth(flags));
        }
        bool anyNaNGain = false;
        for (std::int32_t c = 0; c < channels; ++c) anyNaNGain = anyNaNGain || std::isnan(model_.gain(c));
        if (anyNaNGain) {
            for (auto& arena : arenas) removeNaNs(arena);
        }

        // The records, each on the heap at its exact size; output records carry any flags of their own.
        std::vector<std::unique_ptr<PinFormat>> records;
        auto record = [&](const Pin& pin, std::int32_t flags) {
            auto format = std::make_unique<PinFormat>();
            std::memset(format.get(), 0, sizeof *format);
            format->buffer = address(arenas, pin);
            format->typeFlags = flags;
            format->sampleCount = pin.count;
            format->auxCount = pin.count;
            records.push_back(std::move(format));
            return records.back().get();
        };
        std::vector<PinFormat*> inputArray;
        std::vector<PinFormat*> outputArray;
        for (const auto& pin : inputPins) inputArray.push_back(record(pin, pin.flags));
        for (const auto& pin : outputPins) {
            outputArray.push_back(record(pin, in_.ConsumeBool() ? pin.flags : typeFlags()));
        }

        // Breaches of the host's side: missing arrays or records.
        bool complete = true;
        PinFormat** inputsArgument = inputArray.data();
        PinFormat** outputsArgument = outputArray.data();
        switch (in_.ConsumeIntegralInRange<int>(0, 23)) {
        case 0: inputsArgument = nullptr; complete = false; break;
        case 1: outputsArgument = nullptr; complete = false; break;
        case 2:
            inputArray[in_.ConsumeIntegralInRange<std::size_t>(0, inputArray.size() - 1)] = nullptr;
            complete = false;
            break;
        case 3:
            outputArray[in_.ConsumeIntegralInRange<std::size_t>(0, outputArray.size() - 1)] = nullptr;
            complete = false;
            break;
        default: break;
        }

        // The expected memory after the block.
        std::vector<std::vector<std::uint8_t>> expected;
        for (const auto& arena : arenas) expected.emplace_back(arena.bytes.get(), arena.bytes.get() + arena.size);
        if (complete && model_.hasSet) referenceProcess(expected, inputPins, outputPins);

        static const bool tracing = std::getenv("VORLANIX_FUZZ_TRACE") != nullptr;
        if (tracing) describeBlock(inputPins, outputPins, arenas, inputsArgument, outputsArgument);
        const std::int32_t result = effect_->process(inputsArgument, outputsArgument, interestingInt());
        EXPECT_EQUAL(result, 1);
        for (std::size_t a = 0; a < arenas.size(); ++a) {
            if (arenas[a].size != 0 && std::memcmp(arenas[a].bytes.get(), expected[a].data(), arenas[a].size) != 0) {
                std::size_t at = 0;
                while (arenas[a].bytes[at] == expected[a][at]) ++at;
                describeBlock(inputPins, outputPins, arenas, inputsArgument, outputsArgument);
                breach(__LINE__,
                       "buffer %zu of %zu (%zu bytes) differs from byte %zu on: %02x, expected %02x "
                       "(channels %d, repetitions %d, N %d, set %d, bypass %d, coupling %d, mute %d)",
                       a, arenas.size(), arenas[a].size, at, arenas[a].bytes[at], expected[a][at], model_.channels,
                       model_.repetitions, model_.length, model_.hasSet ? 1 : 0, model_.bypass, model_.coupling,
                       model_.mute);
            }
        }
    }

    void describeBlock(const std::vector<Pin>& inputs, const std::vector<Pin>& outputs,
                       const std::vector<Arena>& arenas, PinFormat** inputArray, PinFormat** outputArray) const
    {
        std::fprintf(stderr, "block: inputs %s, outputs %s\n", inputArray ? "given" : "null",
                     outputArray ? "given" : "null");
        for (std::size_t c = 0; c < inputs.size(); ++c) {
            std::fprintf(stderr, "  input %zu: flags %d, count %d, buffer %d%s\n", c, inputs[c].flags,
                         inputs[c].count, inputs[c].arena, inputArray && !inputArray[c] ? " (null record)" : "");
        }
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            std::fprintf(stderr, "  output %zu: count %d, buffer %d%s\n", k, outputs[k].count, outputs[k].arena,
                         outputArray && !outputArray[k] ? " (null record)" : "");
        }
        for (std::size_t a = 0; a < arenas.size(); ++a) {
            std::fprintf(stderr, "  buffer %zu: %zu bytes\n", a, arenas[a].size);
        }
        for (std::size_t c = 0; c < static_cast<std::size_t>(model_.channels); ++c) {
            std::fprintf(stderr, "  gain %zu: %.17g\n", c, model_.gain(static_cast<std::int32_t>(c)));
        }
    }

    // The block as the effect documents it, on copies of the buffers, by the plain reference loop that the
    // benchmarks and the equivalence test also hold the kernel to; the model's work buffers go through it.
    void referenceProcess(std::vector<std::vector<std::uint8_t>>& memory, const std::vector<Pin>& inputs,
                          const std::vector<Pin>& outputs)
    {
        reference::GainEffectState state;
        state.channelCount = model_.channels;
        state.repetitions = model_.repetitions;
        state.bypass = model_.bypass;
        state.coupling = model_.coupling;
        state.currentChannel = model_.current;
        state.mute = model_.mute;
        state.gains = model_.gains;
        state.workLength = model_.length;
        state.work = std::move(model_.work);

        // An empty copy still stands for a buffer (of no samples), never for a missing one.
        std::uint8_t noSamples = 0;
        auto record = [&](const Pin& pin) {
            void* samples = nullptr;
            if (pin.arena >= 0) {
                auto& bytes = memory[static_cast<std::size_t>(pin.arena)];
                samples = bytes.empty() ? &noSamples : bytes.data();
            }
            PinFormat format{};
            format.buffer = samples;
            format.typeFlags = pin.flags;
            format.sampleCount = pin.count;
            return format;
        };
        std::vector<PinFormat> inputRecords;
        std::vector<PinFormat> outputRecords;
        for (const Pin& pin : inputs) inputRecords.push_back(record(pin));
        for (const Pin& pin : outputs) outputRecords.push_back(record(pin));
        std::vector<PinFormat*> inputList;
        std::vector<PinFormat*> outputList;
        for (PinFormat& format : inputRecords) inputList.push_back(&format);
        for (PinFormat& format : outputRecords) outputList.push_back(&format);
        reference::process(state, inputList.data(), outputList.data());

        model_.work = std::move(state.work);
    }

    FuzzedDataProvider& in_;
    std::unique_ptr<EffectInstance> effect_;
    Model model_;
    std::vector<Call> expected_;
    const void* appliedFormat_ = nullptr;  // the caller's record of a pin-format change in progress
    bool readingPinType_ = false;

    // Calls back from inside messages.
    static constexpr int kMaxDepth = 3;       // nested calls in progress at most
    static constexpr int kMaxReentries = 12;  // per operation of the sequence, nested ones included
    std::uint8_t reentry_ = 0;                // chance of a call back at a message, out of 256
    int reentriesLeft_ = 0;
    int depth_ = 0;
    int reconfiguring_ = 0;                   // reconfigurations in progress, as the harness started them
    bool reentered_ = false;                  // the host called back during the present operation
    bool inspecting_ = false;                 // the invariant check's own calls are running
    std::int32_t seenTableValue_ = -1;
    std::vector<std::uint8_t> seenTable_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // VORLANIX_FUZZ_MODULE overrides the built module's path.
    const char* overridden = std::getenv("VORLANIX_FUZZ_MODULE");
    static const Module module(overridden != nullptr ? overridden : VORLANIX_MODULE_PATH);
    loadedModule = &module;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    Harness harness(input);
    harness.run();
    return 0;
}
