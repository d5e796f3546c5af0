#include "m4a_encode/box_catcher.h"

#include <string.h>
#include <windows.h>

namespace box_catcher {
namespace {

thread_local HHOOK hook = nullptr;
// Marks a box already reported and answered. A box can be activated more than once, also
// while it is being destroyed, and a later box may get the same handle value again: a mark
// on the window itself tells them apart where a remembered handle cannot. It stays until the
// window is gone (a box may be activated again during its destruction); the system discards it
// with the window, and the program ends soon after anyway.
const char kAnswered[] = "m4a-encode answered";
thread_local char caught[4096];
thread_local size_t caughtLength = 0;
thread_local char taken[sizeof caught];

void Append(const char* text) {
    for (; *text && caughtLength + 1 < sizeof caught; ++text) {
        // A box's text may span lines; the report keeps one line per box.
        char c = (*text == '\r' || *text == '\n') ? ' ' : *text;
        caught[caughtLength++] = c;
    }
    caught[caughtLength] = '\0';
}

struct Controls {
    HWND firstButton = nullptr;
    HWND okOrCancel = nullptr;
    char text[1024] = "";
};

BOOL CALLBACK VisitControl(HWND control, LPARAM param) {
    Controls* controls = reinterpret_cast<Controls*>(param);
    char className[32] = "";
    GetClassNameA(control, className, sizeof className);
    if (lstrcmpiA(className, "Button") == 0) {
        if (!controls->firstButton) controls->firstButton = control;
        int id = GetDlgCtrlID(control);
        if (!controls->okOrCancel && (id == IDOK || id == IDCANCEL)) controls->okOrCancel = control;
    } else if (lstrcmpiA(className, "Static") == 0 && !controls->text[0]) {
        // The message is the first static with text (the icon's static has none).
        GetWindowTextA(control, controls->text, sizeof controls->text);
    }
    return TRUE;
}

// Runs inside the box's own message loop when the box is about to become active: by then its
// texts are set. Pressing a button is posted, so the box ends as if a person had clicked it.
LRESULT CALLBACK WatchWindows(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND window = reinterpret_cast<HWND>(wParam);
        char className[16] = "";
        GetClassNameA(window, className, sizeof className);
        if (strcmp(className, "#32770") == 0 && !GetPropA(window, kAnswered)) {
            SetPropA(window, kAnswered, reinterpret_cast<HANDLE>(1));
            char title[256] = "";
            GetWindowTextA(window, title, sizeof title);
            Controls controls;
            EnumChildWindows(window, VisitControl, reinterpret_cast<LPARAM>(&controls));
            Append(title);
            Append(": ");
            Append(controls.text);
            if (caughtLength + 1 < sizeof caught) caught[caughtLength++] = '\n';
            caught[caughtLength] = '\0';
            HWND button = controls.okOrCancel ? controls.okOrCancel : controls.firstButton;
            if (button)
                PostMessageA(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                             reinterpret_cast<LPARAM>(button));
            else PostMessageA(window, WM_CLOSE, 0, 0);
        }
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

}  // namespace

bool CatchOnThisThread() {
    if (!hook) hook = SetWindowsHookExA(WH_CBT, WatchWindows, nullptr, GetCurrentThreadId());
    return hook != nullptr;
}

void StopCatching() {
    if (hook) UnhookWindowsHookEx(hook);
    hook = nullptr;
}

const char* TakeCaught() {
    memcpy(taken, caught, caughtLength + 1);
    caughtLength = 0;
    caught[0] = '\0';
    return taken;
}

}  // namespace box_catcher
