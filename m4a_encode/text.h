// Text as this program passes it between the wide API and its messages: UTF-8 for the user,
// the system's own words for its errors.
#pragma once

#include <stddef.h>

#include <string>

namespace text {

// UTF-8 of `wide` (null or empty: "").
std::string Utf8(const wchar_t* wide);

// The same for a message: in one of a few buffers of the thread's own, in turn, so that one
// message can name several files; "?" for a name past a buffer (8 KiB).
const char* U8(const wchar_t* wide);

// The system's own words for an error, e.g. "There is not enough space on the disk.", with
// "the file" where the text has an insert; "system error N" for a code it has no text for.
const char* SystemText(unsigned long error);

// A sentence formatted as printf does (at most 8 KiB).
std::string Sentence(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ASCII known at compile time as the wide API takes it: the contracts' names of files,
// sections and keys stay typed once, in 8 bits.
template <size_t N>
struct WideAscii {
    wchar_t text[N];
};
template <size_t N>
constexpr WideAscii<N> Widen(const char (&ascii)[N]) {
    WideAscii<N> wide{};
    for (size_t i = 0; i < N; ++i) wide.text[i] = wchar_t(ascii[i]);
    return wide;
}

}  // namespace text
