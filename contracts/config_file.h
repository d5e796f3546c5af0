// The host's configuration file as the plug-in keeps its settings there, and as m4a-encode
// writes one for its run: one section, the bitrate as a 4-byte profile record (the platform's
// hex text with its checksum), the AAC profile and the bitrate mode as text. All are read afresh
// on every call.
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

// The bitrate mode as one of the texts below, indexed by the mode: "cbr" (the bitrate above) or
// the AAC library's variable modes 1 to 5, which choose their own bitrate (any ASCII case reads;
// these are written). No entry, or any other text, is the constant bitrate, so a configuration
// file without the key encodes as it did.
constexpr char kModeKey[] = "mode";
constexpr int kVbrModes = 5;
constexpr const char* kModeTexts[kVbrModes + 1] = {"cbr", "vbr1", "vbr2", "vbr3", "vbr4", "vbr5"};

// The plug-in's named items (SetConfigItem, plugin/audio_plugin.h) that set them, in any ASCII
// case: the bitrate in kbit/s, the profile and the mode as one of the texts above.
constexpr char kBitrateItem[] = "bitrate";
constexpr char kProfileItem[] = "profile";
constexpr char kModeItem[] = "mode";

}  // namespace config_file
