#include "tests/support/stack_check.h"

// ESP is kept in ESI across the call and read into EDI after it, so nothing the compiler
// does around the call can hide a callee that pops too much or too little.
extern "C" uint32_t m4atest_CallMeasuringStack(const void* fn, void* self, const uint32_t* args,
                                               uint32_t count, int32_t* calleePopped);
asm(R"(
    .text
    .globl _m4atest_CallMeasuringStack
_m4atest_CallMeasuringStack:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  %esp, %esi
    movl  16(%ebp), %ebx
    movl  20(%ebp), %ecx
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%ebx,%ecx,4)
    jmp   1b
2:  movl  20(%ebp), %ebx
    movl  12(%ebp), %ecx
    call  *8(%ebp)
    movl  %esp, %edi
    movl  %esi, %esp
    subl  %esi, %edi
    leal  (%edi,%ebx,4), %edi
    movl  24(%ebp), %ecx
    movl  %edi, (%ecx)
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");

namespace m4atest {

uint32_t CallMeasuringStack(const void* fn, void* self, const uint32_t* args, uint32_t count,
                            int32_t* calleePopped) {
    return m4atest_CallMeasuringStack(fn, self, args, count, calleePopped);
}

}  // namespace m4atest
