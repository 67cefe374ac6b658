#include "tests/ShiftedCall.h"

#if defined(VORLANIX_HAVE_SHIFTED_CALLS)

namespace vorlanix::testing {

// The routine itself, in assembly: no compiler keeps a chosen misalignment across a call. Its own name
// (an assembler label, the same on ELF and COFF) is local to this file.
extern "C" std::uint64_t vorlanixShiftedCallRoutine(const void* function, const std::uint32_t* words,
                                                    std::uint32_t count, std::uint32_t shift, const void* object)
    __asm__("vorlanix_shifted_call_routine");

// cdecl: function 8(%ebp), words 12, count 16, shift 20, object 24. Below the saved registers: room for
// the words, rounded down to 16 bytes, plus the shift; the words are copied there, ECX gets the object,
// and after the call the stack pointer comes back from EBP, whoever removed the arguments.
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
    "    call *8(%ebp)\n"
    "    leal -12(%ebp), %esp\n"
    "    popl %ebx\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");

std::uint64_t callShifted(const void* function, const std::uint32_t* words, std::uint32_t count,
                          std::uint32_t shift, const void* object)
{
    return vorlanixShiftedCallRoutine(function, words, count, shift, object);
}

}  // namespace vorlanix::testing

#endif
