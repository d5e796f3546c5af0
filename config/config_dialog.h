// The configuration page the host embeds in its own window (template IDD_CONFIG): a list of
// bitrates, stored to the host's configuration file when the host destroys the page.
#pragma once

#include <stdint.h>
#include <windows.h>

namespace m4a {

// One per dialog, owned by the window from WM_INITDIALOG until WM_DESTROY.
struct ConfigDialogState {
    int32_t bitrate;   // bits per second, as loaded; picks the initial entry
    char* configFile;  // the dialog's own copy of the path; null: nothing is stored
};

// The list's entries in kbit/s, in list order; each entry's item data is its number.
constexpr int32_t BitrateChoices[] = {8,  12, 16, 20,  24,  32,  40,  48,  56, 64,
                                      80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kBitrateChoiceCount = int(sizeof BitrateChoices / sizeof BitrateChoices[0]);

INT_PTR CALLBACK ConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// ConfigAudio3's work (plugin/audio_plugin.h states what it does).
HWND OpenConfigPage(HWND parent, HINSTANCE instance, uint32_t format, const char* configFile);

}  // namespace m4a
