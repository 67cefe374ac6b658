// A thread under a seccomp filter that traps every system call but the return from a signal handler; the
// handler records the call's number and makes it fail with ENOSYS, so that the thread goes on.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include "validate/Platform.h"

namespace vorlanix::validate {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArchitecture = 0;
#endif

constexpr std::size_t kMaxCalls = 64;
std::atomic<long> recorded[kMaxCalls];
std::atomic<std::size_t> recordedCount{0};

void onSystemCall(int, siginfo_t* info, void* context)
{
    const std::size_t slot = recordedCount.fetch_add(1);
    if (slot < kMaxCalls) recorded[slot].store(info->si_syscall);
    auto* state = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    state->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__i386__)
    state->uc_mcontext.gregs[REG_EAX] = -ENOSYS;
#elif defined(__aarch64__)
    state->uc_mcontext.regs[0] = static_cast<unsigned long long>(-ENOSYS);
#endif
}

struct Job {
    void (*work)(void*);
    void* context;
    std::atomic<int> state{0};  // 0 starting, 1 filtered and working, 2 done, -1 no filter
};

void* filtered(void* argument)
{
    auto* job = static_cast<Job*>(argument);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (kArchitecture == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        job->state.store(-1);
        return nullptr;
    }
    job->state.store(1);
    job->work(job->context);
    job->state.store(2);
    // No way out that makes no system call: wait for the end of the process.
    for (;;) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace

bool runWithoutSystemCalls(void (*work)(void*), void* context, std::vector<long>& calls, std::string& why)
{
    struct sigaction action {};
    action.sa_sigaction = onSystemCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSYS, &action, nullptr);
    recordedCount = 0;
    static Job* job = nullptr;  // lives until the process ends, as its thread does
    job = new Job{work, context};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, filtered, job) != 0) {
        why = "cannot start a thread";
        return false;
    }
    pthread_detach(thread);
    while (job->state.load() == 0 || job->state.load() == 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (job->state.load() == -1) {
        why = "the system refuses a seccomp filter here";
        return false;
    }
    const std::size_t count = std::min(recordedCount.load(), kMaxCalls);
    for (std::size_t index = 0; index < count; ++index) calls.push_back(recorded[index].load());
    return true;
}

}  // namespace vorlanix::validate
