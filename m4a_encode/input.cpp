#include "m4a_encode/input.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "m4a_encode/text.h"
#include "m4a_encode/flac_input.h"
#include "m4a_encode/wav_input.h"

namespace input {
namespace {

bool EndsWith(const wchar_t* path, const wchar_t* extension) {
    size_t n = wcslen(path), e = wcslen(extension);
    return n > e && _wcsicmp(path + n - e, extension) == 0;
}

// "fLaC" at the start, or right after an ID3v2 tag (10 bytes of header, a size in 7-bit bytes,
// and a footer of 10 when flagged).
bool StartsFlac(HANDLE file) {
    uint8_t head[10] = {};
    DWORD got = 0;
    if (!ReadFile(file, head, sizeof head, &got, nullptr) || got < 4) return false;
    if (LooksLikeFlac(head)) return true;
    if (got < 10 || memcmp(head, "ID3", 3) != 0) return false;
    uint32_t size = 10 + (head[5] & 0x10 ? 10 : 0);
    for (int i = 6; i < 10; ++i) size += uint32_t(head[i] & 0x7F) << (7 * (9 - i));
    uint8_t marker[4] = {};
    return SetFilePointer(file, LONG(size), nullptr, FILE_BEGIN) == size &&
           ReadFile(file, marker, sizeof marker, &got, nullptr) && got == 4 &&
           LooksLikeFlac(marker);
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
            *error = std::string(text::U8(name)) + ": no such file";
        else
            *error = std::string("cannot open ") + text::U8(name) + ": " +
                     text::SystemText(why);
        return nullptr;
    }
    // Known by its first bytes, whatever its name: a FLAC stream, perhaps behind an ID3v2 tag.
    if (StartsFlac(file)) {
        CloseHandle(file);
        std::string why;
        std::unique_ptr<PcmInput> flac = OpenFlac(path, &why);
        if (!flac) *error = std::string(text::U8(name)) + ": " + why;
        return flac;
    }
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return OpenWav(file, name, error);
}

}  // namespace input
