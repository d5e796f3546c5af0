// Calls made by hand the way an MSVC-built caller makes them, with the stack pointer measured
// around the call: shows whether the callee popped its arguments (thiscall, stdcall) or left
// them to the caller (cdecl). One convention for every suite: the bytes the callee popped.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

namespace m4atest {

struct MeasuredCall {
    uint32_t result = 0;       // EAX
    int32_t calleePopped = 0;  // argument bytes the callee removed: 0 for cdecl, 4 per word
};                             // for a callee that pops them all

// Calls `fn` with ECX = `self` and `words` pushed right to left (words[0] ends up first).
MeasuredCall CallMeasuringStack(const void* fn, void* self, const std::vector<uint32_t>& words);

// The same with each argument (an integer or a pointer) as one 32-bit word.
template <typename... Args>
MeasuredCall MeasureCall(const void* fn, void* self, Args... args) {
    return CallMeasuringStack(fn, self, {uint32_t(uintptr_t(args))...});
}

// Calls `fn` as CallMeasuringStack does, with ESP at the call `misalignment` bytes (0, 4, 8 or
// 12) past a 16-byte boundary: what an MSVC-built caller, which keeps only 4 bytes, may hand
// over. Returns EAX.
uint32_t CallWithStackMisaligned(uint32_t misalignment, const void* fn, void* self,
                                 const std::vector<uint32_t>& words);
template <typename... Args>
uint32_t CallMisaligned(uint32_t misalignment, const void* fn, void* self, Args... args) {
    return CallWithStackMisaligned(misalignment, fn, self, {uint32_t(uintptr_t(args))...});
}
// The check on itself: a callee that reports ESP at its caller's call instruction sees each
// misalignment asked for.
::testing::AssertionResult StackCanBeMisaligned();

// The check on itself, for every suite that relies on it: a cdecl control leaves its six
// words to the caller and a thiscall control pops all of them, each handing back its result.
::testing::AssertionResult StackCheckTellsCdeclFromThiscall();

}  // namespace m4atest
