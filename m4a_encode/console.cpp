#include "m4a_encode/console.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

namespace console {
namespace {

bool quiet = false;
bool progressShown = false;

// Taken by every write, so lines from several jobs never interleave; recursive, so a message
// can end the progress line first.
CRITICAL_SECTION* Lock() {
    static CRITICAL_SECTION section;
    static LONG state = 0;  // 0 none, 1 being made, 2 ready
    if (InterlockedCompareExchange(&state, 1, 0) == 0) {
        InitializeCriticalSection(&section);
        InterlockedExchange(&state, 2);
    }
    while (state != 2) Sleep(0);
    return &section;
}

struct Locked {
    Locked() { EnterCriticalSection(Lock()); }
    ~Locked() { LeaveCriticalSection(Lock()); }
};

// The whole of `text` in one call where the handle takes it: msvcrt's stderr is unbuffered,
// and to a device (NUL) or a pipe Wine then writes each character in a call of its own.
void WriteWhole(HANDLE handle, const char* text) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode;
    if (GetConsoleMode(handle, &mode)) {
        static wchar_t wide[8192];
        int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 8192);
        DWORD written;
        if (n > 1) WriteConsoleW(handle, wide, DWORD(n - 1), &written, nullptr);
        return;
    }
    for (size_t left = strlen(text); left > 0;) {
        DWORD written = 0;
        if (!WriteFile(handle, text, DWORD(left), &written, nullptr) || written == 0) return;
        text += written;
        left -= written;
    }
}

void WriteRaw(const char* text) { WriteWhole(GetStdHandle(STD_ERROR_HANDLE), text); }

// One line of ours, whole.
void Line(const char* text) {
    Locked locked;
    EndProgressLine();
    std::string whole = "m4a-encode: ";
    whole += text;
    whole += "\n";
    WriteRaw(whole.c_str());
}

}  // namespace

void SetQuiet(bool on) { quiet = on; }
bool Quiet() { return quiet; }

void WriteErr(const char* text) {
    Locked locked;
    WriteRaw(text);
}

void WriteProgress(const char* line) {
    Locked locked;
    WriteRaw(line);
    progressShown = true;
}

void EndProgressLine() {
    Locked locked;
    if (progressShown) WriteRaw("\n");
    progressShown = false;
}

void Warn(const char* format, ...) {
    if (quiet) return;
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Line(text);
}

void Report(const failure::Failure& failure, const char* file) {
    if (!file) {
        for (const std::string& sentence : failure.sentences()) Line(sentence.c_str());
        return;
    }
    std::string text;
    for (const std::string& sentence : failure.sentences())
        text += (text.empty() ? "" : "; ") + sentence;
    if (text.empty()) text = "failed";
    // Named once: a sentence may start with the file's name already.
    const size_t n = strlen(file);
    if (text.compare(0, n, file) != 0 || text.compare(n, 2, ": ") != 0)
        text = std::string(file) + ": " + text;
    Line(text.c_str());
}

void WriteOut(const char* text) {
    Locked locked;  // the wide buffer is shared
    WriteWhole(GetStdHandle(STD_OUTPUT_HANDLE), text);
}

bool StderrIsInteractive() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    // A character device that is not a console (NUL) has nobody watching it.
    return err && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode);
}

}  // namespace console
