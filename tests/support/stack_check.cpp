/*
 * Calls 32-bit x86 functions through hand-written assembly, so that a test can see how many
 * argument bytes a callee removes from the stack, or run it with ESP at a chosen offset from a
 * 16-byte boundary. The C++ wrappers pass a vector of 32-bit words to the assembly routines, which
 * push them, load `self` into ECX and call. The two checks at the end turn the routines on callees
 * with known behaviour, to show that the measurements themselves can be relied on.
 */
#include "tests/support/stack_check.h"

// ESP is kept in ESI across the call and read into EDI after it, so nothing the compiler
// does around the call can hide a callee that pops too much or too little.
extern "C" uint32_t m4atest_CallMeasuringStack(const void* fn, void* self, const uint32_t* args,
                                               uint32_t count, int32_t* calleePopped);
// Words are pushed last to first, so `args[0]` ends up on top, as both cdecl and thiscall expect.
// EBX holds the count across the call, so the callee must preserve EBX and ESI. ESP after the call
// minus ESI, plus 4 * count, is what the callee popped: with six words, -24 + 24 = 0 for cdecl and
// 0 + 24 = 24 for thiscall. EAX is left alone after the call, so the callee's result is returned.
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

// The same call with ESP lowered first to a 16-byte boundary and then by the padding that leaves
// it `misalignment` bytes past one once the words are pushed.
extern "C" uint32_t m4atest_CallWithStackMisaligned(const void* fn, void* self,
                                                    const uint32_t* args, uint32_t count,
                                                    uint32_t misalignment);
// The padding is -(4 * count + misalignment) mod 16. For one word and a misalignment of 8 it is 4,
// and the push takes 4 more, leaving ESP 8 below a boundary, which is also 8 past one. Restoring
// ESP from ESI makes either calling convention work.
asm(R"(
    .text
    .globl _m4atest_CallWithStackMisaligned
_m4atest_CallWithStackMisaligned:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  %esp, %esi
    movl  20(%ebp), %ecx
    leal  (,%ecx,4), %eax
    addl  24(%ebp), %eax
    negl  %eax
    andl  $15, %eax
    andl  $-16, %esp
    subl  %eax, %esp
    movl  16(%ebp), %ebx
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%ebx,%ecx,4)
    jmp   1b
2:  movl  12(%ebp), %ecx
    call  *8(%ebp)
    movl  %esi, %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret

    .globl _m4atest_CallersStackOffset
_m4atest_CallersStackOffset:
    leal  4(%esp), %eax
    andl  $15, %eax
    ret
)");
// Adding 4 skips the return address, giving the caller's ESP just before the call instruction,
// modulo 16.
extern "C" uint32_t m4atest_CallersStackOffset();

namespace m4atest {
namespace {

extern "C" int32_t __cdecl CdeclSix(int32_t a, int32_t, int32_t, int32_t, int32_t, int32_t f) {
    return a + f;
}
// Adding `self` to the result shows that ECX reached the callee.
int32_t __attribute__((thiscall)) ThiscallSix(void* self, int32_t a, int32_t, int32_t, int32_t,
                                              int32_t, int32_t f) {
    return a + f + int32_t(uintptr_t(self));
}

}  // namespace

MeasuredCall CallMeasuringStack(const void* fn, void* self, const std::vector<uint32_t>& words) {
    MeasuredCall call;
    call.result = m4atest_CallMeasuringStack(fn, self, words.data(), uint32_t(words.size()),
                                             &call.calleePopped);
    return call;
}

uint32_t CallWithStackMisaligned(uint32_t misalignment, const void* fn, void* self,
                                 const std::vector<uint32_t>& words) {
    return m4atest_CallWithStackMisaligned(fn, self, words.data(), uint32_t(words.size()),
                                           misalignment);
}

::testing::AssertionResult StackCanBeMisaligned() {
    // Zero to three words give each possible padding (0, 4, 8 and 12) for each misalignment.
    for (uint32_t misalignment : {0u, 4u, 8u, 12u})
        for (uint32_t words = 0; words < 4; ++words) {
            const uint32_t seen = CallWithStackMisaligned(
                misalignment, reinterpret_cast<const void*>(&m4atest_CallersStackOffset),
                nullptr, std::vector<uint32_t>(words, 0));
            if (seen != misalignment)
                return ::testing::AssertionFailure()
                       << "asked for ESP " << misalignment << " bytes past a boundary with "
                       << words << " words, the callee saw " << seen;
        }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult StackCheckTellsCdeclFromThiscall() {
    MeasuredCall cdecl = MeasureCall(reinterpret_cast<const void*>(&CdeclSix), nullptr, 1, 2, 3,
                                     4, 5, 6);
    if (cdecl.result != 7 || cdecl.calleePopped != 0)
        return ::testing::AssertionFailure()
               << "a cdecl callee leaves its arguments: result " << cdecl.result << ", popped "
               << cdecl.calleePopped;
    // The pointer value 100 is only added, never dereferenced: 1 + 6 + 100 = 107.
    MeasuredCall thiscall = MeasureCall(reinterpret_cast<const void*>(&ThiscallSix),
                                        reinterpret_cast<void*>(100), 1, 2, 3, 4, 5, 6);
    if (thiscall.result != 107 || thiscall.calleePopped != 24)
        return ::testing::AssertionFailure()
               << "a thiscall callee removes its six arguments: result " << thiscall.result
               << ", popped " << thiscall.calleePopped;
    return ::testing::AssertionSuccess();
}

}  // namespace m4atest
