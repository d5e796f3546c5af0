// Control file and log file of a fake module. Plain Win32 and msvcrt calls only: the fakes are
// loaded into test programs and into child processes alike.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace fake {

// Appends one line to the file named by the environment variable; nothing without it.
inline void Log(const char* env, const char* format, ...) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(env, path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    char line[2048];
    va_list args;
    va_start(args, format);
    int length = _vsnprintf(line, sizeof line - 2, format, args);
    va_end(args);
    if (length < 0) length = int(sizeof line - 2);
    line[length++] = '\n';
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(file, line, DWORD(length), &written, nullptr);
    CloseHandle(file);
}

// Reads a whole file into malloc'd memory (zero-terminated); null when it cannot.
inline char* ReadFileBytes(const char* path, size_t* size) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    char* bytes = high ? nullptr : static_cast<char*>(malloc(size_t(low) + 1));
    DWORD got = 0;
    if (bytes && (!ReadFile(file, bytes, low, &got, nullptr) || got != low)) {
        free(bytes);
        bytes = nullptr;
    }
    CloseHandle(file);
    if (!bytes) return nullptr;
    bytes[low] = '\0';
    *size = low;
    return bytes;
}

// The value of `key` in the control file (lines key=value) named by the environment
// variable; false when there is no file or no such key.
inline bool ControlValue(const char* env, const char* key, char* value, size_t valueSize) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(env, path, sizeof path);
    if (n == 0 || n >= sizeof path) return false;
    size_t size = 0;
    char* text = ReadFileBytes(path, &size);
    if (!text) return false;
    bool found = false;
    size_t keyLength = strlen(key);
    for (char* line = text; *line && !found;) {
        char* end = line + strcspn(line, "\r\n");
        if (size_t(end - line) > keyLength && strncmp(line, key, keyLength) == 0 &&
            line[keyLength] == '=') {
            size_t length = size_t(end - line) - keyLength - 1;
            if (length >= valueSize) length = valueSize - 1;
            memcpy(value, line + keyLength + 1, length);
            value[length] = '\0';
            found = true;
        }
        line = end + strspn(end, "\r\n");
    }
    free(text);
    return found;
}

inline bool ControlInt(const char* env, const char* key, long* number) {
    char value[64];
    if (!ControlValue(env, key, value, sizeof value)) return false;
    *number = strtol(value, nullptr, 0);
    return true;
}

}  // namespace fake
