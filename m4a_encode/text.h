// Text as this program passes it between the wide API and its messages.
#pragma once

#include <stddef.h>

namespace text {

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
