/*
 * Turns wide strings and Windows error codes into UTF-8 and formats messages. Utf8 does the
 * conversion; U8 and SystemText hand its result on in thread-local storage, so their pointers need
 * no freeing, but later calls on the same thread overwrite them.
 */
#include "m4a_encode/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

namespace text {

std::string Sentence(const char* format, ...) {
    char out[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(out, sizeof out, format, args);
    va_end(args);
    return out;
}

std::string Utf8(const wchar_t* wide) {
    if (!wide || !*wide) return std::string();
    // The length -1 makes both calls count the terminator: "abc" gives n = 4, and the resize
    // leaves 3. A failed call gives 0, hence the empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

const char* U8(const wchar_t* wide) {
    constexpr size_t kBufferBytes = 8192;
    thread_local char buffers[4][kBufferBytes];
    thread_local int next;
    // The thread's fifth call reuses the first buffer, so a message can hold at most four results.
    char* out = buffers[next++ % 4];
    const std::string utf8 = Utf8(wide);
    if (utf8.size() >= kBufferBytes) return strcpy(out, "?");
    return strcpy(out, utf8.c_str());
}

const char* SystemText(unsigned long error) {
    thread_local char out[1024];
    wchar_t wide[600];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, wide, 512, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' '))
        wide[--n] = L'\0';
    if (n == 0) {
        snprintf(out, sizeof out, "system error %lu", error);
        return out;
    }
    // Some texts name the file as an insert ("Bad EXE format for %1."); the message names it.
    if (wchar_t* insert = wcsstr(wide, L"%1")) {
        // The tail is saved first because "the file" is longer than "%1" and would overwrite it.
        // The text grows by 6, from at most 511 characters to 517, within the 600 of `wide`.
        wchar_t rest[512];
        wcscpy(rest, insert + 2);
        *insert = L'\0';
        wcscat(wide, L"the file");
        wcscat(wide, rest);
    }
    snprintf(out, sizeof out, "%s", Utf8(wide).c_str());
    return out;
}

}  // namespace text
