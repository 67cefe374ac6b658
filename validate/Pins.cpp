#include "validate/Pins.h"

#include <cstring>
#include <random>

namespace vorlanix::validate {

std::size_t sampleWidth(std::int32_t typeFlags)
{
    if ((typeFlags & kTypeNative) != 0) return 8;
    switch (typeFlags) {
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
    switch (typeFlags) {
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
    inputArray_ = block(sizeof(PinFormat*) * static_cast<std::size_t>(shape.inputs), shape.side, "the input pin array");
    outputArray_ =
        block(sizeof(PinFormat*) * static_cast<std::size_t>(shape.outputs), shape.side, "the output pin array");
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
    return sampleWidth(shape_.typeFlags) * static_cast<std::size_t>(std::max(shape_.capacity, shape_.samples));
}

void PinSet::fillInputs(std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    const std::size_t count = static_cast<std::size_t>(std::max(shape_.capacity, shape_.samples));
    for (auto& buffer : inputBuffers_) {
        std::uint8_t* bytes = buffer->data();
        for (std::size_t i = 0; i < count; ++i) {
            const double real = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
            switch (shape_.typeFlags) {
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
    for (auto& buffer : outputBuffers_) buffer->fill(sentinel);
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
