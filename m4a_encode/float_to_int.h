// Floating-point samples as the plug-in takes them: a stage over any input that turns IEEE
// floats of 32 or 64 bits into 32-bit integers, full scale +-1.0 to the integer range, rounded
// to the nearest. Samples beyond full scale are clipped and counted; NaN becomes 0.
#pragma once

#include <stdint.h>

#include <memory>

#include "m4a_encode/pcm_input.h"

namespace float_to_int {

// `input` itself when its samples are integers; else the stage over it, which adds every
// sample it clips to `*clipped` (kept by the caller as long as the stage lives).
std::unique_ptr<pcm_input::Input> Over(std::unique_ptr<pcm_input::Input> input,
                                       uint64_t* clipped);

// Converts `count` little-endian IEEE samples of `bits` (32 or 64); returns how many it clipped.
uint32_t Convert(const uint8_t* in, uint16_t bits, uint32_t count, int32_t* out);

}  // namespace float_to_int
