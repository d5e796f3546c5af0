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

}  // namespace wav_input
