// Guarded blocks and the fault handler on POSIX: mmap with PROT_NONE neighbours, and SIGSEGV/SIGBUS caught
// on an alternate stack, the faulting address looked up among the live blocks.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "validate/Platform.h"

namespace vorlanix::validate {

namespace {

enum class BlockState : int { Free, Live, ReadOnly, Retired };

// A live block as the fault handler sees it: plain data, read without a lock.
struct BlockEntry {
    std::atomic<int> state{static_cast<int>(BlockState::Free)};
    std::uintptr_t mapBegin = 0;
    std::uintptr_t mapEnd = 0;
    std::uintptr_t dataBegin = 0;
    std::uintptr_t dataEnd = 0;
    char label[120] = {};
};

constexpr int kBlockSlots = 1024;
BlockEntry blocks[kBlockSlots];
std::mutex blocksMutex;

char lastOperation[256] = "none";
int reportFd = -1;

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Async-signal-safe text building.
struct Text {
    char buffer[600];
    std::size_t length = 0;
    void add(const char* text)
    {
        while (*text != '\0' && length + 1 < sizeof buffer) buffer[length++] = *text++;
    }
    void add(std::uintptr_t number)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0 && length + 1 < sizeof buffer) buffer[length++] = digits[--count];
    }
    void addHex(std::uintptr_t number)
    {
        add("0x");
        char digits[20];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[number % 16];
            number /= 16;
        } while (number != 0);
        while (count > 0 && length + 1 < sizeof buffer) buffer[length++] = digits[--count];
    }
};

void describeAddress(Text& text, std::uintptr_t address)
{
    for (const BlockEntry& block : blocks) {
        const int state = block.state.load(std::memory_order_acquire);
        if (state == static_cast<int>(BlockState::Free)) continue;
        if (address < block.mapBegin || address >= block.mapEnd) continue;
        if (state == static_cast<int>(BlockState::Retired) && address >= block.dataBegin && address < block.dataEnd) {
            text.add(block.label);
            text.add(", kept past its call, byte ");
            text.add(address - block.dataBegin);
        } else if (address >= block.dataEnd) {
            text.add("the guard page after ");
            text.add(block.label);
            text.add(", +");
            text.add(address - block.dataEnd);
            text.add(" bytes");
        } else if (address < block.dataBegin) {
            text.add("the guard page before ");
            text.add(block.label);
            text.add(", -");
            text.add(block.dataBegin - address);
            text.add(" bytes");
        } else {
            text.add(state == static_cast<int>(BlockState::ReadOnly) ? "read-only " : "");
            text.add(block.label);
            text.add(", byte ");
            text.add(address - block.dataBegin);
        }
        return;
    }
    text.add("address ");
    text.addHex(address);
    text.add(address < 4096 ? " (a null pointer)" : " (outside every block the host handed over)");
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
    Text text;
    text.add("crash\t");
    switch (signal) {
    case SIGSEGV: text.add("SIGSEGV"); break;
    case SIGBUS: text.add("SIGBUS"); break;
    case SIGILL: text.add("SIGILL"); break;
    case SIGFPE: text.add("SIGFPE"); break;
    case SIGABRT: text.add("SIGABRT (abort)"); break;
    default: text.add("signal "); text.add(static_cast<std::uintptr_t>(signal));
    }
    if (generalProtection(signal, info)) {
        text.add(" from a general-protection fault (no address given: likely a misaligned vector access or a "
                 "non-canonical address)");
    } else if (signal == SIGSEGV || signal == SIGBUS) {
        text.add(" on ");
        describeAddress(text, reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    text.add(", in ");
    text.add(lastOperation);
    text.buffer[text.length++] = '\n';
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


void setState(int slot, BlockState state)
{
    if (slot >= 0) blocks[slot].state.store(static_cast<int>(state), std::memory_order_release);
}

}  // namespace

GuardedBlock::GuardedBlock(std::size_t size, GuardSide side, std::string label) : size_(size)
{
    const std::size_t page = pageSize();
    const std::size_t dataPages = size == 0 ? 1 : (size + page - 1) / page;
    mapSize_ = (dataPages + 2) * page;
    void* map = ::mmap(nullptr, mapSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<std::uint8_t*>(map);
    ::mprotect(map_ + page, dataPages * page, PROT_READ | PROT_WRITE);
    data_ = side == GuardSide::After ? map_ + page + dataPages * page - size : map_ + page;

    const std::lock_guard<std::mutex> lock(blocksMutex);
    for (int slot = 0; slot < kBlockSlots; ++slot) {
        if (blocks[slot].state.load() != static_cast<int>(BlockState::Free)) continue;
        BlockEntry& entry = blocks[slot];
        entry.mapBegin = reinterpret_cast<std::uintptr_t>(map_);
        entry.mapEnd = entry.mapBegin + mapSize_;
        entry.dataBegin = reinterpret_cast<std::uintptr_t>(data_);
        entry.dataEnd = entry.dataBegin + size;
        std::strncpy(entry.label, label.c_str(), sizeof entry.label - 1);
        entry.label[sizeof entry.label - 1] = '\0';
        slot_ = slot;
        entry.state.store(static_cast<int>(BlockState::Live), std::memory_order_release);
        break;
    }
}

GuardedBlock::~GuardedBlock()
{
    {
        const std::lock_guard<std::mutex> lock(blocksMutex);
        setState(slot_, BlockState::Free);
    }
    ::munmap(map_, mapSize_);
}

void GuardedBlock::fill(std::uint8_t byte) { std::memset(data_, byte, size_); }

void GuardedBlock::readOnly()
{
    const std::size_t page = pageSize();
    ::mprotect(map_ + page, mapSize_ - 2 * page, PROT_READ);
    setState(slot_, BlockState::ReadOnly);
}

void GuardedBlock::writable()
{
    const std::size_t page = pageSize();
    ::mprotect(map_ + page, mapSize_ - 2 * page, PROT_READ | PROT_WRITE);
    setState(slot_, BlockState::Live);
}

void GuardedBlock::retire()
{
    const std::size_t page = pageSize();
    // The pages go back to the system; the addresses stay reserved, so that a late access faults here.
    ::madvise(map_ + page, mapSize_ - 2 * page, MADV_DONTNEED);
    ::mprotect(map_ + page, mapSize_ - 2 * page, PROT_NONE);
    setState(slot_, BlockState::Retired);
}

void setLastOperation(const std::string& text)
{
    const std::size_t length = std::min(text.size(), sizeof lastOperation - 1);
    std::memcpy(lastOperation, text.data(), length);
    lastOperation[length] = '\0';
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
