// Reads the layout of a RIFF/WAVE file: its sample format and where the samples are. The samples
// themselves are left where they are; the caller reads them from `dataOffset` on.
#pragma once

#include <stdint.h>

namespace wav {

// Where the bytes come from: a file for the program, memory for the tests. ReadAt reads exactly
// `bytes` bytes at `offset` or fails.
struct Source {
    void* context;
    bool (*readAt)(void* context, uint64_t offset, void* buffer, uint32_t bytes);
    uint64_t size;
};

struct Format {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;  // container size: 8, 16, 24 or 32; 32 or 64 for float
    bool isFloat = false;        // IEEE floating point, full scale at +-1.0
    uint16_t blockAlign = 0;     // bytes of one sample frame (all channels)
    uint64_t dataOffset = 0;     // first byte of the samples
    uint64_t dataBytes = 0;      // a whole number of sample frames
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
    TooManyChannels,  // more than kMaxChannels
    BadRate,          // 0, or beyond what a signed 32-bit rate holds
    BadBitsPerSample,
    BadBlockAlign,
    PartialFrame,     // the data chunk ends inside a sample frame
    EmptyDataFirst,   // an empty data chunk, then another data chunk
    NoDs64,           // RF64 without its ds64 chunk first
    DataBeforeFmt,
    NoSampleFrames,   // samples of unknown length, less than one frame of them
};

constexpr uint16_t kMaxChannels = 8;

// Fills `format` and returns Error::None, or returns what is wrong (format then undefined).
// Sizes that mean "unknown" (a data size of 0xFFFFFFFF, or 0 with samples after it; a RIFF
// size of 0 or 0xFFFFFFFF with a data size past the end) take the samples to the end of the
// file. RF64 files take their sizes from ds64, where 0 or all ones mean "unknown" too.
Error Read(const Source& source, Format* format);

// Converts `count` little-endian IEEE samples of `bits` (32 or 64) to 32-bit integers, full
// scale +-1.0 to the integer range, rounded to the nearest. Samples beyond full scale are
// clipped and counted in the result; NaN becomes 0.
uint32_t FloatToInt32(const uint8_t* in, uint16_t bits, uint32_t count, int32_t* out);

// One short sentence for the user, e.g. "not a RIFF/WAVE file".
const char* Describe(Error error);

}  // namespace wav
