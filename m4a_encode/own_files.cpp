/*
 * Turns paths into the forms the system and the plug-in can take, and moves whole blocks between
 * memory and file handles. The path helpers rest on NameOf, which decides where the folder ends
 * and the name begins. Results go into buffers of the caller that must hold kPathChars characters,
 * and a path that does not fit is reported as a failure, not cut short.
 */
#include "m4a_encode/own_files.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace own_files {
namespace {

// The 8-bit name the plug-in can be given for `wide`: exactly the same file, never a
// look-alike.
bool ToAnsiExactly(const wchar_t* wide, char* ansi, int size) {
    // With a UTF-8 code page WideCharToMultiByte refuses both the no-best-fit flag and the lossy
    // pointer, so neither is passed there.
    bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, ansi, size,
                                nullptr, utf8 ? nullptr : &lossy);
    if (n <= 0 || lossy) return false;
    // Converting back and comparing catches what the lossy flag cannot report under UTF-8, such as
    // an unpaired surrogate turned into a replacement character.
    thread_local wchar_t back[kPathChars];
    if (!MultiByteToWideChar(CP_ACP, 0, ansi, -1, back, kPathChars)) return false;
    return wcscmp(back, wide) == 0;
}

bool Ascii(const wchar_t* text) {
    for (; *text; ++text)
        if (*text < 0x20 || *text > 0x7E) return false;
    return true;
}

}  // namespace

Naming PluginNameFor(const wchar_t* path, char* ansi, size_t limit) {
    if (!ToAnsiExactly(path, ansi, int(kPathChars))) {
        thread_local wchar_t folder[kPathChars], shortened[kPathChars];
        const wchar_t* name = NameOf(path);
        // Without a folder part there is nothing to shorten.
        if (name == path) return Naming::NotExpressible;
        FolderOf(path, folder);
        // The file name (ours) is ASCII; the folder's short form must be too.
        DWORD n = GetShortPathNameW(folder, shortened, kPathChars);
        // When the buffer is too small, n is the size needed, at least kPathChars, so the one
        // comparison covers that as well as a joined path that would not fit with its zero.
        if (n == 0 || n + wcslen(name) >= kPathChars || !Ascii(shortened) || !Ascii(name))
            return Naming::NotExpressible;
        wcscat(shortened, name);
        if (!ToAnsiExactly(shortened, ansi, int(kPathChars))) return Naming::NotExpressible;
    }
    // On TooLong the name stays in `ansi`, so that File::Create can tell its length.
    return strlen(ansi) > limit ? Naming::TooLong : Naming::Ok;
}

bool FullPath(const wchar_t* path, wchar_t* full) {
    DWORD n = GetFullPathNameW(path, kPathChars, full, nullptr);
    // A result that does not fit comes back as the size needed, which is never below kPathChars.
    return n > 0 && n < kPathChars;
}

const wchar_t* NameOf(const wchar_t* path) {
    const wchar_t* name = path;
    // A colon separates only at index 1: "C:song.wav" gives "song.wav", while "C:\a.m4a:x" gives
    // "a.m4a:x", colon included, which CheckName then refuses.
    for (const wchar_t* c = path; *c; ++c)
        if (*c == L'\\' || *c == L'/' || (*c == L':' && c == path + 1)) name = c + 1;
    return name;
}

void FolderOf(const wchar_t* path, wchar_t* folder) {
    const size_t n = size_t(NameOf(path) - path);
    wmemmove(folder, path, n);
    folder[n] = L'\0';
}

bool Beside(const wchar_t* path, const wchar_t* name, wchar_t* besidePath) {
    const size_t folder = size_t(NameOf(path) - path);  // `besidePath` may be `path`
    if (folder + wcslen(name) >= kPathChars) return false;
    wmemmove(besidePath, path, folder);
    wcscpy(besidePath + folder, name);
    return true;
}

bool BesideProgram(const wchar_t* name, wchar_t* path) {
    DWORD n = GetModuleFileNameW(nullptr, path, kPathChars);
    // A truncated module path returns the full buffer size, so n must be below it. Beside then
    // works with one buffer as source and target.
    return n > 0 && n < kPathChars && Beside(path, name, path);
}

bool DefaultConfig(wchar_t* path) {
    wchar_t appData[kPathChars];
    DWORD n = GetEnvironmentVariableW(L"APPDATA", appData, kPathChars);
    // With APPDATA unset or too long, the settings file is looked for in the program's own folder.
    if (n == 0 || n >= kPathChars) return BesideProgram(L"m4a-encode.ini", path);
    return _snwprintf(path, kPathChars, L"%ls\\m4a-encode.ini", appData) > 0;
}

bool TempFolder(wchar_t* folder) {
    DWORD n = GetTempPathW(kPathChars, folder);
    return n > 0 && n < kPathChars;
}

uint64_t FreeBytes(const wchar_t* folder) {
    ULARGE_INTEGER free;
    // The first figure is what this user may still write, so a disk quota counts.
    return GetDiskFreeSpaceExW(folder, &free, nullptr, nullptr) ? free.QuadPart : ~uint64_t(0);
}

bool ReadFileAt(void* context, uint64_t offset, void* buffer, uint32_t bytes) {
    // The context is the file handle itself. Each call moves its file position, so two threads
    // must not read through one handle at once.
    HANDLE file = static_cast<HANDLE>(context);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    for (uint8_t* to = static_cast<uint8_t*>(buffer); bytes > 0;) {
        DWORD got = 0;
        if (!ReadFile(file, to, bytes, &got, nullptr)) return false;
        // A successful read of no bytes is the end of the file and sets no error, so one is set
        // here for callers that report GetLastError.
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        to += got;
        bytes -= got;
    }
    return true;
}

bool WriteAll(HANDLE file, const void* bytes, uint32_t count) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, count, &written, nullptr)) return false;
    // A short write on a full disk reports success with fewer bytes.
    if (written != count) SetLastError(ERROR_DISK_FULL);
    return written == count;
}

bool IsDeviceName(const wchar_t* name) {
    static const wchar_t* const kDevices[] = {L"CON",    L"PRN",     L"AUX", L"NUL",
                                              L"CONIN$", L"CONOUT$", L"COM", L"LPT"};
    // The base is what stands before the first dot, less trailing spaces: "aux.m4a" gives 3 and
    // "nul .txt" gives 3 as well.
    size_t base = wcscspn(name, L".");
    while (base > 0 && name[base - 1] == L' ') --base;
    for (const wchar_t* device : kDevices) {
        size_t n = wcslen(device);
        if (_wcsnicmp(name, device, n) != 0) continue;
        bool numbered = wcscmp(device, L"COM") == 0 || wcscmp(device, L"LPT") == 0;
        if (!numbered && base == n) return true;
        // COM and LPT need exactly one digit from 1 to 9: "com1.m4a" has base 4 and matches,
        // "com10" has base 5 and does not.
        if (numbered && base == n + 1 && name[n] >= L'1' && name[n] <= L'9') return true;
    }
    return false;
}

bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    // Volume serial and file index identify the file whatever path led to it, so a hard link
    // counts as the same. An invalid handle, or one that cannot be queried, gives false.
    return a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE &&
           GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace own_files
