// Text compares of the settings: ASCII only, so that names and values mean the same under every
// locale and code page.
#pragma once

namespace m4a {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool EqualsIgnoringAsciiCase(const char* text, const char* name) {
    for (;; ++text, ++name) {
        if (AsciiLower(*text) != AsciiLower(*name)) return false;
        if (*text == '\0') return true;
    }
}

}  // namespace m4a
