// Guarded blocks and the fault handler on Windows: VirtualAlloc with PAGE_NOACCESS neighbours, and a
// vectored exception handler that names what a fatal exception hit and ends the process at once, before
// any handler of the module's or of the C runtime's can hide it.
#include <windows.h>

#include <io.h>
#include <signal.h>

#include <cstring>
#include <new>

#include "validate/FaultReport.h"
#include "validate/Platform.h"
#include "validate/Protocol.h"

namespace vorlanix::validate {

namespace {

HANDLE reportFile = INVALID_HANDLE_VALUE;

std::size_t pageSize()
{
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

void protect(std::uint8_t* begin, std::size_t size, DWORD protection)
{
    DWORD previous = 0;
    VirtualProtect(begin, size, protection, &previous);
}

[[noreturn]] void report(fault::Text& text)
{
    text.add(", in ");
    text.add(fault::lastOperation());
    text.end();
    if (reportFile != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(reportFile, text.buffer, static_cast<DWORD>(text.length), &written, nullptr);
    }
    TerminateProcess(GetCurrentProcess(), kFaultExitStatus);
    for (;;) {
    }
}

// The fatal exceptions by name; others (a C++ exception, a debugger's notice) go on their way.
const char* exceptionName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer divide by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "floating-point divide by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "floating-point invalid operation";
    case EXCEPTION_FLT_OVERFLOW: return "floating-point overflow";
    case EXCEPTION_FLT_UNDERFLOW: return "floating-point underflow";
    case EXCEPTION_FLT_INEXACT_RESULT: return "floating-point inexact result";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "floating-point denormal operand";
    case EXCEPTION_FLT_STACK_CHECK: return "floating-point stack check";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data access";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "noncontinuable exception";
    case 0xC0000374: return "heap corruption";
    case 0xC0000409: return "fail-fast (stack buffer overrun)";
    default: return nullptr;
    }
}

LONG CALLBACK onException(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const char* name = exceptionName(record.ExceptionCode);
    if (name == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    fault::Text text;
    text.add("crash\t");
    text.add(name);
    const bool memory =
        record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
    if (memory && record.NumberParameters >= 2) {
        const ULONG_PTR kind = record.ExceptionInformation[0];
        const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
        if (address == ~std::uintptr_t{0}) {
            // What the system reports of a general-protection fault: no address at all.
            text.add(" from a general-protection fault (no address given: likely a misaligned vector access or a "
                     "non-canonical address)");
        } else {
            text.add(kind == 0 ? " (read) on " : kind == 1 ? " (write) on " : " (execution) on ");
            fault::describeAddress(text, address);
        }
    }
    report(text);
}

void onAbort(int)
{
    fault::Text text;
    text.add("crash\tabort");
    report(text);
}

}  // namespace

GuardedBlock::GuardedBlock(std::size_t size, GuardSide side, std::string label) : size_(size)
{
    const std::size_t page = pageSize();
    const fault::BlockLayout layout = fault::layBlock(size, side, page);
    mapSize_ = layout.mapSize;
    map_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, mapSize_, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    if (map_ == nullptr) throw std::bad_alloc();
    protect(map_ + page, layout.dataPages * page, PAGE_READWRITE);
    data_ = map_ + layout.dataOffset;
    slot_ = fault::enterBlock(map_, mapSize_, data_, size, label);
}

GuardedBlock::~GuardedBlock()
{
    fault::leaveBlock(slot_);
    VirtualFree(map_, 0, MEM_RELEASE);
}

void GuardedBlock::fill(std::uint8_t byte) { std::memset(data_, byte, size_); }

void GuardedBlock::readOnly()
{
    const std::size_t page = pageSize();
    protect(map_ + page, mapSize_ - 2 * page, PAGE_READONLY);
    fault::setState(slot_, fault::BlockState::ReadOnly);
}

void GuardedBlock::writable()
{
    const std::size_t page = pageSize();
    protect(map_ + page, mapSize_ - 2 * page, PAGE_READWRITE);
    fault::setState(slot_, fault::BlockState::Live);
}

void GuardedBlock::retire()
{
    // The addresses stay reserved and committed but unreachable, so that a late access faults here.
    const std::size_t page = pageSize();
    protect(map_ + page, mapSize_ - 2 * page, PAGE_NOACCESS);
    fault::setState(slot_, fault::BlockState::Retired);
}

void installFaultHandler(int fd)
{
    reportFile = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // Room for the handler on a thread whose stack has overflowed.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
    // No dialog boxes: a fault ends the process, it waits for no one.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    AddVectoredExceptionHandler(1, onException);
    signal(SIGABRT, onAbort);
}

}  // namespace vorlanix::validate
