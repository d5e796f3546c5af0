/*
 * Picks input files by extension and opens them for reading, handing the open file to OpenWav or
 * returning null with a message in *error.
 */
#include "host/input.h"

#include <wchar.h>
#include <windows.h>

#include "host/console.h"
#include "host/wav_input.h"

namespace input {
namespace {

bool EndsWith(const wchar_t* path, const wchar_t* extension) {
    size_t n = wcslen(path), e = wcslen(extension);
    // The length test comes first so path + n - e stays inside the string; a bare ".wav" (4 > 4)
    // is refused, "a.wav" compares from offset 1.
    return n > e && _wcsicmp(path + n - e, extension) == 0;
}

}  // namespace

bool IsInputName(const wchar_t* path) {
    return EndsWith(path, L".wav") || EndsWith(path, L".flac");
}

std::unique_ptr<PcmInput> Open(const wchar_t* path, const wchar_t* name, std::string* error) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND)
            *error = std::string(console::U8(name)) + ": no such file";
        else
            *error = std::string("cannot open ") + console::U8(name) + ": " +
                     console::SystemText(why);
        return nullptr;
    }
    // Tested after the open, so a missing .flac file is reported as missing, not as unsupported.
    if (EndsWith(path, L".flac")) {
        CloseHandle(file);
        *error = std::string(console::U8(name)) + ": FLAC input is not supported by this build";
        return nullptr;
    }
    // Any other extension lands here too, even one IsInputName refuses.
    return OpenWav(file, name, error);
}

}  // namespace input
