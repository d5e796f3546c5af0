// The calling conventions of every table and export between the host, the plug-in and its
// companion modules, defined once. The other side is built with MSVC: exports are cdecl with
// plain names, table entries thiscall (the object in ECX, the callee pops its arguments).
#pragma once

#if defined(_MSC_VER)
#define M4A_THISCALL __thiscall
#else
#define M4A_THISCALL __attribute__((thiscall))
#endif
#define M4A_CDECL __cdecl
