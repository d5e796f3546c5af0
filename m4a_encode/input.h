// Inputs by their names: which files are inputs at all, and opening one as a PcmInput.
#pragma once

#include <memory>
#include <string>

#include "m4a_encode/pcm_input.h"

namespace input {

// A name this program takes as an input file: .wav or .flac, in any case.
bool IsInputName(const wchar_t* path);

// The input file at `path` (a full path), named `name` in messages. Null with a sentence for
// the user in `*error`.
std::unique_ptr<PcmInput> Open(const wchar_t* path, const wchar_t* name, std::string* error);

}  // namespace input
