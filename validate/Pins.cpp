#include "validate/Pins.h"

#include <cstring>
#include <random>

namespace vorlanix::validate {

std::int32_t encodingBit(std::int32_t typeFlags)
{
    if ((typeFlags & kTypeNative) != 0) return kTypeNative;
    for (const std::int32_t bit : {kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64}) {
        if ((typeFlags & bit) != 0) return bit;
    }
    return 0;
}

std::size_t sampleWidth(std::int32_t typeFlags)
{
    switch (encodingBit(typeFlags)) {
    case kTypeNative: return 8;
    case kTypeInt32: return 4;
    case kTypeInt16: return 2;
    case kTypeInt8: return 1;
    case kTypeFloat32: return 4;
    case kTypeFloat64: return 8;
    default: return 0;
    }
}

const char* encodingName(std::int32_t typeFlags)
{
    switch (encodingBit(typeFlags)) {
    case kTypeNative: return "native";
    case kTypeInt32: return "int32";
    case kTypeInt16: return "int16";
    case kTypeInt8: return "int8";
    case kTypeFloat32: return "float32";
    case kTypeFloat64: return "float64";
    default: return "mixed";
    }
}

namespace {

std::unique_ptr<GuardedBlock> block(std::size_t size, GuardSide side, const std::string& label)
{
    return std::make_unique<GuardedBlock>(size, side, label);
}

}  // namespace

PinSet::PinSet(const PinSetShape& shape) : shape_(shape)
{
    const std::size_t bytes = bufferBytes();
    const std::size_t spare = shape.slack ? 8 : 0;
    inputArray_ = block(sizeof(PinFormat*) * (static_cast<std::size_t>(shape.inputs) + spare), shape.side,
                        "the input pin array");
    outputArray_ = block(sizeof(PinFormat*) * (static_cast<std::size_t>(shape.outputs) + spare), shape.side,
                         "the output pin array");
    inputArray_->fill(0);
    outputArray_->fill(0);
    auto make = [&](int count, const char* direction, std::vector<std::unique_ptr<GuardedBlock>>& buffers,
                    std::vector<std::unique_ptr<GuardedBlock>>& records, std::vector<PinFormat>& copies,
                    PinFormat** array) {
        for (int pin = 0; pin < count; ++pin) {
            const std::string name = std::string(direction) + " pin " + std::to_string(pin);
            buffers.push_back(block(bytes, shape.side, name));
            records.push_back(block(sizeof(PinFormat), shape.side, "the record of " + name));
            PinFormat format{};
            std::memset(&format, 0, sizeof format);
            format.buffer = buffers.back()->data();
            if (shape.inPlace && array == outputs() && pin < shape.inputs) format.buffer = inputBuffers_[static_cast<std::size_t>(pin)]->data();
            format.typeFlags = shape.typeFlags;
            format.sampleCount = shape.samples;
            format.auxCount = shape.samples;
            std::memcpy(records.back()->data(), &format, sizeof format);
            copies.push_back(format);
            array[pin] = records.back()->as<PinFormat>();
        }
    };
    make(shape.inputs, "input", inputBuffers_, inputRecords_, inputCopies_, inputs());
    make(shape.outputs, "output", outputBuffers_, outputRecords_, outputCopies_, outputs());
}

std::size_t PinSet::bufferBytes() const
{
    const std::size_t samples = static_cast<std::size_t>(std::max(shape_.capacity, shape_.samples)) + (shape_.slack ? 64 : 0);
    return sampleWidth(shape_.typeFlags) * std::max<std::size_t>(samples, 1);
}

std::uint8_t* PinSet::outputBytes(int pin) const
{
    return static_cast<std::uint8_t*>(outputCopies_[static_cast<std::size_t>(pin)].buffer);
}

std::vector<std::vector<std::uint8_t>> PinSet::outputSamples() const
{
    std::vector<std::vector<std::uint8_t>> result;
    const std::size_t bytes = sampleWidth(shape_.typeFlags) * static_cast<std::size_t>(std::max(shape_.samples, 0));
    for (int pin = 0; pin < shape_.outputs; ++pin) result.emplace_back(outputBytes(pin), outputBytes(pin) + bytes);
    return result;
}

std::vector<std::vector<std::uint8_t>> PinSet::inputSamples() const
{
    std::vector<std::vector<std::uint8_t>> result;
    for (const auto& buffer : inputBuffers_) result.emplace_back(buffer->data(), buffer->data() + buffer->size());
    return result;
}

void PinSet::retire()
{
    for (auto* list : {&inputBuffers_, &outputBuffers_, &inputRecords_, &outputRecords_}) {
        for (auto& entry : *list) entry->retire();
    }
    inputArray_->retire();
    outputArray_->retire();
}

void PinSet::fillInputs(std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    const std::size_t count = bufferBytes() / sampleWidth(shape_.typeFlags);
    for (auto& buffer : inputBuffers_) {
        std::uint8_t* bytes = buffer->data();
        for (std::size_t i = 0; i < count; ++i) {
            const double real = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
            switch (encodingBit(shape_.typeFlags)) {
            case kTypeInt32: {
                const auto value = static_cast<std::int32_t>(random() >> 40) - (1 << 23);
                std::memcpy(bytes + 4 * i, &value, 4);
                break;
            }
            case kTypeInt16: {
                const auto value = static_cast<std::int16_t>(static_cast<std::int32_t>(random() >> 52) - 2048);
                std::memcpy(bytes + 2 * i, &value, 2);
                break;
            }
            case kTypeInt8: bytes[i] = static_cast<std::uint8_t>(static_cast<int>(random() >> 60) - 8); break;
            case kTypeFloat32: {
                const auto value = static_cast<float>(real);
                std::memcpy(bytes + 4 * i, &value, 4);
                break;
            }
            default: std::memcpy(bytes + 8 * i, &real, 8);
            }
        }
    }
}

void PinSet::fillOutputs(std::uint8_t sentinel)
{
    for (int pin = 0; pin < shape_.outputs; ++pin) {
        if (shape_.inPlace && pin < shape_.inputs) continue;
        outputBuffers_[static_cast<std::size_t>(pin)]->fill(sentinel);
    }
}

void PinSet::copyInputsToOutputs()
{
    fillOutputs(0);
    for (int pin = 0; pin < shape_.outputs && pin < shape_.inputs; ++pin) {
        if (shape_.inPlace) continue;
        std::memcpy(outputBytes(pin), inputBytes(pin), bufferBytes());
    }
}

bool PinSet::recordsUnchanged(std::string& which) const
{
    auto compare = [&](const std::vector<std::unique_ptr<GuardedBlock>>& records, const std::vector<PinFormat>& copies,
                       const char* direction) {
        for (std::size_t pin = 0; pin < records.size(); ++pin) {
            const auto* now = records[pin]->data();
            const auto* before = reinterpret_cast<const std::uint8_t*>(&copies[pin]);
            for (std::size_t byte = 0; byte < sizeof(PinFormat); ++byte) {
                if (now[byte] != before[byte]) {
                    which = std::string("the record of ") + direction + " pin " + std::to_string(pin) + ", byte " +
                            std::to_string(byte);
                    return false;
                }
            }
        }
        return true;
    };
    return compare(inputRecords_, inputCopies_, "input") && compare(outputRecords_, outputCopies_, "output");
}

std::string PinSet::describe() const
{
    return std::to_string(shape_.inputs) + " inputs, " + std::to_string(shape_.outputs) + " outputs of " +
           std::to_string(shape_.samples) + " " + encodingName(shape_.typeFlags) + " samples";
}

std::int32_t PinSet::process(Instance& instance, const std::string& what)
{
    return instance.call<std::int32_t>("Process(" + (what.empty() ? describe() : what) + ")", kSlotProcess,
                                       inputs(), outputs(), std::int32_t{0});
}

}  // namespace vorlanix::validate
