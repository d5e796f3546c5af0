// Paths and files as this program handles them: full paths by the wide API, the 8-bit names the
// plug-in is given for files of ours, and reading and writing whole blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "m4a_encode/run_folder.h"

namespace own_files {

// Long paths: the wide API takes them; the plug-in's names stay below MAX_PATH.
constexpr DWORD kPathChars = run_folder::kPathChars;
// The longest name the plug-in's 8-bit file functions take (MAX_PATH less the zero), and the
// longest path of its own module it takes (a wide buffer of 520).
constexpr size_t kPluginNameChars = MAX_PATH - 1;
constexpr size_t kPluginModuleChars = 520 - 1;
// A file name has at most 255 characters (and 255 bytes of UTF-8 where Linux holds it).
constexpr size_t kFileNameChars = 255;

// How the plug-in can be given a name: in 8 bits exactly, else by its folder's short form,
// which must be ASCII (as the plug-in itself falls back to it); `ansi` holds kPathChars.
enum class Naming { Ok, NotExpressible, TooLong };
Naming PluginNameFor(const wchar_t* path, char* ansi, size_t limit);

bool FullPath(const wchar_t* path, wchar_t* full);
// The file's name in `path`: what follows its last separator (\ or /), or a drive's colon
// ("C:name"); the whole of a path without either.
const wchar_t* NameOf(const wchar_t* path);
// The folder part of `path`, with its separator ("" when it names none).
void FolderOf(const wchar_t* path, wchar_t* folder);
// `name` in the folder of the file at `path`; false when that is too long.
bool Beside(const wchar_t* path, const wchar_t* name, wchar_t* besidePath);
// `name` in this program's folder.
bool BesideProgram(const wchar_t* name, wchar_t* path);
bool DefaultConfig(wchar_t* path);
inline DWORD Attributes(const wchar_t* path) { return GetFileAttributesW(path); }
inline bool IsFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
// The system's temporary folder, with its separator; false when the system cannot say.
bool TempFolder(wchar_t* folder);
// Free bytes on the drive of `folder`; ~0 when unknown.
uint64_t FreeBytes(const wchar_t* folder);

// Reads exactly `bytes`; on a short file sets ERROR_HANDLE_EOF. A byte_source::Source reader.
bool ReadFileAt(void* context, uint64_t offset, void* buffer, uint32_t bytes);
// False with the cause in GetLastError (ERROR_DISK_FULL for a short write).
bool WriteAll(HANDLE file, const void* bytes, uint32_t count);

// The reserved device names, also with an extension ("aux.m4a") or trailing spaces.
bool IsDeviceName(const wchar_t* name);

// Both handles name the same file.
bool SameFile(HANDLE a, HANDLE b);

}  // namespace own_files
