// Redirecting one import of a loaded module (its import address table slot), so a test sees
// or steers the plug-in's system calls: message boxes, file reads and writes, moves.
#pragma once

#include <windows.h>

namespace m4atest {

// The slot of `function` in `module`'s import table for `dll`; null if not imported.
void** FindImport(HMODULE module, const char* dll, const char* function);
// Points the slot at `replacement`; returns what was there (null if not imported).
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);

}  // namespace m4atest
