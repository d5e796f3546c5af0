// The configuration page and its dialog procedure. The page owns its state: the host only
// creates the window and destroys it, and the settings are stored at that moment, never before.
#include "config_dialog.h"

#include <new>

#include "config/bitrate_setting.h"
#include "config/mode_setting.h"
#include "config/profile_setting.h"
#include "contracts/audio_encoder.h"
#include "resources/resource.h"

namespace m4a {
namespace {

// One per dialog, owned by the window from WM_INITDIALOG until WM_DESTROY.
struct ConfigDialogState {
    int32_t bitrate;     // bits per second, as loaded; picks the initial entry
    char* configFile;    // the dialog's own copy of the path; null: nothing is stored
    AacProfile profile;  // as loaded; picks the initial profile entry
    int32_t vbrMode;     // as loaded (0: constant bitrate); picks the initial mode entry
};

// The profile list's entries in list order; each entry's item data is its AacProfile.
struct ProfileChoice {
    const char* text;
    AacProfile profile;
};
constexpr ProfileChoice kProfileChoices[] = {{"AAC LC", AacProfile::Lc},
                                             {"HE-AAC", AacProfile::He},
                                             {"HE-AAC v2", AacProfile::HeV2},
                                             {"Automatic", AacProfile::Auto}};

// The mode list's entries in list order, indexed by the mode; each entry's item data is its mode.
constexpr const char* kModeChoices[] = {"Constant bitrate",    "Variable, quality 1",
                                        "Variable, quality 2", "Variable, quality 3",
                                        "Variable, quality 4", "Variable, quality 5"};

// The list's entries in kbit/s, in list order; each entry's item data is its number.
constexpr int32_t kBitrateChoices[] = {8,  12, 16,  20,  24,  32,  40,  48,  56, 64,
                                       80, 96, 112, 128, 160, 192, 224, 256, 320};

// Null for a null path, and when there is no memory for the copy.
char* CopyPath(const char* path) {
    if (!path) return nullptr;
    char* copy = new (std::nothrow) char[lstrlenA(path) + 1];
    if (copy) lstrcpyA(copy, path);
    return copy;
}

void Release(ConfigDialogState* state) {
    delete[] state->configFile;
    delete state;
}

LRESULT SendToBitrates(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendDlgItemMessageA(dialog, IDC_BITRATE, message, wParam, lParam);
}

LRESULT SendToProfiles(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendDlgItemMessageA(dialog, IDC_PROFILE, message, wParam, lParam);
}

LRESULT SendToModes(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendDlgItemMessageA(dialog, IDC_MODE, message, wParam, lParam);
}

void FillLists(HWND dialog, ConfigDialogState* state) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    if (!state) return;
    const int32_t selected = state->bitrate / 1000;  // 128500 opens on 128
    for (int32_t kbps : kBitrateChoices) {
        char text[12];
        wsprintfA(text, "%d", kbps);
        // The list is unsorted, so each entry is appended in the order of the table.
        const LRESULT index = SendToBitrates(dialog, CB_ADDSTRING, 0,
                                             reinterpret_cast<LPARAM>(text));
        SendToBitrates(dialog, CB_SETITEMDATA, WPARAM(index), LPARAM(kbps));
        if (kbps == selected) SendToBitrates(dialog, CB_SETCURSEL, WPARAM(index), 0);
    }
    for (const ProfileChoice& choice : kProfileChoices) {
        const LRESULT index = SendToProfiles(dialog, CB_ADDSTRING, 0,
                                             reinterpret_cast<LPARAM>(choice.text));
        SendToProfiles(dialog, CB_SETITEMDATA, WPARAM(index), LPARAM(choice.profile));
        if (choice.profile == state->profile)
            SendToProfiles(dialog, CB_SETCURSEL, WPARAM(index), 0);
    }
    for (int32_t mode = 0; mode < int32_t(sizeof kModeChoices / sizeof *kModeChoices); ++mode) {
        const LRESULT index = SendToModes(dialog, CB_ADDSTRING, 0,
                                          reinterpret_cast<LPARAM>(kModeChoices[mode]));
        SendToModes(dialog, CB_SETITEMDATA, WPARAM(index), LPARAM(mode));
        if (mode == state->vbrMode) SendToModes(dialog, CB_SETCURSEL, WPARAM(index), 0);
    }
}

void StoreAndRelease(HWND dialog) {
    auto* state = reinterpret_cast<ConfigDialogState*>(SetWindowLongPtrA(dialog, GWLP_USERDATA, 0));
    if (!state) return;
    // No entry is selected when the loaded bitrate is none of the list's values and the user
    // picked nothing. The list then answers CB_ERR (-1), and -1000 stored would break every later
    // encoding: the loaded value is written back unchanged instead.
    const LRESULT index = SendToBitrates(dialog, CB_GETCURSEL, 0, 0);
    if (index != CB_ERR)
        state->bitrate = int32_t(SendToBitrates(dialog, CB_GETITEMDATA, WPARAM(index), 0)) * 1000;
    StoreBitrate(state->configFile, state->bitrate);
    // The loaded profile is always one of the entries; only a list emptied of its selection
    // by other means answers CB_ERR, and then the loaded one stays.
    const LRESULT profileIndex = SendToProfiles(dialog, CB_GETCURSEL, 0, 0);
    if (profileIndex != CB_ERR)
        state->profile = AacProfile(
            SendToProfiles(dialog, CB_GETITEMDATA, WPARAM(profileIndex), 0));
    StoreProfile(state->configFile, state->profile);
    // As the profile: the loaded mode is always an entry.
    const LRESULT modeIndex = SendToModes(dialog, CB_GETCURSEL, 0, 0);
    if (modeIndex != CB_ERR)
        state->vbrMode = int32_t(SendToModes(dialog, CB_GETITEMDATA, WPARAM(modeIndex), 0));
    StoreVbrMode(state->configFile, state->vbrMode);
    Release(state);
}

INT_PTR CALLBACK ConfigDialogProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        FillLists(dialog, reinterpret_cast<ConfigDialogState*>(lParam));
        break;
    case WM_DESTROY:
        StoreAndRelease(dialog);
        break;
    }
    // 0 for every message, WM_INITDIALOG included: the focus is the host's to give.
    return 0;
}

}  // namespace

HWND OpenConfigPage(HWND parent, HINSTANCE instance, uint32_t format, const char* configFile) {
    if (format != kFormatM4a) return nullptr;
    auto* state = new (std::nothrow) ConfigDialogState;
    if (!state) return nullptr;
    state->configFile = CopyPath(configFile);
    state->bitrate = LoadBitrate(configFile);
    state->profile = LoadProfile(configFile);
    state->vbrMode = LoadVbrMode(configFile);
    HWND dialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_CONFIG), parent,
                                     ConfigDialogProc, reinterpret_cast<LPARAM>(state));
    // Creation fails before WM_INITDIALOG (no template, a control that cannot be made), so the
    // window never took the state: it is still ours to release.
    if (!dialog) Release(state);
    return dialog;
}

}  // namespace m4a
