// FLAC files as an input, decoded through libFLAC into the WAV layout of the same depth:
// 8-bit unsigned, 16, 24 or 32-bit signed little-endian; a depth between those (12, 20 bits)
// sits in the next larger container, shifted up, as a WAV file holds it. 1 to 8 channels, in
// FLAC's channel order, which is WAV's for these counts. The samples are checked against the
// file's MD5 signature when the last one has been read.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <memory>
#include <string>

#include "m4a_encode/byte_source.h"
#include "m4a_encode/pcm_input.h"

namespace flac_input {

// Where the stream marker "fLaC" lies: at the start, or right after an ID3v2 tag that some
// taggers put in front. False when it is at neither place.
bool StreamAt(const byte_source::Source& bytes, uint64_t* at);
// The FLAC kind's sniffer: StreamAt finds the marker.
bool Sniff(const byte_source::Source& bytes);
// For bytes no kind claims: where a FLAC stream marker lies in their first 64 KiB, after
// something else than an ID3v2 tag. False when there is none.
bool MarkerAfterJunk(const byte_source::Source& bytes, uint64_t* at);

// Opens and checks the file open as `file` (taken over; stdin's too, where `path` is null),
// reading its metadata (and, when its header does not say how long it is, decoding it once to
// count the samples). Null with a sentence for the user, naming it `name`, in `*error`.
std::unique_ptr<pcm_input::Input> Open(HANDLE file, const wchar_t* path, const wchar_t* name,
                                       std::string* error);

}  // namespace flac_input
