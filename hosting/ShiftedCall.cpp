#include "hosting/ShiftedCall.h"

#if defined(VORLANIX_HAVE_SHIFTED_CALLS)

namespace vorlanix::hosting {

// The routine itself, in assembly: no compiler keeps a chosen misalignment across a call. Its own name
// (an assembler label, the same on ELF and COFF) is local to this file.
extern "C" std::uint64_t vorlanixShiftedCallRoutine(const void* function, const std::uint32_t* words,
                                                    std::uint32_t count, std::uint32_t shift, const void* object,
                                                    std::uint32_t* preserved)
    __asm__("vorlanix_shifted_call_routine");

// cdecl: function 8(%ebp), words 12, count 16, shift 20, object 24, preserved 28. Below the saved
// registers: room for the words, rounded down to 16 bytes, plus the shift; the words are copied there, ECX
// gets the object, EBX, ESI and EDI get marks, and after the call the stack pointer comes back from EBP,
// whoever removed the arguments. *preserved becomes 1 if the callee kept the marks (it must keep EBP too,
// or the routine's own return fails).
__asm__(
    ".text\n"
    ".p2align 4\n"
    "vorlanix_shifted_call_routine:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl %ebx\n"
    "    movl 16(%ebp), %ecx\n"
    "    leal 0(,%ecx,4), %eax\n"
    "    movl %esp, %edx\n"
    "    subl %eax, %edx\n"
    "    subl $16, %edx\n"
    "    andl $-16, %edx\n"
    "    addl 20(%ebp), %edx\n"
    "    movl %edx, %esp\n"
    "    movl 12(%ebp), %esi\n"
    "    movl %esp, %edi\n"
    "    cld\n"
    "    rep movsl\n"
    "    movl 24(%ebp), %ecx\n"
    "    movl $0x1BADB002, %ebx\n"
    "    movl $0x51515151, %esi\n"
    "    movl $0xD1D1D1D1, %edi\n"
    "    call *8(%ebp)\n"
    "    cmpl $0x1BADB002, %ebx\n"
    "    jne 1f\n"
    "    cmpl $0x51515151, %esi\n"
    "    jne 1f\n"
    "    cmpl $0xD1D1D1D1, %edi\n"
    "    jne 1f\n"
    "    movl 28(%ebp), %ecx\n"
    "    movl $1, (%ecx)\n"
    "1:\n"
    "    leal -12(%ebp), %esp\n"
    "    popl %ebx\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");

std::uint64_t callShifted(const void* function, const std::uint32_t* words, std::uint32_t count,
                          std::uint32_t shift, const void* object, bool& preserved)
{
    std::uint32_t kept = 0;
    const std::uint64_t result = vorlanixShiftedCallRoutine(function, words, count, shift, object, &kept);
    preserved = kept == 1;
    return result;
}

}  // namespace vorlanix::hosting

#endif
