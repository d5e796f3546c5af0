// Samples at another rate: a stage over any input that resamples with libsoxr (very high
// quality) into 32-bit integers, so the plug-in gets a rate it takes. The stage gives exactly
// the input's length at the new rate, rounded, so the gapless numbers the plug-in writes hold.
#pragma once

#include <stdint.h>

#include <memory>

#include "m4a_encode/pcm_input.h"

namespace resample {

// The rate an input at `rate` is encoded at by default: up to 48 kHz a rate the plug-in takes
// stays; above it, 44.1 kHz for the multiples of 44.1 kHz and 48 kHz for the rest; any other
// rate goes to the nearest the plug-in takes (7350 Hz to 8000 Hz).
uint32_t DefaultRate(uint32_t rate);

// A rate the plug-in takes.
bool Accepted(uint32_t rate);

// `input` itself when `rate` is its own; else the stage over it (integers or floats alike),
// which adds every sample it clips to `*clipped` (kept by the caller as long as the stage
// lives). Null with a sentence in `*error` when the resampler cannot be set up.
std::unique_ptr<pcm_input::Input> Over(std::unique_ptr<pcm_input::Input> input, uint32_t rate,
                                       uint64_t* clipped, std::string* error);

}  // namespace resample
