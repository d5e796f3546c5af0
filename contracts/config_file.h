// The host's configuration file as the plug-in keeps its settings there, and as m4a-encode
// writes one for its run: one section, the bitrate as a 4-byte profile record (the platform's
// hex text with its checksum), the AAC profile as text. Both are read afresh on every call.
#pragma once

namespace config_file {

constexpr char kSection[] = "audio_mp4";
// The bitrate in bits per second, an int32_t stored with WritePrivateProfileStructA.
constexpr char kBitrateKey[] = "conf";
constexpr unsigned kBitrateRecordBytes = 4;
// The AAC profile as one of the texts below (any ASCII case reads; these are written). No
// entry, or any other text, is AAC LC.
constexpr char kProfileKey[] = "profile";
constexpr char kProfileLc[] = "lc";
constexpr char kProfileHe[] = "he";
constexpr char kProfileHeV2[] = "hev2";
constexpr char kProfileAuto[] = "auto";

// The plug-in's named items (SetConfigItem, plugin/audio_plugin.h) that set them, in any ASCII
// case: the bitrate in kbit/s, the profile as one of the texts above.
constexpr char kBitrateItem[] = "bitrate";
constexpr char kProfileItem[] = "profile";

}  // namespace config_file
