// Samples of one input as the encoding loop takes them: interleaved little-endian PCM in the
// layout a WAV file of `Format` holds (8-bit unsigned; 16, 24 or 32-bit signed; IEEE float of
// 32 or 64 bits), read from the first frame on, in order. Every input kind opens to one
// (input.h); a stage may stand over another (float_to_int.h).
#pragma once

#include <stdint.h>

#include <string>

namespace pcm_input {

// The most channels any input may have.
constexpr uint16_t kMaxChannels = 8;

struct Format {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;  // container size: 8, 16, 24 or 32; 32 or 64 for float
    bool isFloat = false;        // IEEE floating point, full scale at +-1.0
    uint16_t blockAlign = 0;     // bytes of one sample frame (all channels)
    uint64_t dataBytes = 0;      // a whole number of sample frames
};

class Input {
public:
    virtual ~Input() = default;

    // The samples as they come out.
    virtual const Format& format() const = 0;

    // Fills `out` with up to `bytes` of samples (a multiple of blockAlign) and sets `*got`;
    // `*got` below `bytes` only at the end of the samples, and an input that ends before
    // format().dataBytes is a failure. False with a sentence for the user in `*error`.
    virtual bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) = 0;
};

}  // namespace pcm_input
