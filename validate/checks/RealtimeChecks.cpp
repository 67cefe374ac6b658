// Level 7: what Process and an instance's life cost the allocator, seen through the runner's counted
// malloc family: Process allocates and frees nothing, and lives from creation to destruction leave no
// block behind.
#include <chrono>
#include <thread>

#include "validate/Allocation.h"
#include "validate/Check.h"
#include "validate/checks/Drive.h"

namespace vorlanix::validate {

namespace {

bool requireAllocator(Session& session)
{
    if (allocatorWatched()) return true;
    session.skip("needs the runner's counted allocator, which a sanitizer build (or --in-process) has not");
    return false;
}

void noAllocation(Session& session)
{
    if (!requireAllocator(session)) return;
    std::string first;
    int cases = 0;
    for (const std::int32_t encoding : kEncodings) {
        Driven driven = drive(session);
        if (!driven.instance) return;
        const std::int32_t flags = chooseEncoding(driven, encoding);
        if (flags == 0) continue;
        for (const std::int32_t block : {64, 512, 4096}) {
            Instance& instance = *driven.instance;
            prepare(instance, block);
            PinSet pins(shapeFor(session, instance, block, flags));
            pins.fillInputs(session.options().seed);
            const std::string what = "Process(" + pins.describe() + ")";
            session.operation(what);
            // Only the module runs between the two: the call goes straight to the slot.
            watchThreadAllocations();
            hosting::callSlot<std::int32_t>(instance.raw(), kSlotProcess, pins.inputs(), pins.outputs(), std::int32_t{0});
            const std::size_t calls = threadAllocations();
            if (calls > 0 && cases++ == 0) {
                first = what + " called the allocator " + std::to_string(calls) + " times";
            }
            instance.call<void>("EndProcessing", kSlotEndProcessing);
        }
    }
    if (cases > 0) session.fail(first + (cases > 1 ? " (in " + std::to_string(cases) + " cases)" : ""));
}

void oneLife(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    prepare(*driven.instance, 512);
    runBlock(*driven.instance, shapeFor(session, *driven.instance, 512, kTypeNative), session.options().seed);
    driven.instance->call<void>("EndProcessing", kSlotEndProcessing);
    prepare(*driven.instance, 256);
    driven.instance->destroy();
}

void noLeaks(Session& session)
{
    if (!requireAllocator(session)) return;
    constexpr int kCycles = 16;
    oneLife(session);  // what the first life sets up once (the C library's own buffers) is not a leak
    watchLiveBlocks();
    for (int cycle = 0; cycle < kCycles; ++cycle) oneLife(session);
    // Threads of the module's own may still be finishing what the last lives left them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t live = liveBlocks();
    if (live >= static_cast<std::size_t>(kCycles)) {
        session.fail(std::to_string(kCycles) + " lives from LoadEffect to UnLoadEffect (registration, preparation, a "
                     "block, preparation left open) left " + std::to_string(live) + " blocks allocated");
    }
}

}  // namespace

void addRealtimeChecks(std::vector<Check>& checks)
{
    checks.push_back({"realtime.no-allocation", "",
                      "Process calls no function of the malloc family, for every encoding the module takes (seen "
                      "through the runner's counted allocator; a sanitizer build skips it)",
                      7, Severity::Error, noAllocation});
    checks.push_back({"lifecycle.no-leaks", "",
                      "lives from LoadEffect to UnLoadEffect leave no allocated block behind (the runner's counted "
                      "allocator; a sanitizer build skips it)",
                      7, Severity::Error, noLeaks});
}

}  // namespace vorlanix::validate
