#include "bitrate_setting.h"

#include <windows.h>

#include "config/ascii_text.h"
#include "config/mode_setting.h"
#include "config/profile_setting.h"
#include "contracts/aac_constants.h"
#include "contracts/audio_encoder.h"
#include "contracts/config_file.h"

namespace m4a {
namespace {

static_assert(sizeof(int32_t) == config_file::kBitrateRecordBytes, "the record is an int32_t");

// ASCII only: the number means the same under every locale and code page.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, one sign, then decimal digits up to the first other byte; wraps in
// 32 bits. No digits gives 0.
int32_t ParseLeadingInteger(const char* text) {
    while (IsSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Unsigned arithmetic: values past the 32-bit range wrap instead of being undefined.
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + uint32_t(*text - '0');
    return int32_t(negative ? 0u - value : value);
}

}  // namespace

int32_t LoadBitrate(const char* configFile) {
    int32_t bitrate = aac::kDefaultBitrate;
    if (configFile) {
        // Read into a copy: a malformed record must leave the default standing, whatever the
        // platform's reader leaves in its buffer.
        int32_t stored = 0;
        if (GetPrivateProfileStructA(config_file::kSection, config_file::kBitrateKey, &stored,
                                     sizeof stored, configFile))
            bitrate = stored;
    }
    return bitrate;
}

void StoreBitrate(const char* configFile, int32_t bitrate) {
    if (configFile)
        WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey, &bitrate,
                                   sizeof bitrate, configFile);
}

int32_t ApplyConfigItem(uint32_t format, const char* item, const char* value,
                        const char* configFile) {
    if (format != kFormatM4a) return 0;
    int32_t bitrate = LoadBitrate(configFile);
    if (EqualsIgnoringAsciiCase(item, config_file::kBitrateItem))
        bitrate = int32_t(uint32_t(ParseLeadingInteger(value)) * 1000u);  // kbit/s; wraps
    else if (EqualsIgnoringAsciiCase(item, config_file::kProfileItem))
        StoreProfile(configFile, ParseProfile(value));  // unknown text: AAC LC
    else if (EqualsIgnoringAsciiCase(item, config_file::kModeItem))
        StoreVbrMode(configFile, ParseVbrMode(value));  // unknown text: the constant bitrate
    // Every item name writes back, so an unknown one stores the loaded value.
    StoreBitrate(configFile, bitrate);
    return 1;
}

}  // namespace m4a
