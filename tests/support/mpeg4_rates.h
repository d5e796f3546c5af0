// The MPEG-4 sampling frequency table as the tests read it.
#pragma once

#include <stdint.h>

namespace m4atest {

// The MPEG-4 sampling frequency table by index, written out here once more on purpose: the
// tests' readers check what the modules write, so they do not share the product's table.
constexpr uint32_t kMpeg4Rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
// The rates the plug-in and the AAC module accept: all but 7350.
constexpr int kAcceptedRates = 12;
// Index of `rate` among the accepted ones; -1 for any other.
inline int Mpeg4RateIndex(uint32_t rate) {
    for (int i = 0; i < kAcceptedRates; ++i)
        if (kMpeg4Rates[i] == rate) return i;
    return -1;
}
inline uint32_t Mpeg4Rate(unsigned index) { return index < 13 ? kMpeg4Rates[index] : 0; }

}  // namespace m4atest
