/*
 * Swaps a registered JACK process callback for trampoline(), which runs the original between steps
 * that mark the thread as being inside a callback. While the marks are set, the interposed mutex
 * functions count their calls, the allocation hook watches the thread, and blocked system calls
 * arrive as SIGSYS in onSystemCall(). The marks are thread-local and the tallies atomic, so
 * report() can be called from another thread. The tallies kept here add up over the life of the
 * process and are not reset.
 */
#include "RealtimeWatch.h"

#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tests/support/AllocationHook.h"

#ifndef PR_SET_SYSCALL_USER_DISPATCH
#define PR_SET_SYSCALL_USER_DISPATCH 59
#define PR_SYS_DISPATCH_OFF 0
#define PR_SYS_DISPATCH_ON 1
#endif
#ifndef SYSCALL_DISPATCH_FILTER_ALLOW
#define SYSCALL_DISPATCH_FILTER_ALLOW 0
#define SYSCALL_DISPATCH_FILTER_BLOCK 1
#endif

namespace vorlanix::livetest::realtime {

namespace {

constexpr std::size_t kMaxCallbacks = 4;
constexpr std::size_t kMaxSystemCalls = 16;

struct Watched {
    JackProcessCallback callback;
    void* argument;
};
Watched watched[kMaxCallbacks];
std::atomic<std::size_t> watchedCount{0};
std::atomic<bool> wrapping{false};

std::atomic<std::size_t> callbacks{0}, locks{0}, systemCallCount{0};
std::atomic<long> systemCalls[kMaxSystemCalls];
std::atomic<bool> dispatchAvailable{false};

thread_local bool inCallback = false;
thread_local bool dispatchOn = false;
// The kernel reads this byte at each system call of a thread that has dispatch on, so a plain
// store switches blocking without a system call.
thread_local char selector = SYSCALL_DISPATCH_FILTER_ALLOW;

#if defined(__x86_64__)
// A system call from inside the callback: noted, then made as asked, so that the callback goes on as it
// would have. Watching stops for the rest of this run of the callback (the return from the handler is a
// system call itself).
void onSystemCall(int, siginfo_t* info, void* context)
{
    // Comes first, because the syscall() below would otherwise be blocked too, inside the handler.
    selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    const std::size_t slot = systemCallCount.fetch_add(1);
    // The counter runs on past the array: a 17th call is counted but its number is dropped.
    if (slot < kMaxSystemCalls) systemCalls[slot].store(info->si_syscall);
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const long result = ::syscall(info->si_syscall, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                                  registers[REG_R10], registers[REG_R8], registers[REG_R9]);
    // syscall() reports failure as -1 with errno, while the interrupted code expects the kernel's
    // raw result in RAX: EAGAIN, 11, goes back as -11.
    registers[REG_RAX] = result == -1 ? -errno : result;
}
#endif

void startDispatch()
{
#if defined(__x86_64__)
    static const bool handlerInstalled = [] {
        struct sigaction action {};
        action.sa_sigaction = onSystemCall;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGSYS, &action, nullptr) == 0;
    }();
    // The handler serves the whole process, but dispatch is enabled per thread. Offset and length
    // 0 exempt no code range, so the selector alone decides.
    if (handlerInstalled &&
        ::prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0UL, 0UL, &selector) == 0) {
        dispatchAvailable.store(true);
    }
#endif
    // Set even when the setup failed, so that a thread tries only once.
    dispatchOn = true;
}

int trampoline(jack_nframes_t frames, void* argument)
{
    const Watched& target = watched[reinterpret_cast<std::uintptr_t>(argument)];
    // Runs before blocking starts, so its own sigaction and prctl calls are not noted.
    if (!dispatchOn) startDispatch();
    callbacks.fetch_add(1, std::memory_order_relaxed);
    testing::allocation::watchThisThread(true);
    inCallback = true;
    selector = SYSCALL_DISPATCH_FILTER_BLOCK;
    const int result = target.callback(frames, target.argument);
    selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    inCallback = false;
    testing::allocation::watchThisThread(false);
    return result;
}

using SetProcessCallback = int (*)(jack_client_t*, JackProcessCallback, void*);
using MutexLock = int (*)(pthread_mutex_t*);
SetProcessCallback realSetProcessCallback = nullptr;
MutexLock realMutexLock = nullptr;
MutexLock realMutexTryLock = nullptr;

// The next definition of `name` after this program's own, found on first use (locks are taken before
// static initialisation is over).
template <class Function>
Function next(Function& cached, const char* name)
{
    if (cached == nullptr) cached = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
    return cached;
}

}  // namespace

// Affects later registrations only; a callback already wrapped stays watched.
void watchRegistrations(bool on) { wrapping.store(on); }

Report report()
{
    Report result;
    result.callbacks = callbacks.load();
    result.allocations = testing::allocation::threadEventCount();
    result.locks = locks.load();
    result.systemCallsWatched = dispatchAvailable.load();
    const std::size_t count = systemCallCount.load();
    for (std::size_t i = 0; i < count && i < kMaxSystemCalls; ++i) result.systemCalls.push_back(systemCalls[i].load());
    return result;
}

}  // namespace vorlanix::livetest::realtime

using namespace vorlanix::livetest::realtime;

extern "C" {

__attribute__((visibility("default"))) int jack_set_process_callback(jack_client_t* client,
                                                                     JackProcessCallback callback, void* argument)
{
    // A null callback is passed on as it is, since the trampoline would call it.
    if (!wrapping.load() || callback == nullptr) return next(realSetProcessCallback, "jack_set_process_callback")(client, callback, argument);
    const std::size_t slot = watchedCount.fetch_add(1);
    const auto set = next(realSetProcessCallback, "jack_set_process_callback");
    if (slot >= kMaxCallbacks) return set(client, callback, argument);
    // Filled before registering, because the trampoline may read the slot once JACK knows of it.
    watched[slot] = {callback, argument};
    // The slot index itself travels as the argument: slot 2 comes back to the trampoline as
    // watched[2].
    return set(client, trampoline, reinterpret_cast<void*>(slot));
}

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (inCallback) locks.fetch_add(1, std::memory_order_relaxed);
    return next(realMutexLock, "pthread_mutex_lock")(mutex);
}

__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    // Counts the attempt, so a trylock that finds the mutex busy counts too.
    if (inCallback) locks.fetch_add(1, std::memory_order_relaxed);
    return next(realMutexTryLock, "pthread_mutex_trylock")(mutex);
}

}  // extern "C"
