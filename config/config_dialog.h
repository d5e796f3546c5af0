// The configuration page the host embeds in its own window (template IDD_CONFIG): a list of
// bitrates, one of AAC profiles and one of bitrate modes, stored to the host's configuration file
// when the host destroys the page.
#pragma once

#include <stdint.h>
#include <windows.h>

namespace m4a {

// ConfigAudio3's work (plugin/audio_plugin.h states what it does).
HWND OpenConfigPage(HWND parent, HINSTANCE instance, uint32_t format, const char* configFile);

}  // namespace m4a
