// Guarded blocks and the fault handler on POSIX: mmap with PROT_NONE neighbours, and SIGSEGV/SIGBUS caught
// on an alternate stack, the faulting address looked up among the live blocks.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "validate/FaultReport.h"
#include "validate/Platform.h"

namespace vorlanix::validate {

namespace {

int reportFd = -1;

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// A general-protection fault on x86: the kernel sends SIGSEGV with SI_KERNEL and no address (si_addr 0),
// which is no null pointer. Ordinary code meets one through an aligned vector access (movaps, movdqa) on
// an address off its 16 bytes, or through a non-canonical address.
bool generalProtection([[maybe_unused]] int signal, [[maybe_unused]] const siginfo_t* info)
{
#if defined(__x86_64__) || defined(__i386__)
    return signal == SIGSEGV && info->si_code == SI_KERNEL;
#else
    return false;
#endif
}

void onFatalSignal(int signal, siginfo_t* info, void*)
{
    fault::Text text;
    text.add("crash\t");
    switch (signal) {
    case SIGSEGV: text.add("SIGSEGV"); break;
    case SIGBUS: text.add("SIGBUS"); break;
    case SIGILL: text.add("SIGILL"); break;
    case SIGFPE:
        text.add("SIGFPE");
        if (info->si_code == FPE_INTDIV) text.add(" (an integer division by zero)");
        if (info->si_code == FPE_INTOVF) text.add(" (an integer overflow)");
        break;
    case SIGABRT: text.add("SIGABRT (abort)"); break;
    default: text.add("signal "); text.add(static_cast<std::uintptr_t>(signal));
    }
    if (generalProtection(signal, info)) {
        text.add(" from a general-protection fault (no address given: likely a misaligned vector access or a "
                 "non-canonical address)");
    } else if (signal == SIGSEGV || signal == SIGBUS) {
        text.add(" on ");
        fault::describeAddress(text, reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    text.add(", in ");
    text.add(fault::lastOperation());
    text.end();
    if (reportFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(reportFd, text.buffer, text.length);
    }
    // Let the signal end the process as it would have: the driver sees the signal too.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    raise(signal);
}

}  // namespace

GuardedBlock::GuardedBlock(std::size_t size, GuardSide side, std::string label) : size_(size)
{
    const std::size_t page = pageSize();
    const fault::BlockLayout layout = fault::layBlock(size, side, page);
    mapSize_ = layout.mapSize;
    void* map = ::mmap(nullptr, mapSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<std::uint8_t*>(map);
    ::mprotect(map_ + page, layout.dataPages * page, PROT_READ | PROT_WRITE);
    data_ = map_ + layout.dataOffset;
    slot_ = fault::enterBlock(map_, mapSize_, data_, size, label);
}

GuardedBlock::~GuardedBlock()
{
    fault::leaveBlock(slot_);
    ::munmap(map_, mapSize_);
}

void GuardedBlock::fill(std::uint8_t byte) { std::memset(data_, byte, size_); }

void GuardedBlock::readOnly()
{
    const std::size_t page = pageSize();
    ::mprotect(map_ + page, mapSize_ - 2 * page, PROT_READ);
    fault::setState(slot_, fault::BlockState::ReadOnly);
}

void GuardedBlock::writable()
{
    const std::size_t page = pageSize();
    ::mprotect(map_ + page, mapSize_ - 2 * page, PROT_READ | PROT_WRITE);
    fault::setState(slot_, fault::BlockState::Live);
}

void GuardedBlock::retire()
{
    const std::size_t page = pageSize();
    // The pages go back to the system; the addresses stay reserved, so that a late access faults here.
    ::madvise(map_ + page, mapSize_ - 2 * page, MADV_DONTNEED);
    ::mprotect(map_ + page, mapSize_ - 2 * page, PROT_NONE);
    fault::setState(slot_, fault::BlockState::Retired);
}

void installFaultHandler(int fd)
{
    reportFd = fd;
    static std::uint8_t alternateStack[1 << 16];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
}

}  // namespace vorlanix::validate
