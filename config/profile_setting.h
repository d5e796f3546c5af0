// The AAC profile, kept beside the bitrate as readable text (contracts/config_file.h: lc, he,
// hev2 or auto). No entry, or any other text, is AAC LC, so a configuration file that holds only
// a bitrate encodes AAC LC. Never cached.
#pragma once

#include <stdint.h>

namespace m4a {

enum class AacProfile : int32_t {
    Lc = 0,
    He = 1,    // SBR
    HeV2 = 2,  // SBR and parametric stereo
    Auto = 3,  // chosen from the bitrate per channel when an encoding starts
};

// lc, he, hev2 or auto in any ASCII case; AAC LC for other text and for null.
AacProfile ParseProfile(const char* text);
// The stored form: "lc", "he", "hev2" or "auto".
const char* ProfileText(AacProfile profile);

AacProfile LoadProfile(const char* configFile);
// Nothing happens without a path.
void StoreProfile(const char* configFile, AacProfile profile);

// Automatic made concrete for one encoding: stereo HE v2 up to 48 kbit/s, HE up to 64; mono HE
// up to 40; 3 to 8 channels HE up to 32 kbit/s per channel; AAC LC above those, for any other
// channel count and above 48 kHz (where the AAC module makes LC of any profile). The other
// profiles come back as they are.
AacProfile ResolveProfile(AacProfile profile, int32_t bitrate, int32_t channels,
                          int32_t sampleRate);

}  // namespace m4a
