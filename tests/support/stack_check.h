// Calls made by hand the way an MSVC-built caller makes them, with the stack pointer measured
// around the call: shows whether the callee popped its arguments (thiscall, stdcall) or left
// them to the caller (cdecl).
#pragma once

#include <stdint.h>

namespace m4atest {

// Calls `fn` with ECX = `self` and `count` 32-bit words pushed right to left (args[0] ends up
// first); returns its EAX and stores in *calleePopped how many argument bytes the callee
// removed from the stack (0 for cdecl, 4 * count for a callee that pops them all).
uint32_t CallMeasuringStack(const void* fn, void* self, const uint32_t* args, uint32_t count,
                            int32_t* calleePopped);

}  // namespace m4atest
