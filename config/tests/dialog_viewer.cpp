// Shows the plug-in's configuration page the way a host does: a preferences window of its own
// with a list of pages, the page created through ConfigAudio3 and shown in the right half.
// For pictures (scripts/render-dialog.sh); not shipped.
//
//   dialog_viewer.exe PLUGIN_DLL CONFIG_INI READY_FILE QUIT_FILE [--open | --open-profile]
//
// Once everything is painted it writes the host window's screen rectangle ("WxH+X+Y") to
// READY_FILE, then runs until QUIT_FILE exists (or a minute has passed). --open drops the
// bitrate list down first, --open-profile the profile list.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "tests/support/plugin_exports.h"

namespace {

constexpr int kBitrateList = 1000;
constexpr int kProfileList = 1008;
constexpr UINT_PTR kReadyTimer = 1, kQuitTimer = 2;
constexpr int kMargin = 10, kPagesWidth = 150;

const char* g_readyFile;
const char* g_quitFile;
int g_dropDown;  // the list to drop down; 0: none
HWND g_page;
DWORD g_started;

void WriteReady(HWND host) {
    RECT r;
    GetWindowRect(host, &r);
    FILE* f = fopen(g_readyFile, "w");
    if (!f) return;
    fprintf(f, "%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
    fclose(f);
}

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        if (wParam == kReadyTimer) {
            KillTimer(window, kReadyTimer);
            if (g_dropDown) {
                SetFocus(GetDlgItem(g_page, g_dropDown));
                SendDlgItemMessageA(g_page, g_dropDown, CB_SHOWDROPDOWN, TRUE, 0);
            }
            UpdateWindow(window);
            WriteReady(window);
        } else if (GetFileAttributesA(g_quitFile) != INVALID_FILE_ATTRIBUTES ||
                   GetTickCount() - g_started > 60000) {
            DestroyWindow(window);
        }
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        // The host destroys the page first, which stores the bitrate.
        if (g_page) DestroyWindow(g_page);
        g_page = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND AddControl(HWND host, const char* windowClass, const char* text, DWORD style, int x, int y,
                int w, int h, int id) {
    HWND control = CreateWindowExA(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h,
                                   host, reinterpret_cast<HMENU>(INT_PTR(id)), nullptr, nullptr);
    SendMessageA(control, WM_SETFONT, WPARAM(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return control;
}

}  // namespace

using m4atest::Export;

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: dialog_viewer PLUGIN_DLL CONFIG_INI READY_FILE QUIT_FILE "
                        "[--open | --open-profile]\n");
        return 2;
    }
    g_readyFile = argv[3];
    g_quitFile = argv[4];
    if (argc > 5 && strcmp(argv[5], "--open") == 0) g_dropDown = kBitrateList;
    if (argc > 5 && strcmp(argv[5], "--open-profile") == 0) g_dropDown = kProfileList;
    g_started = GetTickCount();

    HMODULE plugin = LoadLibraryA(argv[1]);
    auto getTypes = Export<GetAudioTypes3Fn>(plugin, "GetAudioTypes3");
    auto config = Export<ConfigAudio3Fn>(plugin, "ConfigAudio3");
    if (!getTypes || !config) {
        fprintf(stderr, "dialog_viewer: cannot load %s\n", argv[1]);
        return 1;
    }
    char description[256] = {};
    const uint32_t format = getTypes(0, description);

    WNDCLASSA hostClass = {};
    hostClass.lpfnWndProc = HostProc;
    hostClass.hInstance = GetModuleHandleA(nullptr);
    hostClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    hostClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    hostClass.lpszClassName = "m4a viewer host";
    RegisterClassA(&hostClass);
    HWND host = CreateWindowExA(0, hostClass.lpszClassName, "Preferences",
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, 0, 0,
                                200, 200, nullptr, nullptr, hostClass.hInstance, nullptr);

    // The page, as a host places it: created hidden, moved into its area, then shown.
    g_page = config(host, plugin, format, argv[2]);
    if (!g_page) {
        fprintf(stderr, "dialog_viewer: ConfigAudio3 gave no window\n");
        return 1;
    }
    RECT page;
    GetWindowRect(g_page, &page);
    const int pageW = page.right - page.left, pageH = page.bottom - page.top;
    const int pageX = kMargin + kPagesWidth + kMargin, pageY = kMargin;
    SetWindowPos(g_page, HWND_TOP, pageX, pageY, 0, 0, SWP_NOSIZE);

    HWND pages = AddControl(host, "ListBox", "", WS_BORDER | WS_VSCROLL | LBS_NOTIFY, kMargin,
                            kMargin, kPagesWidth, pageH, 0);
    const char* names[] = {"General", "Playback", "Output", description};
    for (const char* name : names)
        SendMessageA(pages, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    SendMessageA(pages, LB_SETCURSEL, 3, 0);
    const int buttonW = 80, buttonH = 24;
    const int clientW = pageX + pageW + kMargin;
    const int buttonY = pageY + pageH + kMargin;
    AddControl(host, "Button", "Close", BS_PUSHBUTTON, clientW - kMargin - buttonW, buttonY,
               buttonW, buttonH, IDCANCEL);

    RECT frame = {0, 0, clientW, buttonY + buttonH + kMargin};
    AdjustWindowRectEx(&frame, GetWindowLongA(host, GWL_STYLE), FALSE, 0);
    SetWindowPos(host, nullptr, 20, 20, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER);
    ShowWindow(host, SW_SHOW);
    ShowWindow(g_page, SW_SHOW);
    UpdateWindow(host);

    SetTimer(host, kReadyTimer, 1000, nullptr);
    SetTimer(host, kQuitTimer, 100, nullptr);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageA(g_page, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    FreeLibrary(plugin);
    return 0;
}
