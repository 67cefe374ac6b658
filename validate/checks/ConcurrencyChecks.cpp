// Level 7: Process takes no lock (watched through the runner's own lock functions, after one block
// unwatched, so that first-use work is not held against it); instances on threads of their own give what
// they give one after another; and the life of an instance leaves the module's own writable memory as it
// found it.
#if defined(_WIN32)
#include <windows.h>
#else
#include <link.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "validate/Check.h"
#include "validate/Watch.h"
#include "validate/checks/Prepared.h"

namespace vorlanix::validate {

namespace {

constexpr int kWatchedBlocks = 8;

// Process under watch: one block unwatched, then every sample count that matters, kWatchedBlocks times.
watch::Counts watchedProcess(Session& session, Prepared& prepared)
{
    PinSet pins(prepared.shape());
    pins.fillInputs(session.options().seed);
    const std::int32_t block = prepared.instance->blockLength;
    std::vector<std::unique_ptr<PinSet>> shorter;
    for (const std::int32_t samples : {block - 1, std::int32_t{1}, std::int32_t{0}}) {
        if (samples < 0 || samples == block) continue;
        PinSetShape shape = prepared.shape(samples);
        shape.capacity = block;
        shorter.push_back(std::make_unique<PinSet>(shape));
        shorter.back()->fillInputs(session.options().seed);
    }
    session.operation("Process(" + pins.describe() + ") once, then " + std::to_string(kWatchedBlocks) +
                      " times under watch with sample counts N, N-1, 1 and 0");
    watch::Counts counts;
    auto work = [&] {
        rawProcess(*prepared.instance, pins);
        const watch::Scope scope;
        watch::reset();
        for (int i = 0; i < kWatchedBlocks; ++i) {
            rawProcess(*prepared.instance, pins);
            for (const auto& other : shorter) rawProcess(*prepared.instance, *other);
        }
        counts = watch::counts();
    };
    std::thread(work).join();  // a thread of its own, as a host's audio thread
    return counts;
}

std::string per(std::size_t count)
{
    return std::to_string(count) + " in " + std::to_string(kWatchedBlocks) + " rounds of Process";
}

void noLock(Session& session)
{
    std::string reason;
    if (!watch::interposed(reason)) return session.skip(reason);
    Prepared prepared = prepareInstance(session);
    if (!prepared) return;
    const watch::Counts counts = watchedProcess(session, prepared);
    if (counts.locks > 0) {
        session.fail(std::string("Process called ") + counts.firstLock + " (" + per(counts.locks) +
                     " blocking lock calls): a real-time thread must never wait for another");
    }
}

// Every instance on a thread of its own, each with inputs of its own seed, against the same blocks given
// to fresh instances one after another.
void threadsEqualSerial(Session& session)
{
    constexpr int kThreads = 4;
    constexpr int kBlocks = 1024;
    constexpr std::int32_t kBlockLength = 4096;  // long enough that threads overlap on a busy machine
    auto run = [&](bool parallel) {
        std::vector<Prepared> instances;
        for (int t = 0; t < kThreads; ++t) {
            instances.push_back(prepareInstance(session, kBlockLength));
            if (!instances.back()) return std::vector<std::vector<std::uint64_t>>{};
            for (int other = 0; other < t; ++other) {
                if (instances[other].instance->raw() == instances[t].instance->raw()) {
                    session.fail(std::string("instances ") + std::to_string(other + 1) + " and " +
                                 std::to_string(t + 1) + " are one object: instances share state");
                    return std::vector<std::vector<std::uint64_t>>{};
                }
            }
        }
        std::vector<std::unique_ptr<PinSet>> pins;
        for (const Prepared& prepared : instances) {
            pins.push_back(std::make_unique<PinSet>(prepared.shape()));
            pins.back()->fillInputs(session.options().seed * 7919 + pins.size());
        }
        std::vector<std::vector<std::uint64_t>> digests(kThreads);
        std::atomic<int> ready{0};
        auto blocks = [&](int t) {
            // Together from the first block on: every thread waits for the others.
            ready.fetch_add(1);
            while (parallel && ready.load() < kThreads) std::this_thread::yield();
            // Inputs of the thread's own, made once: the loop is Process and little else, so that a thread
            // that loses the processor mostly loses it inside Process.
            for (int block = 0; block < kBlocks; ++block) {
                rawProcess(*instances[t].instance, *pins[t]);
                digests[t].push_back(outputDigest(*pins[t]));
            }
        };
        session.operation(std::string("Process(") + pins[0]->describe() + ") " + std::to_string(kBlocks) + " blocks on " +
                          std::to_string(kThreads) + (parallel ? " instances on threads of their own at once" :
                                                                 " instances one after another"));
        if (parallel) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) threads.emplace_back(blocks, t);
            for (std::thread& thread : threads) thread.join();
        } else {
            for (int t = 0; t < kThreads; ++t) blocks(t);
        }
        return digests;
    };
    const auto serial = run(false);
    if (serial.empty()) return;
    // Threads overlap where the scheduler lets them: several rounds, so that one without overlap does not
    // hide shared state; as many as fit in 3 s after the first (an instrumented build is slow).
    constexpr int kRounds = 6;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds && (round == 0 || std::chrono::steady_clock::now() - start < std::chrono::seconds(3));
         ++round) {
        const auto together = run(true);
        if (together.empty()) return;
        for (int t = 0; t < kThreads; ++t) {
            for (int block = 0; block < kBlocks; ++block) {
                if (together[t][block] != serial[t][block]) {
                    return session.fail(std::string("instance ") + std::to_string(t + 1) + " of " +
                                        std::to_string(kThreads) +
                                        " running on threads at once gave other output than alone, first at block " +
                                        std::to_string(block + 1) + " of round " + std::to_string(round + 1) +
                                        ": instances share state");
                }
            }
        }
    }
}

// The module's writable segments (data, bss, relocated tables), found by its file.
struct Segment {
    std::uintptr_t begin;
    std::size_t size;
    std::uintptr_t offset;  // from the module's load address
};

#if defined(_WIN32)

// The writable sections of the loaded image, from its PE headers.
std::vector<Segment> writableSegments(const std::string& modulePath)
{
    std::vector<Segment> found;
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleA(modulePath.c_str()));
    if (base == nullptr) return found;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    for (unsigned i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        if ((section->Characteristics & IMAGE_SCN_MEM_WRITE) == 0 || section->Misc.VirtualSize == 0) continue;
        found.push_back({reinterpret_cast<std::uintptr_t>(base) + section->VirtualAddress, section->Misc.VirtualSize,
                         section->VirtualAddress});
    }
    return found;
}

#else

std::vector<Segment> writableSegments(const std::string& modulePath)
{
    struct Search {
        std::string path;
        std::vector<Segment> found;
    } search;
    char* resolved = realpath(modulePath.c_str(), nullptr);
    search.path = resolved != nullptr ? resolved : modulePath;
    std::free(resolved);
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* state = static_cast<Search*>(data);
            char* name = realpath(info->dlpi_name, nullptr);
            const bool match = name != nullptr && state->path == name;
            std::free(name);
            if (!match) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& header = info->dlpi_phdr[i];
                if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) {
                    state->found.push_back({info->dlpi_addr + header.p_vaddr, header.p_memsz, header.p_vaddr});
                }
            }
            return 1;
        },
        &search);
    return search.found;
}

#endif

// Byte by byte, unwatched by a sanitizer: the segments hold its red zones between the module's globals.
__attribute__((no_sanitize("address"))) void copySegment(const volatile std::uint8_t* from, std::size_t size,
                                                         std::uint8_t* to)
{
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

std::vector<std::uint8_t> snapshot(const std::vector<Segment>& segments)
{
    std::size_t total = 0;
    for (const Segment& segment : segments) total += segment.size;
    std::vector<std::uint8_t> bytes(total);
    std::size_t at = 0;
    for (const Segment& segment : segments) {
        copySegment(reinterpret_cast<const volatile std::uint8_t*>(segment.begin), segment.size, bytes.data() + at);
        at += segment.size;
    }
    return bytes;
}

// One whole life of an instance that processes `blocks` blocks.
void life(Session& session, int blocks)
{
    Prepared prepared = prepareInstance(session);
    if (!prepared) return;
    PinSet pins(prepared.shape());
    for (int block = 0; block < blocks; ++block) {
        pins.fillInputs(session.options().seed + static_cast<std::uint64_t>(block));
        pins.process(*prepared.instance);
    }
    prepared.instance->call<void>("EndProcessing", kSlotEndProcessing);
    prepared.instance->destroy();
    // What a thread of the module's started in the life finishes (binding a function lazily, too).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void moduleState(Session& session)
{
    const std::vector<Segment> segments = writableSegments(session.modulePath());
    if (segments.empty()) return session.skip("the module's writable segments were not found among the loaded images");
    life(session, 2);  // first use: lazily bound functions, statics made once
    const std::vector<std::uint8_t> before = snapshot(segments);
    life(session, 16);
    const std::vector<std::uint8_t> after = snapshot(segments);
    std::size_t base = 0;
    for (const Segment& segment : segments) {
        for (std::size_t i = 0; i < segment.size; ++i) {
            if (before[base + i] != after[base + i]) {
                std::size_t changed = 0;
                for (std::size_t j = 0; j < before.size(); ++j) changed += before[j] != after[j];
                return session.fail("the life of an instance changed " + std::to_string(changed) +
                                    " bytes of the module's writable memory, the first at module offset " +
                                    hex(segment.offset + i) + ": state outside the instance");
            }
        }
        base += segment.size;
    }
}

}  // namespace

void addConcurrencyChecks(std::vector<Check>& checks)
{
    checks.push_back({"realtime.no-lock", "",
                      "Process calls no blocking lock function (mutex, read-write lock, spin lock, condition, "
                      "semaphore, join)",
                      7, Severity::Error, noLock});
    checks.push_back({"realtime.threads-equal-serial", "",
                      "instances processing on threads of their own at once give what they give one after another",
                      7, Severity::Error, threadsEqualSerial});
    checks.push_back({"realtime.module-state", "",
                      "the life of an instance leaves the module's own writable memory as it found it", 7,
                      Severity::Error, moduleState});
}

}  // namespace vorlanix::validate
