// The configuration page live: created through the plug-in's ConfigAudio3 export inside a real
// top-level window of ours, driven with the messages a user's clicks produce, destroyed the way
// a host destroys it; the configuration file is checked through its own bytes.
#include <malloc.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "contracts/config_file.h"
#include "tests/support/plugin_fixture.h"

namespace m4atest {
namespace {

constexpr int kBitrateList = 1000;
constexpr int kProfileList = 1008;
const char* const kProfiles[] = {"AAC LC", "HE-AAC", "HE-AAC v2", "Automatic"};
constexpr int kModeList = 1010;
const char* const kModes[] = {"Constant bitrate",    "Variable, quality 1", "Variable, quality 2",
                              "Variable, quality 3", "Variable, quality 4", "Variable, quality 5"};
constexpr int32_t kChoices[] = {8, 12, 16, 20, 24, 32, 40, 48, 56, 64,
                                80, 96, 112, 128, 160, 192, 224, 256, 320};

// The profile-record text of a bitrate: its four bytes lowest first, then their sum mod 256.
std::string RecordOf(int32_t bitrate) {
    const uint32_t u = uint32_t(bitrate);
    char text[11];
    unsigned sum = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned byte = (u >> (8 * i)) & 0xFF;
        sum += byte;
        sprintf(text + 2 * i, "%02X", byte);
    }
    sprintf(text + 8, "%02X", sum & 0xFF);
    return text;
}

// What is in use on the C runtime's heap, which both the plug-in and this program allocate
// from: bytes, and blocks, in which a lost small allocation shows as plainly as a large one.
struct HeapUse {
    size_t bytes = 0;
    size_t blocks = 0;
};
HeapUse HeapInUse() {
    _HEAPINFO entry = {};
    HeapUse use;
    while (_heapwalk(&entry) == _HEAPOK) {
        if (entry._useflag == _USEDENTRY) {
            use.bytes += entry._size;
            ++use.blocks;
        }
    }
    return use;
}

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

class ConfigPage : public PluginWithIni {
protected:
    void SetUp() override {
        PluginWithIni::SetUp();
        if (HasFatalFailure()) return;
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = HostWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "m4a test host";
        RegisterClassA(&windowClass);
        host_ = CreateWindowExA(0, windowClass.lpszClassName, "Preferences",
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_VISIBLE, 0, 0, 600, 400,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
        ASSERT_NE(host_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (host_ && IsWindow(host_)) DestroyWindow(host_);
    }

    HWND Open(const char* configFile, uint32_t format = kFormatM4a) {
        return plugin_.configAudio3(host_, plugin_.module, format, configFile);
    }
    HWND OpenOnIni() { return Open(ini_.c_str()); }
    void Store(int32_t bitrate) {
        ASSERT_TRUE(WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey, &bitrate, sizeof bitrate,
                                               ini_.c_str()));
    }

    static LRESULT ToList(HWND page, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                          int list = kBitrateList) {
        return SendDlgItemMessageA(page, list, message, wParam, lParam);
    }
    static std::string EntryText(HWND page, LRESULT index, int list = kBitrateList) {
        if (index < 0) return "(none)";
        char text[32] = {};
        ToList(page, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(text), list);
        return text;
    }
    static std::string Selected(HWND page, int list = kBitrateList) {
        return EntryText(page, ToList(page, CB_GETCURSEL, 0, 0, list), list);
    }
    static std::string SelectedProfile(HWND page) { return Selected(page, kProfileList); }
    // What a user's pick leaves behind: the selection, and the list's notice to the page.
    static void Pick(HWND page, const char* entry, int list = kBitrateList) {
        const LRESULT index = ToList(page, CB_FINDSTRINGEXACT, WPARAM(-1),
                                     reinterpret_cast<LPARAM>(entry), list);
        ASSERT_GE(index, 0) << entry;
        ToList(page, CB_SETCURSEL, WPARAM(index), 0, list);
        SendMessageA(page, WM_COMMAND, MAKEWPARAM(list, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(GetDlgItem(page, list)));
    }
    static void PickProfile(HWND page, const char* entry) { Pick(page, entry, kProfileList); }
    std::string StoredProfile() const { return IniValue(ini_, config_file::kSection, config_file::kProfileKey); }
    static std::string SelectedMode(HWND page) { return Selected(page, kModeList); }
    static void PickMode(HWND page, const char* entry) { Pick(page, entry, kModeList); }
    std::string StoredMode() const {
        return IniValue(ini_, config_file::kSection, config_file::kModeKey);
    }

    HWND host_ = nullptr;
};

TEST_F(ConfigPage, IsAHiddenChildOfTheHostWithTheBitratesInOrder) {
    HWND page = OpenOnIni();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(GetParent(page), host_);
    EXPECT_TRUE(GetWindowLongA(page, GWL_STYLE) & WS_CHILD);
    EXPECT_FALSE(IsWindowVisible(page)) << "the host shows the page";

    ASSERT_EQ(ToList(page, CB_GETCOUNT), LRESULT(sizeof kChoices / sizeof kChoices[0]));
    for (LRESULT i = 0; i < LRESULT(sizeof kChoices / sizeof kChoices[0]); ++i) {
        EXPECT_EQ(EntryText(page, i), std::to_string(kChoices[i])) << i;
        EXPECT_EQ(ToList(page, CB_GETITEMDATA, WPARAM(i)), kChoices[i]) << i;
    }
    ASSERT_EQ(ToList(page, CB_GETCOUNT, 0, 0, kProfileList), LRESULT(4));
    for (LRESULT i = 0; i < 4; ++i) EXPECT_EQ(EntryText(page, i, kProfileList), kProfiles[i]);
    ASSERT_EQ(ToList(page, CB_GETCOUNT, 0, 0, kModeList), LRESULT(6));
    for (LRESULT i = 0; i < 6; ++i) {
        EXPECT_EQ(EntryText(page, i, kModeList), kModes[i]);
        EXPECT_EQ(ToList(page, CB_GETITEMDATA, WPARAM(i), 0, kModeList), i) << "the mode itself";
    }
    DestroyWindow(page);
}

// The stored mode picks its entry, any other text or none the constant bitrate; the untouched
// page stores the entry's name, and a picked mode is what the next page opens on.
TEST_F(ConfigPage, StoredModeSelectsTheEntryAndAPickedOneReloads) {
    const struct {
        const char* entry;  // null: the file has no mode entry
        const char* selected;
        const char* afterDestroy;
    } cases[] = {
        {nullptr, kModes[0], "cbr"}, {"cbr", kModes[0], "cbr"},   {"vbr1", kModes[1], "vbr1"},
        {"vbr3", kModes[3], "vbr3"}, {"VBR5", kModes[5], "vbr5"}, {"vbr6", kModes[0], "cbr"},
        {"vbr0", kModes[0], "cbr"},  {"3", kModes[0], "cbr"},     {"vbr 2", kModes[0], "cbr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "(no entry)");
        ASSERT_TRUE(WriteWholeFile(ini_, "[audio_mp4]\r\nconf=0077010078\r\nprofile=he\r\n" +
                                             (c.entry ? "mode=" + std::string(c.entry) + "\r\n"
                                                      : std::string())));
        HWND page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(SelectedMode(page), c.selected);
        DestroyWindow(page);
        EXPECT_EQ(StoredMode(), c.afterDestroy);
        EXPECT_EQ(StoredProfile(), "he");
        EXPECT_EQ(Record(), RecordOf(96000));
    }
    for (int mode : {4, 0, 2}) {
        HWND page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        PickMode(page, kModes[mode]);
        DestroyWindow(page);
        EXPECT_EQ(StoredMode(), config_file::kModeTexts[mode]);
        page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(SelectedMode(page), kModes[mode]) << "reloaded";
        DestroyWindow(page);
    }
}

// The stored profile picks its entry, any other text or none the first; the untouched page
// stores the entry's name.
TEST_F(ConfigPage, StoredProfileSelectsTheEntryAndUntouchedPageStoresIt) {
    const struct {
        const char* entry;  // null: the file has no profile entry
        const char* selected;
        const char* afterDestroy;
    } cases[] = {
        {nullptr, "AAC LC", "lc"},       {"lc", "AAC LC", "lc"},
        {"he", "HE-AAC", "he"},          {"hev2", "HE-AAC v2", "hev2"},
        {"auto", "Automatic", "auto"},   {"HEV2", "HE-AAC v2", "hev2"},
        {"  Auto  ", "Automatic", "auto"},  // the platform's reader trims the value
        {"he-aac", "AAC LC", "lc"},      {"", "AAC LC", "lc"},
        {"autoautoautoautoauto", "AAC LC", "lc"},
        {"\"he\"", "HE-AAC", "he"},  // the platform's reader drops the quotes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "(no entry)");
        DeleteFileA(ini_.c_str());
        Store(96000);
        if (c.entry) {
            ASSERT_TRUE(WriteWholeFile(ini_, "[audio_mp4]\r\nconf=0077010078\r\nprofile=" +
                                                 std::string(c.entry) + "\r\n"));
        }
        HWND page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(SelectedProfile(page), c.selected);
        EXPECT_EQ(Selected(page), "96");
        DestroyWindow(page);
        EXPECT_EQ(StoredProfile(), c.afterDestroy);
        EXPECT_EQ(Record(), RecordOf(96000));
    }
}

// The stored bitrate picks the first entry; destroying the page untouched stores the entry's
// value (or, with none selected, the value that was loaded).
TEST_F(ConfigPage, StoredBitrateSelectsTheEntryAndUntouchedPageStoresIt) {
    struct {
        bool entry;  // false: the file has no entry
        int32_t stored;
        const char* selected;
        int32_t afterDestroy;
    } cases[] = {
        {false, 0, "128", 128000},
        {true, 128000, "128", 128000},
        {true, 128500, "128", 128000},
        {true, 8999, "8", 8000},
        {true, 8000, "8", 8000},
        {true, 320000, "320", 320000},
        {true, 320999, "320", 320000},
        {true, 130000, "(none)", 130000},
        {true, 7999, "(none)", 7999},
        {true, 0, "(none)", 0},
        {true, 999, "(none)", 999},
        {true, -128000, "(none)", -128000},
        {true, -8000, "(none)", -8000},  // -8: truncated toward zero, no entry -8
        {true, 321000, "(none)", 321000},
    };
    for (const auto& c : cases) {
        DeleteFileA(ini_.c_str());
        if (c.entry) Store(c.stored);
        HWND page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(Selected(page), c.selected) << c.stored;
        DestroyWindow(page);
        EXPECT_EQ(Record(), RecordOf(c.afterDestroy)) << c.stored;
    }
}

TEST_F(ConfigPage, PickIsStoredOnlyWhenTheHostDestroysThePage) {
    for (bool throughHostWindow : {false, true}) {
        SCOPED_TRACE(throughHostWindow ? "host window destroyed" : "page destroyed");
        DeleteFileA(ini_.c_str());
        HWND page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        Pick(page, "320");
        PickProfile(page, "HE-AAC v2");
        PickMode(page, kModes[3]);
        EXPECT_EQ(Record(), "") << "stored before the page was destroyed";
        EXPECT_EQ(StoredProfile(), "");
        EXPECT_EQ(StoredMode(), "");
        DestroyWindow(throughHostWindow ? host_ : page);
        EXPECT_FALSE(IsWindow(page));
        EXPECT_EQ(Record(), "00E20400E6");  // 320000
        EXPECT_EQ(StoredProfile(), "hev2");
        EXPECT_EQ(StoredMode(), "vbr3");
        if (throughHostWindow) host_ = nullptr;
    }
}

TEST_F(ConfigPage, StoresUnderItsOwnCopyOfThePath) {
    const std::string other = Path("other.ini");
    char hostBuffer[MAX_PATH];
    lstrcpyA(hostBuffer, ini_.c_str());
    HWND page = Open(hostBuffer);
    ASSERT_NE(page, nullptr);
    // The host's buffer is its own again once the call returns.
    lstrcpyA(hostBuffer, other.c_str());
    Pick(page, "64");
    PickProfile(page, "Automatic");
    DestroyWindow(page);
    EXPECT_EQ(Record(), RecordOf(64000));
    EXPECT_EQ(StoredProfile(), "auto");
    EXPECT_FALSE(FileExists(other));
}

TEST_F(ConfigPage, WithoutPathOpensOn128AndWritesNothing) {
    char windowsDir[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(windowsDir, MAX_PATH), 0u);
    // A profile call without a file name would go to win.ini.
    const std::string winIni = std::string(windowsDir) + "\\win.ini";
    std::string before;
    ReadWholeFile(winIni, &before);

    HWND page = Open(nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Selected(page), "128");
    EXPECT_EQ(SelectedProfile(page), "AAC LC");
    Pick(page, "320");
    PickProfile(page, "HE-AAC");
    PickMode(page, kModes[5]);
    DestroyWindow(page);

    EXPECT_EQ(IniValue(winIni, config_file::kSection, config_file::kBitrateKey), "");
    EXPECT_EQ(IniValue(winIni, config_file::kSection, config_file::kProfileKey), "");
    EXPECT_EQ(IniValue(winIni, config_file::kSection, config_file::kModeKey), "");
    std::string after;
    ReadWholeFile(winIni, &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(ListFolder(Folder()), std::vector<std::string>{"tmp"});
}

TEST_F(ConfigPage, SetConfigItemWhileOpenIsOverwrittenByTheUntouchedPage) {
    HWND page = OpenOnIni();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(Selected(page), "128");
    ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kBitrateItem, "192", ini_.c_str()), 1);
    ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kProfileItem, "he", ini_.c_str()), 1);
    ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kModeItem, "vbr2", ini_.c_str()), 1);
    ASSERT_EQ(Record(), "00EE0200F0");
    ASSERT_EQ(StoredProfile(), "he");
    ASSERT_EQ(StoredMode(), "vbr2");
    DestroyWindow(page);
    EXPECT_EQ(Record(), "00F40100F5");  // 128000: the page's entry, not the file's later value
    EXPECT_EQ(StoredProfile(), "lc");
    EXPECT_EQ(StoredMode(), "cbr");
}

TEST_F(ConfigPage, NoSelectionWritesBackTheLoadedValue) {
    struct {
        int32_t stored;
        bool clearSelection;  // the list emptied of its selection by other means
    } cases[] = {{130000, false}, {-5000, false}, {192000, true}};
    for (const auto& c : cases) {
        DeleteFileA(ini_.c_str());
        Store(c.stored);
        HWND page = OpenOnIni();
        ASSERT_NE(page, nullptr);
        if (c.clearSelection) ToList(page, CB_SETCURSEL, WPARAM(-1));
        ToList(page, CB_SETCURSEL, WPARAM(-1), 0, kProfileList);
        ToList(page, CB_SETCURSEL, WPARAM(-1), 0, kModeList);
        ASSERT_EQ(Selected(page), "(none)") << c.stored;
        // The file changes meanwhile; the page puts back what it loaded, not the list's -1.
        ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kBitrateItem, "96", ini_.c_str()), 1);
        ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kProfileItem, "auto", ini_.c_str()), 1);
        ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kModeItem, "vbr5", ini_.c_str()),
                  1);
        DestroyWindow(page);
        EXPECT_EQ(Record(), RecordOf(c.stored)) << c.stored;
        EXPECT_EQ(StoredProfile(), "lc") << "the profile loaded, not the list's -1";
        EXPECT_EQ(StoredMode(), "cbr") << "the mode loaded, not the list's -1";
    }
}

TEST_F(ConfigPage, WrongFormatOrMissingTemplateGivesNoWindow) {
    Store(192000);
    const std::string before = Record();
    for (uint32_t format : {kFormatPcm, kFormatAac, 0u}) {
        EXPECT_EQ(Open(ini_.c_str(), format), nullptr) << std::hex << format;
    }
    // A module without template 102: creation fails.
    EXPECT_EQ(plugin_.configAudio3(host_, GetModuleHandleA(nullptr), kFormatM4a, ini_.c_str()),
              nullptr);
    EXPECT_EQ(GetWindow(host_, GW_CHILD), nullptr) << "a window was left in the host";
    EXPECT_EQ(Record(), before);
}

TEST_F(ConfigPage, ReleasesItsStateWhetherOrNotTheWindowWasMade) {
    // A long path makes a lost copy plain in the heap's figures.
    const std::string longIni = Folder() + "\\" + std::string(3000, 'a') + ".ini";
    const int rounds = 10;
    auto cycle = [&] {
        for (int i = 0; i < rounds; ++i) {
            HWND page = Open(longIni.c_str());
            ASSERT_NE(page, nullptr);
            DestroyWindow(page);
            ASSERT_EQ(plugin_.configAudio3(host_, GetModuleHandleA(nullptr), kFormatM4a,
                                           longIni.c_str()),
                      nullptr);
        }
    };
    cycle();  // first rounds settle the system's own caches
    const HeapUse before = HeapInUse();
    ASSERT_GT(before.blocks, 0u) << "heap walk sees nothing";
    cycle();
    const HeapUse after = HeapInUse();
    // Each lost copy of the path would keep 3000 bytes: 2 * 10 of them is 60 kB. A lost state
    // alone is a few bytes, below that margin, but one block a round.
    EXPECT_LT(after.bytes, before.bytes + longIni.size() * rounds / 4)
        << before.bytes << " -> " << after.bytes;
    EXPECT_LT(after.blocks, before.blocks + rounds / 2)
        << "blocks in use: " << before.blocks << " -> " << after.blocks;
}

// Every text fits its control with the page's own font: nothing clipped at these sizes.
TEST_F(ConfigPage, EveryTextFitsItsControl) {
    HWND page = OpenOnIni();
    ASSERT_NE(page, nullptr);
    int checked = 0;
    for (HWND control = GetWindow(page, GW_CHILD); control;
         control = GetWindow(control, GW_HWNDNEXT)) {
        char className[32] = {}, text[512] = {};
        GetClassNameA(control, className, sizeof className);
        GetWindowTextA(control, text, sizeof text);
        if (lstrcmpiA(className, "Static") != 0 && lstrcmpiA(className, "Button") != 0) continue;
        RECT client;
        GetClientRect(control, &client);
        HDC dc = GetDC(control);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
        const bool isStatic = lstrcmpiA(className, "Static") == 0;
        RECT needed = client;
        // Statics wrap their words; the group box's caption is one line along its top edge.
        DrawTextA(dc, text, -1, &needed,
                  DT_CALCRECT | (isStatic ? DT_WORDBREAK | DT_EXPANDTABS : DT_SINGLELINE));
        SelectObject(dc, old);
        ReleaseDC(control, dc);
        SCOPED_TRACE(text);
        if (isStatic) {
            EXPECT_LE(needed.right - needed.left, client.right);
            EXPECT_LE(needed.bottom - needed.top, client.bottom);
        } else {
            EXPECT_LE(needed.right - needed.left, client.right - 16);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 8);
    // Every entry of each drop-down fits beside its arrow.
    for (int list : {kBitrateList, kProfileList, kModeList}) {
        HWND combo = GetDlgItem(page, list);
        RECT client;
        GetClientRect(combo, &client);
        HDC dc = GetDC(combo);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(combo, WM_GETFONT, 0, 0)));
        const LRESULT count = ToList(page, CB_GETCOUNT, 0, 0, list);
        ASSERT_GT(count, 0);
        for (LRESULT i = 0; i < count; ++i) {
            const std::string text = EntryText(page, i, list);
            SIZE size = {};
            GetTextExtentPoint32A(dc, text.c_str(), int(text.size()), &size);
            EXPECT_LE(size.cx + 4, client.right - GetSystemMetrics(SM_CXVSCROLL)) << text;
        }
        SelectObject(dc, old);
        ReleaseDC(combo, dc);
    }
    DestroyWindow(page);
}

}  // namespace
}  // namespace m4atest
