// Level 3: the messages an instance sends over an ordinary life: only the codes the interface defines,
// each with its parameters, on the calling thread and inside the operation that sends it, pin updates
// balanced, and none from Process.
#include <chrono>
#include <cstring>
#include <thread>

#include "validate/Check.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

// A code counts as known when hostMessageName has a name for it; null marks the undefined ones,
// which knownCodes reports and parameters passes over.
bool known(std::int32_t code) { return hostMessageName(code) != nullptr; }

std::string at(const ReceivedMessage& message)
{
    return messageName(message.code) + " from " + message.during;
}

// Judges the code alone and adds one failure per message, so an undefined code sent ten times is
// reported ten times.
void knownCodes(Session& session)
{
    const ExerciseResult life = exercise(session);
    for (const ReceivedMessage& message : life.messages) {
        if (!known(message.code)) {
            session.fail("undefined message code " + std::to_string(message.code) + " (value " +
                         std::to_string(message.value) + ") from " + message.during);
        }
    }
}

// The parameters the interface fixes for each code; an empty answer when they hold.
std::string parameterFault(const ReceivedMessage& message)
{
    // Compared as an integer because the pointer parameter may carry a plain number:
    // QuerySampleCount must send 1, which is no address.
    const auto pointer = reinterpret_cast<std::uintptr_t>(message.pointer);
    const std::string value = std::to_string(message.value);
    // A code that matches no case drops to the empty answer at the end and so counts as correct.
    // That is why parameters filters out undefined codes before it calls this.
    switch (static_cast<HostMessage>(message.code)) {
    case HostMessage::SetInputCount:
    case HostMessage::SetOutputCount:
        // Zero pins is a valid announcement, so only the sign is tested; the pointer is not judged
        // for these two codes.
        if (message.value < 0) return "a negative pin count " + value;
        return {};
    case HostMessage::SetInputFormat:
    case HostMessage::SetOutputFormat:
        if (message.value < 0) return "a negative pin number " + value;
        if (pointer == 0) return "a null pin format";
        return {};
    case HostMessage::GetDefaultFormat:
        if (message.value != 0) return "integer parameter " + value + ", not 0";
        if (pointer == 0) return "a null pin format to fill";
        return {};
    case HostMessage::QuerySampleCount:
        if (message.value != 0) return "integer parameter " + value + ", not 0";
        if (pointer != 1) return "pointer parameter " + hex(pointer) + ", not the value 1";
        return {};
    case HostMessage::TableBlockA:
    case HostMessage::TableBlockB:
        // Unlike a pin count, a size of zero is a fault here: a table must have at least one byte.
        if (message.value <= 0) return "a table of " + value + " bytes";
        if (pointer == 0) return "a null table";
        return {};
    case HostMessage::RegisterProperty:
        if (message.value != 0 && message.value != 1) return "integer parameter " + value + ", not 0 or 1";
        if (pointer == 0) return "a null descriptor";
        return {};
    case HostMessage::PropertyChanged:
        // Only the pointer is fixed for this code; any integer passes.
        if (pointer != 0) return "pointer parameter " + hex(pointer) + ", not null";
        return {};
    case HostMessage::UpdatePropertyState:
        if (message.value != 2) return "integer parameter " + value + ", not 2";
        if (pointer == 0) return "a null descriptor";
        return {};
    case HostMessage::HostNoticeA:
    case HostMessage::HostNoticeB:
    case HostMessage::BeginPinUpdate:
    case HostMessage::EndPinUpdate:
        if (message.value != 0) return "integer parameter " + value + ", not 0";
        if (pointer != 0) return "pointer parameter " + hex(pointer) + ", not null";
        return {};
    case HostMessage::ReportPropertyValue:
        // rfind from position 0 is a prefix test. The two comparisons apply only while a
        // SetProperty with a recorded value address runs: during SetProperty of property 3, a
        // report about property 4 is a fault, while the same report from another operation passes.
        if (message.contextValue != nullptr && message.during.rfind("SetProperty(", 0) == 0) {
            if (message.value != message.contextId) {
                return "property " + value + " while SetProperty of property " + std::to_string(message.contextId) +
                       " runs";
            }
            // Compares addresses, not contents, so reporting a copy of the value fails even when
            // its bytes are equal.
            if (message.pointer != message.contextValue) {
                return "pointer " + hex(pointer) + ", not the value address given to SetProperty";
            }
        }
        return {};
    }
    return {};
}

void parameters(Session& session)
{
    const ExerciseResult life = exercise(session);
    for (const ReceivedMessage& message : life.messages) {
        // Skipped so that one undefined message does not fail two checks; knownCodes already
        // covers it.
        if (!known(message.code)) continue;
        const std::string fault = parameterFault(message);
        if (!fault.empty()) session.fail(at(message) + ": " + fault);
    }
}

// Runs the life only to provoke messages. The verdict comes from the session's list of stray ones,
// which must be read after the wait, or late arrivals would be missed.
void duringCalls(Session& session)
{
    const ExerciseResult life = exercise(session);
    // A message sent late from a thread of the module's lands here after a short wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    static_cast<void>(life);
    for (const ReceivedMessage& message : session.strayMessages()) {
        session.fail(messageName(message.code) + " " + std::string(message.stray));
    }
}

// Walks the messages in order, counting open updates within one operation. Begin, Begin, End in a
// single call gives two failures: the second Begin is nested, and one Begin is still open when the
// call ends.
void pinUpdateBalanced(Session& session)
{
    const ExerciseResult life = exercise(session);
    int open = 0;
    int call = 0;
    std::string during;
    // Names the operation through during, so it must run before during takes the next message's
    // text. Resetting open keeps an unmatched Begin from pairing with an End in a later call.
    auto closeCall = [&] {
        if (open > 0) session.fail(during + " returned with " + std::to_string(open) + " BeginPinUpdate unmatched");
        open = 0;
    };
    for (const ReceivedMessage& message : life.messages) {
        // A change of call number is the only sign that the previous operation returned. With
        // nothing open yet, closing before the first message reports nothing.
        if (message.call != call) {
            closeCall();
            call = message.call;
        }
        during = message.during;
        if (message.code == static_cast<std::int32_t>(HostMessage::BeginPinUpdate)) {
            if (open > 0) session.fail("BeginPinUpdate from " + message.during + " inside an open pin update");
            ++open;
        } else if (message.code == static_cast<std::int32_t>(HostMessage::EndPinUpdate)) {
            // The count stays at zero here, so a stray End does not cancel out a later Begin.
            if (open == 0) {
                session.fail("EndPinUpdate from " + message.during + " without BeginPinUpdate");
            } else {
                --open;
            }
        }
    }
    // No further message follows the last operation to trigger its closing, so it is closed by
    // hand.
    closeCall();
}

void noneFromProcess(Session& session)
{
    const ExerciseResult life = exercise(session);
    for (const ReceivedMessage& message : life.messages) {
        // The opening parenthesis is part of the prefix, so only operations named exactly Process
        // match.
        if (message.during.rfind("Process(", 0) == 0) session.fail(at(message) + ": Process sends no message");
    }
}

}  // namespace

// Each entry pairs an identifier and its rule in words with level 3, the severity and the function
// to run. The initialisers are positional and must keep the order of Check's fields.
void addMessageChecks(std::vector<Check>& checks)
{
    checks.push_back({"messages.known-codes", "", "every message code is one of the sixteen the interface defines", 3,
                      Severity::Error, knownCodes});
    checks.push_back({"messages.parameters", "",
                      "every message carries the integer and pointer parameters its code defines", 3, Severity::Error,
                      parameters});
    checks.push_back({"messages.during-calls", "",
                      "every message comes on the calling thread, inside the operation that sends it", 3,
                      Severity::Error, duringCalls});
    checks.push_back({"messages.pin-update-balanced", "",
                      "BeginPinUpdate and EndPinUpdate come in pairs, unnested, within one operation", 3,
                      Severity::Error, pinUpdateBalanced});
    checks.push_back({"messages.none-from-process", "", "Process sends no message", 3, Severity::Error,
                      noneFromProcess});
}

}  // namespace vorlanix::validate
