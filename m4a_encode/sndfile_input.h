// AIFF, AIFF-C (none, sowt, fl32, fl64), W64 and CAF files of PCM or IEEE floats as an input,
// read through libsndfile (libsndfile-1.dll beside the program). Integer samples come out in
// the container size a WAV file of the same depth has (8-bit unsigned, 16, 24 or 32-bit
// signed, little-endian), floats as floats, so a file gives exactly the stream of the WAV
// file with its samples.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "m4a_encode/byte_source.h"
#include "m4a_encode/pcm_input.h"

namespace sndfile_input {

// The bytes begin as such a file does.
bool SniffAiff(const byte_source::Source& bytes);
bool SniffW64(const byte_source::Source& bytes);
bool SniffCaf(const byte_source::Source& bytes);

// The file open as `file` (taken over, closed with the input), named `name` in messages; read
// through the handle, so any name works. Null with a sentence for the user in `*error`.
std::unique_ptr<pcm_input::Input> Open(HANDLE file, const wchar_t* path, const wchar_t* name,
                                       std::string* error);

}  // namespace sndfile_input
