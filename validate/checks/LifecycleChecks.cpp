// Level 7: a life of an instance survives each of its allocations failing in turn (the runner's allocator
// gives null for the one planned).
#include <algorithm>

#include "validate/Check.h"
#include "validate/Watch.h"
#include "validate/checks/Prepared.h"

namespace vorlanix::validate {

namespace {

constexpr std::size_t kMaxFailures = 256;

// One whole life of an instance, every call of the module under watch (the host's own work between and
// inside them is not): LoadEffect, RegisterProperties, PrepareProcessing, Process, EndProcessing,
// UnLoadEffect. The operation lines say which allocation fails, if one does.
void watchedLife(Session& session, const std::string& note)
{
    const std::string suffix = note.empty() ? "" : " (" + note + ")";
    session.operation("LoadEffect" + suffix);
    ZQEffect* effect = nullptr;
    {
        const watch::Scope scope;
        effect = session.loadEffect(&validatorCallback, 0, 0);
    }
    if (effect == nullptr) return;  // refusing to make an effect is a sound answer to no memory
    Instance instance(session, effect);
    auto step = [&](const std::string& name, int slot) {
        const std::string operation = name + suffix;
        const watch::Scope scope;
        instance.call<void>(operation, slot);
    };
    step("RegisterProperties", kSlotRegisterProperties);
    step("PrepareProcessing", kSlotPrepareProcessing);
    // As many pins as any module announces: one that reads fewer reads no further.
    PinSetShape shape;
    shape.inputs = shape.outputs = 64;
    PinSet pins(shape);
    pins.fillInputs(session.options().seed);
    {
        const std::string operation = "Process(" + pins.describe() + ")" + suffix;
        const watch::Scope scope;
        instance.call<std::int32_t>(operation, kSlotProcess, pins.inputs(), pins.outputs(), std::int32_t{0});
    }
    step("EndProcessing", kSlotEndProcessing);
    const watch::Scope scope;
    instance.destroy();
}

bool watchable(Session& session)
{
    std::string reason;
    if (watch::interposed(reason)) return true;
    session.skip(reason);
    return false;
}

void allocationFailure(Session& session)
{
    if (!watchable(session)) return;
    watch::reset();
    watchedLife(session, "counting its allocations");
    const std::size_t total = std::min(watch::counts().allocations, kMaxFailures);
    session.infer("a life of an instance makes " + std::to_string(watch::counts().allocations) + " allocations");
    for (std::size_t k = 0; k < total; ++k) {
        watch::reset();
        watch::failAllocation(static_cast<long>(k));
        watchedLife(session, "allocation " + std::to_string(k + 1) + " of " + std::to_string(total) + " failing");
    }
    watch::reset();
}

}  // namespace

void addAllocationFailureChecks(std::vector<Check>& checks)
{
    checks.push_back({"lifecycle.allocation-failure", "",
                      "a life of an instance survives each of its allocations failing in turn", 7, Severity::Error,
                      allocationFailure});
}

}  // namespace vorlanix::validate
