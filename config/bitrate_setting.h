// The AAC bitrate in bits per second, kept as a 4-byte profile record in the host's
// configuration file (contracts/config_file.h). Never cached. The AAC profile and the bitrate
// mode beside it: profile_setting.h, mode_setting.h.
#pragma once

#include <stdint.h>

namespace m4a {

// The default (aac::kDefaultBitrate), or the record in configFile when there is one that the
// platform reads back.
int32_t LoadBitrate(const char* configFile);
// Rewrites the whole record; nothing happens without a path.
void StoreBitrate(const char* configFile, int32_t bitrate);

// SetConfigItem's work (plugin/audio_plugin.h states what it does).
int32_t ApplyConfigItem(uint32_t format, const char* item, const char* value,
                        const char* configFile);

}  // namespace m4a
