// Level 10: the full product of host block lengths (1 to 16384), single-encoding pins of every encoding,
// every layout the module announces through a registered integer property, and sample counts 0, 1, N-1
// and N (level 5: every layout at two block lengths): Process stays inside every buffer and writes every output sample within the count, the same
// whatever the output held before (outputs filled with 0x00 and with 0xFF must come out alike).
#include <algorithm>
#include <cstring>
#include <utility>

#include "validate/Check.h"
#include "validate/checks/Prepared.h"

namespace vorlanix::validate {

namespace {

constexpr std::int32_t kBlockLengths[] = {1, 2, 17, 512, 4096, 16384};
constexpr std::int32_t kEncodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64};

// An integer value with zeroed room after it: a module whose registration understates what it reads is
// registration.records' finding, not a fault here.
class Value {
public:
    explicit Value(std::int32_t value) { std::memcpy(bytes_, &value, sizeof value); }
    void* address() { return bytes_; }

private:
    std::uint8_t bytes_[128] = {};
};

bool announcesCounts(const std::vector<ReceivedMessage>& messages, std::size_t from)
{
    for (std::size_t i = from; i < messages.size(); ++i) {
        const auto code = static_cast<HostMessage>(messages[i].code);
        if (code == HostMessage::SetInputCount || code == HostMessage::SetOutputCount) return true;
    }
    return false;
}

// The property that sets the layout (an integer with a range whose setting announces pin counts), and
// the values to take of it: its ends and two between.
struct LayoutProperty {
    RegisteredProperty property;
    std::vector<std::int32_t> values;
};

std::vector<LayoutProperty> findLayoutProperties(Session& session)
{
    std::vector<LayoutProperty> found;
    Prepared probe = prepareInstance(session, 512, false);
    if (!probe) return found;
    for (const RegisteredProperty& property : probe.properties) {
        if (property.valueSize != 4 || !property.hasRange || property.maximum - property.minimum > 4096 ||
            property.maximum <= property.minimum) {
            continue;
        }
        const auto low = static_cast<std::int32_t>(property.minimum);
        const auto high = static_cast<std::int32_t>(property.maximum);
        const std::size_t first = probe.instance->messages.size();
        for (const std::int32_t value : {high, low}) {
            Value copy(value);
            probe.instance->call<void>("SetProperty(" + property.label() + ", " + std::to_string(value) + ")",
                                       kSlotSetProperty, property.id, copy.address(), std::int32_t{0});
        }
        if (!announcesCounts(probe.instance->messages, first)) continue;
        std::vector<std::int32_t> values = {low, low + 1, low + (high - low) / 2, high};
        values.erase(std::unique(values.begin(), values.end()), values.end());
        session.infer("layouts: " + property.label() + " announces pin counts; taken at " + std::to_string(values.size()) +
                      " values from " + std::to_string(low) + " to " + std::to_string(high));
        found.push_back({property, values});
    }
    return found;
}

// The first output sample, of the first `samples`, that differs between two runs.
bool sameOutputs(const PinSet& a, const PinSet& b, std::int32_t samples, std::string& where)
{
    const std::size_t width = sampleWidth(a.shape().typeFlags);
    for (int pin = 0; pin < a.shape().outputs; ++pin) {
        if (std::memcmp(a.outputBytes(pin), b.outputBytes(pin), width * static_cast<std::size_t>(samples)) == 0) continue;
        for (std::int32_t i = 0; i < samples; ++i) {
            if (std::memcmp(a.outputBytes(pin) + width * static_cast<std::size_t>(i),
                            b.outputBytes(pin) + width * static_cast<std::size_t>(i), width) != 0) {
                where = "output pin " + std::to_string(pin) + ", sample " + std::to_string(i);
                return false;
            }
        }
    }
    return true;
}

// Every layout at each of `blocks`, every encoding and sample counts 0, 1, N-1 and N.
void layoutMatrix(Session& session, const std::vector<std::int32_t>& blocks)
{
    // Each layout property at each of its values, the others left as they are; or the one layout there is.
    const std::vector<LayoutProperty> properties = findLayoutProperties(session);
    std::vector<std::pair<const LayoutProperty*, std::int32_t>> layouts;
    for (const LayoutProperty& property : properties) {
        for (const std::int32_t value : property.values) layouts.emplace_back(&property, value);
    }
    if (layouts.empty()) layouts.emplace_back(nullptr, 0);
    for (const auto& [layout, value] : layouts) {
        for (const std::int32_t block : blocks) {
            // Two instances set alike, fed alike in step: one writes onto outputs of 0x00, one onto 0xFF.
            Prepared pair[2] = {prepareInstance(session, block, false), prepareInstance(session, block, false)};
            if (!pair[0] || !pair[1]) return;
            std::string setting;
            for (Prepared& prepared : pair) {
                if (layout != nullptr) {
                    Value copy(value);
                    setting = layout->property.label() + " " + std::to_string(value) + ", ";
                    prepared.instance->call<void>("SetProperty(" + layout->property.label() + ", " +
                                                      std::to_string(value) + ")",
                                                  kSlotSetProperty, layout->property.id, copy.address(),
                                                  std::int32_t{1});
                }
                prepared.instance->call<void>("PrepareProcessing at block length " + std::to_string(block),
                                              kSlotPrepareProcessing);
                prepared.layout = session.layout(*prepared.instance);
            }
            const Prepared& prepared = pair[0];
            for (const std::int32_t encoding : kEncodings) {
                // One pair of pin sets per encoding; the sample counts are set in their records.
                PinSet zeros(prepared.shape(block, encoding)), ones(prepared.shape(block, encoding));
                zeros.fillInputs(session.options().seed);
                for (int pin = 0; pin < zeros.shape().inputs; ++pin) {
                    std::memcpy(ones.inputBytes(pin), zeros.inputBytes(pin), zeros.bufferBytes());
                }
                for (const std::int32_t samples : {std::int32_t{0}, std::int32_t{1}, block - 1, block}) {
                    if (samples < 0 || (samples == block - 1 && block == 1)) continue;
                    for (PinSet* pins : {&zeros, &ones}) {
                        for (int pin = 0; pin < pins->shape().inputs; ++pin) pins->inputs()[pin]->sampleCount = samples;
                        for (int pin = 0; pin < pins->shape().outputs; ++pin) pins->outputs()[pin]->sampleCount = samples;
                    }
                    zeros.fillOutputs(0x00);
                    ones.fillOutputs(0xFF);
                    const std::string what = setting + "block length " + std::to_string(block) + ", " +
                                             std::to_string(zeros.shape().inputs) + " inputs, " +
                                             std::to_string(zeros.shape().outputs) + " outputs of " +
                                             std::to_string(samples) + " " + encodingName(encoding) + " samples";
                    zeros.process(*pair[0].instance, what + ", outputs 0x00");
                    ones.process(*pair[1].instance, what + ", outputs 0xFF");
                    std::string where;
                    if (!sameOutputs(zeros, ones, samples, where)) {
                        return session.fail("Process(" + what + ") left " + where +
                                            " as the output held it before (0x00 and 0xFF came out apart)");
                    }
                }
            }
        }
    }
}

void fullProduct(Session& session) { layoutMatrix(session, {std::begin(kBlockLengths), std::end(kBlockLengths)}); }

// Level 5 takes every layout at two block lengths.
void layouts(Session& session) { layoutMatrix(session, {64, 512}); }

}  // namespace

void addMatrixChecks(std::vector<Check>& checks)
{
    checks.push_back({"process.layouts", "",
                      "every layout the module announces through a registered integer property, at blocks of 64 "
                      "and 512 samples, every encoding and sample count 0, 1, N-1, N: Process stays inside every "
                      "buffer and writes every output sample",
                      5, Severity::Error, layouts});
    checks.push_back({"matrix.full-product", "",
                      "every host block length, encoding, announced layout and sample count 0, 1, N-1, N: Process "
                      "stays inside every buffer and writes every output sample",
                      10, Severity::Error, fullProduct});
}

}  // namespace vorlanix::validate
