#include "validate/Session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "host/ListInfo.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"
#include "validate/Allocation.h"
#include "hosting/PinLayout.h"

namespace vorlanix::validate {

namespace {

// The validator's one session per process; the callback finds instances through it.
Session* current = nullptr;
std::recursive_mutex hostMutex;

constexpr std::int32_t kMaxCopiedTable = 1 << 20;
constexpr std::int32_t kMaxListItems = 4096;

std::vector<std::uint8_t> copyBytes(const void* address, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    return {bytes, bytes + size};
}

// Copies what a message's pointer addresses while the message is being handled.
void copyRecords(ReceivedMessage& message, std::int32_t reportedSize)
{
    if (message.pointer == nullptr) return;
    switch (static_cast<HostMessage>(message.code)) {
    case HostMessage::SetInputFormat:
    case HostMessage::SetOutputFormat:
    case HostMessage::GetDefaultFormat: message.record = copyBytes(message.pointer, sizeof(PinFormat)); break;
    case HostMessage::TableBlockA:
    case HostMessage::TableBlockB:
        if (message.value > 0 && message.value <= kMaxCopiedTable) {
            message.record = copyBytes(message.pointer, static_cast<std::size_t>(message.value));
        }
        break;
    case HostMessage::RegisterProperty:
    case HostMessage::UpdatePropertyState: {
        message.record = copyBytes(message.pointer, sizeof(PropertyDescriptor));
        PropertyDescriptor descriptor;
        std::memcpy(&descriptor, message.record.data(), sizeof descriptor);
        if (descriptor.extra == nullptr) break;
        std::int32_t head[2] = {};
        std::memcpy(head, descriptor.extra, sizeof head);
        const std::size_t known = head[0] == kCompanionRange    ? sizeof(RangeInfo)
                                  : head[0] == kCompanionList   ? sizeof(ListInfo)
                                  : head[0] == kCompanionToggle ? sizeof(ToggleInfo)
                                                                : sizeof head;
        message.companion = copyBytes(descriptor.extra, known);
        if (head[0] == kCompanionList) {
            ListInfo list;
            std::memcpy(&list, descriptor.extra, sizeof list);
            if (list.items != nullptr && list.itemCount > 0 && list.itemCount <= kMaxListItems) {
                message.items = copyBytes(list.items, sizeof(ListItem) * static_cast<std::size_t>(list.itemCount));
            }
        }
        break;
    }
    case HostMessage::ReportPropertyValue:
        if (reportedSize > 0) message.record = copyBytes(message.pointer, static_cast<std::size_t>(reportedSize));
        break;
    default: break;  // QuerySampleCount's pointer is the value 1, not an address
    }
}

std::int32_t answerFor(ReceivedMessage& message, std::int32_t blockLength)
{
    switch (static_cast<HostMessage>(message.code)) {
    case HostMessage::GetDefaultFormat:
        if (message.pointer != nullptr) {
            PinFormat format{};
            format.typeFlags = kTypeNative;
            format.sampleCount = blockLength;
            format.auxCount = blockLength;
            std::memcpy(message.pointer, &format, sizeof format);
        }
        return 0;
    case HostMessage::QuerySampleCount: return blockLength;
    default: return 0;
    }
}

}  // namespace

std::string RegisteredProperty::label() const { return "property " + std::to_string(id) + " '" + name + "'"; }

std::string hex(std::uint64_t value)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

std::string quotedText(const char* bytes, std::size_t size)
{
    std::string text = "\"";
    for (std::size_t i = 0; i < size && bytes[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x" + hex(c).substr(2);
        }
    }
    return text + "\"";
}

std::int32_t VORLANIX_C_CALL validatorCallback(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer)
{
    // What the host allocates to record a message is its own, not the module's.
    const UncountedAllocations host;
    const watch::Pause pause;  // nor its locks or allocations held against the module
    Session* session = current;
    if (session == nullptr) return 0;
    Instance* instance = nullptr;
    {
        // Decided under the lock that detaching takes, so that an instance found here is not being
        // destroyed; a message from another thread or after the operation never touches the instance.
        const std::lock_guard<std::recursive_mutex> lock(hostMutex);
        instance = session->instanceOf(effect);
        if (instance != nullptr && !instance->inCallOnThisThread()) {
            return session->receiveStray(code, value, pointer,
                                         instance->depth() == 0
                                             ? "came after the operation had returned"
                                             : "came on another thread than the one calling the operation");
        }
    }
    if (instance == nullptr) return session->receiveUnattached(code, value, pointer);
    return instance->receive(code, value, pointer);
}

Instance::Instance(Session& session, ZQEffect* effect) : session_(session), effect_(effect)
{
    session_.attach(this);
}

Instance::~Instance()
{
    if (!destroyed_) destroy();
}

std::int32_t Instance::destroy()
{
    destroyed_ = true;
    watch::Pause bookkeeping;  // the host's own work, never watched
    session_.operation("UnLoadEffect");
    operations_.push_back("UnLoadEffect");
    if (depth_++ == 0) ++calls_;
    caller_.store(std::this_thread::get_id());
    bookkeeping.end();
    const std::int32_t result = session_.unloadEffect(effect_);
    const watch::Pause after;
    --depth_;
    operations_.pop_back();
    session_.detach(this);
    return result;
}

std::int32_t Instance::receive(std::int32_t code, std::int32_t value, void* pointer)
{
    ReceivedMessage message;
    message.code = code;
    message.value = value;
    message.pointer = pointer;
    message.depth = depth_;
    message.call = calls_;
    message.contextId = contextId;
    message.contextValue = contextValue;
    message.during = operations_.empty() ? std::string("no operation") : operations_.back();
    const auto size = session_.valueSizes.find(value);
    copyRecords(message, size != session_.valueSizes.end() ? size->second : 4);
    std::int32_t answer = answerFor(message, blockLength);
    if (const auto fixed = answers.find(code); fixed != answers.end()) answer = fixed->second;
    messages.push_back(message);
    if (onMessage) onMessage(*this, message);
    return answer;
}

Session::Session(const std::string& modulePath, LineSink& sink, const SessionOptions& options)
    : modulePath_(modulePath), sink_(sink), options_(options), file_(readModuleFile(modulePath))
{
    current = this;
    stray_.reserve(256);
    reacquireLibrary();
}

void Session::releaseLibrary()
{
    library_.reset();
    loadEffect = nullptr;
    unloadEffect = nullptr;
    defaults = nullptr;
}

bool Session::reacquireLibrary()
{
    library_ = hosting::DynamicLibrary::open(modulePath_, loadError_);
    if (!library_) return false;
    loadEffect = reinterpret_cast<LoadEffectFunction>(library_->symbol("LoadEffect"));
    unloadEffect = reinterpret_cast<UnLoadEffectFunction>(library_->symbol("UnLoadEffect"));
    defaults = reinterpret_cast<DefaultsFunction>(library_->symbol("ZQRAVKDefProps"));
    return true;
}

Session::~Session()
{
    // The module stays loaded until the process ends: unloading it here would run its destructors in
    // the middle of the report, and a check that needs unloading does it itself.
    static std::vector<std::unique_ptr<hosting::DynamicLibrary>> kept;
    if (library_) kept.push_back(std::move(library_));
    current = nullptr;
}

void* Session::symbol(const char* name) const { return library_ ? library_->symbol(name) : nullptr; }

Instance* Session::instanceOf(ZQEffect* effect)
{
    const auto found = instances_.find(effect);
    return found == instances_.end() ? nullptr : found->second;
}

void Session::attach(Instance* instance)
{
    const std::lock_guard<std::recursive_mutex> lock(hostMutex);
    instances_[instance->raw()] = instance;
}

void Session::detach(Instance* instance)
{
    const std::lock_guard<std::recursive_mutex> lock(hostMutex);
    const auto found = instances_.find(instance->raw());
    if (found != instances_.end() && found->second == instance) instances_.erase(found);
}

std::int32_t Session::receiveUnattached(std::int32_t code, std::int32_t value, void* pointer)
{
    if (!creating_ || creator_.load() != std::this_thread::get_id()) {
        return receiveStray(code, value, pointer,
                            "came from an effect address the host did not create, or after its effect was destroyed");
    }
    ReceivedMessage message;
    message.code = code;
    message.value = value;
    message.pointer = pointer;
    message.during = "LoadEffect";
    message.depth = 1;
    copyRecords(message, 4);
    const std::int32_t answer = answerFor(message, 512);
    creationMessages.push_back(message);
    return answer;
}

std::int32_t Session::receiveStray(std::int32_t code, std::int32_t value, void* pointer, const char* why)
{
    const std::lock_guard<std::recursive_mutex> lock(hostMutex);
    if (stray_.size() == stray_.capacity()) return 0;  // enough to report
    stray_.emplace_back();
    ReceivedMessage& message = stray_.back();
    message.code = code;
    message.value = value;
    message.pointer = pointer;
    message.stray = why;
    return 0;
}

std::vector<ReceivedMessage> Session::strayMessages() const
{
    const std::lock_guard<std::recursive_mutex> lock(hostMutex);
    return stray_;
}

std::unique_ptr<Instance> Session::create(std::int32_t valueA, std::int32_t valueB)
{
    if (loadEffect == nullptr || unloadEffect == nullptr) {
        fail("the module lacks LoadEffect or UnLoadEffect: no effect can be made");
        return nullptr;
    }
    operation("LoadEffect");
    creator_.store(std::this_thread::get_id());
    creating_ = true;
    creationMessages.clear();
    ZQEffect* effect = loadEffect(&validatorCallback, valueA, valueB);
    creating_ = false;
    if (effect == nullptr) {
        fail("LoadEffect returned null: the module made no effect");
        return nullptr;
    }
    auto instance = std::make_unique<Instance>(*this, effect);
    instance->messages = creationMessages;
    return instance;
}

void Session::fail(const std::string& reason)
{
    ++failures_;
    sink_.line(joinLine({"finding", "fail", reason}));
}

void Session::warn(const std::string& reason) { sink_.line(joinLine({"finding", "warn", reason})); }
void Session::note(const std::string& reason) { sink_.line(joinLine({"finding", "note", reason})); }
void Session::skip(const std::string& reason) { sink_.line(joinLine({"finding", "skip", reason})); }

void Session::infer(const std::string& text)
{
    if (std::find(inferred_.begin(), inferred_.end(), text) != inferred_.end()) return;
    inferred_.push_back(text);
    sink_.line(joinLine({"infer", text}));
}

void Session::digest(const std::string& label, const std::vector<std::uint8_t>& bytes)
{
    // FNV-1a over 64 bits: enough to tell two outputs apart, and the same on every runner.
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3u;
    sink_.line(joinLine({"digest", label, hex(hash)}));
}

void Session::operation(const std::string& text)
{
    setLastOperation(text);
    sink_.line(joinLine({"op", text}));
}

std::vector<RegisteredProperty> Session::registerProperties(Instance& instance)
{
    const std::size_t first = instance.messages.size();
    instance.call<void>("RegisterProperties", kSlotRegisterProperties);
    std::vector<RegisteredProperty> properties;
    for (std::size_t index = first; index < instance.messages.size(); ++index) {
        const ReceivedMessage& message = instance.messages[index];
        if (message.code != static_cast<std::int32_t>(HostMessage::RegisterProperty) ||
            message.record.size() < sizeof(PropertyDescriptor)) {
            continue;
        }
        PropertyDescriptor descriptor;
        std::memcpy(&descriptor, message.record.data(), sizeof descriptor);
        RegisteredProperty property;
        property.id = descriptor.propertyId;
        property.name = std::string(descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
        property.typeCode = descriptor.typeCode;
        property.valueSize = descriptor.valueSize;
        if (message.companion.size() >= sizeof(RangeInfo) && message.companion[0] == kCompanionRange) {
            RangeInfo range;
            std::memcpy(&range, message.companion.data(), sizeof range);
            property.hasRange = true;
            property.minimum = range.minimum;
            property.maximum = range.maximum;
        }
        if (message.companion.size() >= sizeof(ListInfo) && message.companion[0] == kCompanionList) {
            ListInfo list;
            std::memcpy(&list, message.companion.data(), sizeof list);
            property.choices = list.itemCount;
            for (std::int32_t item = 0; item < list.itemCount &&
                                        message.items.size() >= sizeof(ListItem) * static_cast<std::size_t>(item + 1);
                 ++item) {
                ListItem entry;
                std::memcpy(&entry, message.items.data() + sizeof(ListItem) * static_cast<std::size_t>(item), sizeof entry);
                // The address points into the effect object, which lives on.
                property.choiceValues.push_back(entry.valueAddress != nullptr ? *entry.valueAddress : item);
            }
        }
        if (property.valueSize > 0 && property.valueSize <= 4096) valueSizes[property.id] = property.valueSize;
        properties.push_back(property);
    }
    return properties;
}

PinLayout Session::layout(Instance& instance)
{
    hosting::PinAnnouncements announced;
    for (const ReceivedMessage& message : instance.messages) announced.see(message.code, message.value);
    std::int32_t words[64] = {};
    if (defaults != nullptr) {
        char name[256] = {};
        std::int32_t code = 0;
        operation("ZQRAVKDefProps(name, integer, defaults record)");
        defaults(name, &code, words);
    }
    const hosting::PinCounts counts = hosting::inferPinCounts(announced, words);
    PinLayout layout;
    layout.inputs = counts.inputs;
    layout.outputs = counts.outputs;
    layout.source = hosting::pinCountSourceText(counts.source);
    if (counts.source != hosting::PinCountSource::Announced) {
        infer("pins: " + std::to_string(layout.inputs) + " inputs, " + std::to_string(layout.outputs) + " outputs (" +
              layout.source + ")");
    }
    return layout;
}

}  // namespace vorlanix::validate
