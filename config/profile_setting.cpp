#include "profile_setting.h"

#include <windows.h>

#include "config/ascii_text.h"
#include "contracts/aac_constants.h"
#include "contracts/config_file.h"

namespace m4a {
namespace {

// The values ParseProfile tries; one missing here would still be stored by name but load as AAC
// LC.
constexpr AacProfile kProfiles[] = {AacProfile::Lc, AacProfile::He, AacProfile::HeV2,
                                    AacProfile::Auto};

}  // namespace

const char* ProfileText(AacProfile profile) {
    switch (profile) {
    case AacProfile::He:
        return config_file::kProfileHe;
    case AacProfile::HeV2:
        return config_file::kProfileHeV2;
    case AacProfile::Auto:
        return config_file::kProfileAuto;
    default:
        return config_file::kProfileLc;
    }
}

AacProfile ParseProfile(const char* text) {
    if (!text) return AacProfile::Lc;
    for (AacProfile profile : kProfiles)
        if (EqualsIgnoringAsciiCase(text, ProfileText(profile))) return profile;
    return AacProfile::Lc;
}

AacProfile LoadProfile(const char* configFile) {
    if (!configFile) return AacProfile::Lc;
    // Longer than any name: a longer value is cut here and then matches none of them.
    char text[16] = "";
    GetPrivateProfileStringA(config_file::kSection, config_file::kProfileKey, "", text, sizeof text,
                             configFile);
    return ParseProfile(text);
}

void StoreProfile(const char* configFile, AacProfile profile) {
    if (configFile)
        WritePrivateProfileStringA(config_file::kSection, config_file::kProfileKey,
                                   ProfileText(profile), configFile);
}

AacProfile ResolveProfile(AacProfile profile, int32_t bitrate, int32_t channels,
                          int32_t sampleRate) {
    if (profile != AacProfile::Auto) return profile;
    if (sampleRate > kAacMaxSbrRate) return AacProfile::Lc;
    if (channels == 2) {
        if (bitrate <= 48000) return AacProfile::HeV2;
        return bitrate <= 64000 ? AacProfile::He : AacProfile::Lc;
    }
    if (channels == 1) return bitrate <= 40000 ? AacProfile::He : AacProfile::Lc;
    if (channels >= 3 && channels <= 8)
        return bitrate / channels <= 32000 ? AacProfile::He : AacProfile::Lc;
    return AacProfile::Lc;
}

}  // namespace m4a
