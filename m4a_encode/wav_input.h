// WAV files as a PcmInput: the samples are read where they lie in the file.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "m4a_encode/pcm_input.h"

namespace input {

// The WAV file open in `file` (taken over, closed with the input), named `name` in messages.
// Null with a sentence for the user in `*error`.
std::unique_ptr<PcmInput> OpenWav(HANDLE file, const wchar_t* name, std::string* error);

// The name of a pipe's WAV kept in the run's folder.
constexpr wchar_t kKeptStdinName[] = L"stdin.wav";

// A WAV stream on stdin. A file given as stdin is read in place; a pipe cannot be read at
// offsets, so it is kept in `keepFolder` (with its separator) first, and its sizes then count
// as a file's (a length left open runs to its end). `interrupted` is asked between blocks; when
// it says yes the result is null with `*error` empty.
std::unique_ptr<PcmInput> OpenWavStdin(const wchar_t* keepFolder, bool (*interrupted)(),
                                       std::string* error);

// Stdin is a file, which needs no folder to be kept in.
bool StdinIsFile();

}  // namespace input
