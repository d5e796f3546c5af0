// Looking up a module's export as a pointer of the export's own exact type: the one place the
// untyped result of GetProcAddress is cast. Callers name the contract's typedef (GetMp4LibFn,
// AacCreateAudio3Fn, ...), so the calling convention and the argument sizes come from the
// contract and never from the call site.
#pragma once

#include <windows.h>

#include <type_traits>

// Null when the export or the module is missing (GetProcAddress with a null module would
// search the program itself).
template <typename Fn>
Fn ModuleExport(HMODULE module, const char* name) {
    static_assert(std::is_pointer<Fn>::value &&
                      std::is_function<typename std::remove_pointer<Fn>::type>::value,
                  "an export is looked up as a function pointer of its contract's type");
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
