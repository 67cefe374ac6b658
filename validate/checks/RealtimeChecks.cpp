// Level 7: what Process and an instance's life cost the allocator, seen through the runner's counted
// malloc family: Process allocates and frees nothing, lives from creation to destruction leave no block
// behind, and neither do loads and unloads of the module library.
#include <chrono>
#include <thread>

#include <algorithm>
#include <memory>

#include "validate/Allocation.h"
#include "validate/Check.h"
#include "validate/Platform.h"
#include "validate/checks/Drive.h"

namespace vorlanix::validate {

namespace {

bool requireAllocator(Session& session)
{
    if (allocatorWatched()) return true;
#if defined(_WIN32)
    session.skip("needs a counted allocator, and a Windows module takes its allocator from the C runtime's DLL, "
                 "in front of which this runner puts nothing");
#else
    session.skip("needs the runner's counted allocator, which a sanitizer build (or --in-process) has not");
#endif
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

void loadCycles(Session& session)
{
    if (!requireAllocator(session)) return;
    constexpr int kCycles = 8;
    // Each cycle a load of its own: the session's hold on the library is the only one, so giving it up
    // unloads the module (running its destructors) and taking it again loads it anew (its constructors).
    auto cycle = [&session](int number) {
        session.releaseLibrary();
        session.operation("the module unloaded, before loading it again (cycle " + std::to_string(number) + ")");
        // A host loads the module again when it needs it, not at once: a thread of the module's that
        // outlives its unloading meets no code of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!session.reacquireLibrary()) {
            session.fail("loading the module again (cycle " + std::to_string(number) + ") failed: " + session.loadError());
            return false;
        }
        oneLife(session);
        return !session.failed();
    };
    if (!cycle(0)) return;  // the first load after the session's one: what the C library sets up once
    watchLiveBlocks();
    for (int number = 1; number <= kCycles; ++number) {
        if (!cycle(number)) {
            liveBlocks();
            return;
        }
    }
    // Counted between two moments with the library loaded, so that the loader's own records of it cancel.
    const std::size_t live = liveBlocks();
    if (live >= static_cast<std::size_t>(kCycles)) {
        session.fail(std::to_string(kCycles) + " cycles of loading the module, one life from LoadEffect to "
                     "UnLoadEffect and unloading it left " + std::to_string(live) + " blocks allocated");
    }
}

// Names of the system calls a Process is likely to make, for the reason.
std::string systemCallName(long number)
{
    struct Name {
        long number;
        const char* name;
    };
#if defined(__x86_64__)
    static const Name names[] = {{0, "read"}, {1, "write"}, {3, "close"}, {9, "mmap"}, {11, "munmap"}, {12, "brk"},
                                 {24, "sched_yield"}, {35, "nanosleep"}, {39, "getpid"}, {110, "getppid"},
                                 {186, "gettid"}, {202, "futex"}, {228, "clock_gettime"}, {230, "clock_nanosleep"},
                                 {257, "openat"}};
#elif defined(__aarch64__)
    static const Name names[] = {{63, "read"}, {64, "write"}, {57, "close"}, {222, "mmap"}, {215, "munmap"}, {214, "brk"},
                                 {124, "sched_yield"}, {101, "nanosleep"}, {172, "getpid"}, {173, "getppid"},
                                 {178, "gettid"}, {98, "futex"}, {113, "clock_gettime"}, {115, "clock_nanosleep"},
                                 {56, "openat"}};
#else
    static const Name names[] = {{3, "read"}, {4, "write"}, {20, "getpid"}, {64, "getppid"}, {240, "futex"}};
#endif
    for (const Name& name : names) {
        if (name.number == number) return std::string(name.name) + " (" + std::to_string(number) + ")";
    }
    return "system call " + std::to_string(number);
}

struct ProcessJob {
    std::vector<std::pair<Instance*, PinSet*>> blocks;
};

void processAll(void* context)
{
    auto* job = static_cast<ProcessJob*>(context);
    for (auto& [instance, pins] : job->blocks) {
        hosting::callSlot<std::int32_t>(instance->raw(), kSlotProcess, pins->inputs(), pins->outputs(), std::int32_t{0});
    }
}

void noSystemCalls(Session& session)
{
#if defined(VORLANIX_VALIDATE_SANITIZED)
    session.skip("a sanitizer's runtime makes system calls of its own");
    return;
#endif
    // Every block is laid out beforehand; the filtered thread only calls Process.
    std::vector<Driven> driven;
    std::vector<std::unique_ptr<PinSet>> pins;
    ProcessJob job;
    std::string described;
    for (const std::int32_t encoding : kEncodings) {
        driven.push_back(drive(session));
        if (!driven.back().instance) return;
        const std::int32_t flags = chooseEncoding(driven.back(), encoding);
        if (flags == 0) continue;
        Instance& instance = *driven.back().instance;
        prepare(instance, 512);
        for (const std::int32_t samples : {1, 511, 512}) {
            pins.push_back(std::make_unique<PinSet>(shapeFor(session, instance, samples, flags)));
            pins.back()->fillInputs(session.options().seed);
            job.blocks.emplace_back(&instance, pins.back().get());
        }
        described += (described.empty() ? "" : ", ") + std::string(encodingName(flags));
    }
    session.operation("Process of blocks of 1, 511 and 512 samples (" + described + ") on a thread without system calls");
    std::vector<long> calls;
    std::string why;
    if (!runWithoutSystemCalls(processAll, &job, calls, why)) {
        session.skip(why);
        return;
    }
    if (!calls.empty()) {
        // Each call once, with how often it came, in the order of first coming.
        std::vector<std::pair<long, int>> counts;
        for (const long call : calls) {
            auto found = std::find_if(counts.begin(), counts.end(), [call](const auto& c) { return c.first == call; });
            if (found == counts.end()) {
                counts.emplace_back(call, 1);
            } else {
                ++found->second;
            }
        }
        std::string list;
        for (const auto& [call, count] : counts) {
            list += (list.empty() ? "" : ", ") + systemCallName(call) + (count > 1 ? " x " + std::to_string(count) : "");
        }
        session.fail("Process made " + std::to_string(calls.size()) + (calls.size() >= 64 ? " or more" : "") +
                     " system calls: " + list);
    }
}

}  // namespace

void addRealtimeChecks(std::vector<Check>& checks)
{
    checks.push_back({"realtime.no-system-calls", "",
                      "Process makes no system call (a per-thread seccomp filter traps every one; a sanitizer build "
                      "skips it)",
                      7, Severity::Error, noSystemCalls});
    checks.push_back({"realtime.no-allocation", "",
                      "Process calls no function of the malloc family, for every encoding the module takes (seen "
                      "through the runner's counted allocator; a sanitizer build skips it)",
                      7, Severity::Error, noAllocation});
    checks.push_back({"lifecycle.no-leaks", "",
                      "lives from LoadEffect to UnLoadEffect leave no allocated block behind (the runner's counted "
                      "allocator; a sanitizer build skips it)",
                      7, Severity::Error, noLeaks});
    checks.push_back({"lifecycle.load-cycles", "",
                      "loading and unloading the module library, with an effect made and destroyed in each load, "
                      "leaves no allocated block behind (the runner's counted allocator; a sanitizer build skips it)",
                      7, Severity::Error, loadCycles});
}

}  // namespace vorlanix::validate
