// Reads the layout of a RIFF/WAVE file: its sample format and where the samples are. The samples
// themselves are left where they are; the caller reads them from `dataOffset` on.
#pragma once

#include <stdint.h>

#include "m4a_encode/byte_source.h"
#include "m4a_encode/pcm_input.h"

namespace wav_reader {

struct Layout : pcm_input::Format {
    uint64_t dataOffset = 0;  // first byte of the samples
    // The file did not say how long the samples are (written to a pipe): they run to the end
    // of the file, cut to whole frames.
    bool lengthUnknown = false;
};

enum class Error {
    None,
    ReadFailed,
    NotRiffWave,
    Truncated,
    NoFmtChunk,
    FmtTooShort,
    NoDataChunk,
    NotPcm,           // compressed samples
    ZeroChannels,
    TooManyChannels,  // more than pcm_input::kMaxChannels
    BadRate,          // 0, or beyond what a signed 32-bit rate holds
    BadBitsPerSample,
    BadBlockAlign,
    PartialFrame,     // the data chunk ends inside a sample frame
    EmptyDataFirst,   // an empty data chunk, then another data chunk
    NoDs64,           // RF64 without its ds64 chunk first
    DataBeforeFmt,
    NoSampleFrames,   // samples of unknown length, less than one frame of them
};

// A RIFF/WAVE header (RIFF, RF64 or BW64, then WAVE) at the start: the WAV kind's sniffer,
// and the first thing Read checks.
bool Sniff(const byte_source::Source& source);

// Fills `layout` and returns Error::None, or returns what is wrong (layout then undefined).
// Sizes that mean "unknown" (a data size of 0xFFFFFFFF, or 0 with samples after it; a RIFF
// size of 0 or 0xFFFFFFFF with a data size past the end) take the samples to the end of the
// file. RF64 files take their sizes from ds64, where 0 or all ones mean "unknown" too.
Error Read(const byte_source::Source& source, Layout* layout);

// One short sentence for the user, e.g. "not a RIFF/WAVE file".
const char* Describe(Error error);

}  // namespace wav_reader
