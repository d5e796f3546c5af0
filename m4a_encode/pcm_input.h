// Samples of one input as the encoding loop takes them: interleaved little-endian PCM in the
// layout a WAV file of `format` holds (8-bit unsigned; 16, 24 or 32-bit signed; IEEE float of
// 32 or 64 bits), read from the first frame on, in order. A WAV file is read where its samples
// lie; other containers decode into this layout.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "m4a_encode/wav_reader.h"

namespace input {

class PcmInput {
public:
    virtual ~PcmInput() = default;

    // channels, sampleRate, bitsPerSample, isFloat, blockAlign as the samples come out;
    // dataBytes is their total (dataOffset means nothing here).
    virtual const wav::Format& format() const = 0;

    // Fills `out` with up to `bytes` of samples (a multiple of blockAlign) and sets `*got`;
    // `*got` below `bytes` only at the end of the samples, and an input that ends before
    // format().dataBytes is a failure. False with a sentence for the user in `*error`.
    virtual bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) = 0;
};

}  // namespace input
