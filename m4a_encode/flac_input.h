// FLAC files as a sample input, decoded through libFLAC into the WAV layout of the same depth:
// 8-bit unsigned, 16, 24 or 32-bit signed little-endian; a depth between those (12, 20 bits)
// sits in the next larger container, shifted up, as a WAV file holds it. 1 to 8 channels, in
// FLAC's channel order, which is WAV's for these counts. The samples are checked against the
// file's MD5 signature when the last one has been read.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "m4a_encode/pcm_input.h"

namespace input {

// The file's first four bytes are the FLAC stream marker "fLaC".
bool LooksLikeFlac(const uint8_t* first4);

// Opens and checks the file, reading its metadata (and, when its header does not say how long
// it is, decoding it once to count the samples). Null with a sentence for the user in `*error`.
std::unique_ptr<PcmInput> OpenFlac(const wchar_t* path, std::string* error);

}  // namespace input
