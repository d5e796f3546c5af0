#include "m4a_encode/console.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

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

thread_local Collector* collector = nullptr;

void WriteRaw(const char* text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (err && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
        static wchar_t wide[8192];
        int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 8192);
        DWORD written;
        if (n > 1) WriteConsoleW(err, wide, DWORD(n - 1), &written, nullptr);
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

void Say(bool collect, const char* format, va_list args) {
    char line[8192];
    vsnprintf(line, sizeof line, format, args);
    if (collect && collector) {
        collector->Add(line);
        return;
    }
    Locked locked;
    EndProgressLine();
    std::string whole = "m4a-encode: ";
    whole += line;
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
    va_list args;
    va_start(args, format);
    Say(false, format, args);
    va_end(args);
}

int Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Say(true, format, args);
    va_end(args);
    return kExitFailed;
}

void FailNow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Say(false, format, args);
    va_end(args);
}

int Usage(const char* usage, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Say(false, format, args);
    va_end(args);
    WriteErr(usage);
    return kExitUsage;
}

Collector::Collector() : outer_(collector) { collector = this; }
Collector::~Collector() { collector = outer_; }

void Collector::Add(const char* line) {
    if (!text_.empty()) text_ += "; ";
    text_ += line;
}

const char* U8(const wchar_t* text) {
    thread_local char buffers[4][8192];
    thread_local int next;
    char* out = buffers[next++ % 4];
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof buffers[0], nullptr, nullptr))
        strcpy(out, "?");
    return out;
}

const char* SystemText(unsigned long error) {
    thread_local char text[1024];
    wchar_t wide[600];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, wide, 512, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' '))
        wide[--n] = L'\0';
    if (n == 0) {
        snprintf(text, sizeof text, "system error %lu", error);
        return text;
    }
    // Some texts name the file as an insert ("Bad EXE format for %1."); the message names it.
    if (wchar_t* insert = wcsstr(wide, L"%1")) {
        wchar_t rest[512];
        wcscpy(rest, insert + 2);
        *insert = L'\0';
        wcscat(wide, L"the file");
        wcscat(wide, rest);
    }
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    return text;
}

bool StderrIsInteractive() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    return err && err != INVALID_HANDLE_VALUE &&
           (GetConsoleMode(err, &mode) || GetFileType(err) == FILE_TYPE_CHAR);
}

double Seconds() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

const char* Clock(double seconds, int decimals) {
    thread_local char buffers[4][32];
    thread_local int next;
    char* out = buffers[next++ % 4];
    if (seconds < 0) seconds = 0;
    double scale = decimals ? 10.0 : 1.0;
    double rounded = double(uint64_t(seconds * scale + 0.5)) / scale;
    unsigned hours = unsigned(rounded / 3600);
    unsigned minutes = unsigned(rounded / 60) % 60;
    double rest = rounded - 60.0 * (hours * 60 + minutes);
    int width = decimals ? 3 + decimals : 2;
    if (hours) snprintf(out, 32, "%u:%02u:%0*.*f", hours, minutes, width, decimals, rest);
    else snprintf(out, 32, "%u:%0*.*f", minutes, width, decimals, rest);
    return out;
}

}  // namespace console
