// WAV files (RIFF, RF64 or BW64) as an input: the samples are read where they lie in the file.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "m4a_encode/pcm_input.h"

namespace wav_input {

// The WAV file open as `file` (taken over, closed with the input), named `name` in messages;
// `path` is not needed. Null with a sentence for the user in `*error`.
std::unique_ptr<pcm_input::Input> Open(HANDLE file, const wchar_t* path, const wchar_t* name,
                                       std::string* error);

// --ignore-length, for the whole run: a data chunk runs to the end of the file whatever its
// size says. Without it a data chunk that ends before bytes that are no chunk is warned of.
void SetIgnoreLength(bool ignore);

}  // namespace wav_input
