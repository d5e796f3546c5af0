// Holds Wine's desktop for a whole test run. Wine starts its desktop process for the first
// program that needs a window and ends it a second after the last one is gone; that process
// keeps the standard output of the program it was started for, so ctest waited seconds for a
// test whose message box happened to start it. Started first, with its output away from
// ctest, this one starts the desktop and keeps it until the run ends.
//
//   desktop_keeper            holds the desktop until --stop (or half an hour)
//   desktop_keeper --ready    waits until a holder has the desktop; 1 if none gets there
//   desktop_keeper --stop     lets the holder go
#include <string.h>
#include <windows.h>

namespace {

const char kReady[] = "m4a-test-desktop-ready";
const char kStop[] = "m4a-test-desktop-stop";

}  // namespace

int main(int argc, char** argv) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kReady);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, kStop);
    if (!ready || !stop) return 1;
    if (argc > 1 && strcmp(argv[1], "--ready") == 0)
        return WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0 ? 0 : 1;
    if (argc > 1 && strcmp(argv[1], "--stop") == 0) {
        SetEvent(stop);
        ResetEvent(ready);
        return 0;
    }
    if (WaitForSingleObject(ready, 0) == WAIT_OBJECT_0) return 0;  // held already
    ResetEvent(stop);
    if (!GetDesktopWindow()) return 1;
    SetEvent(ready);
    WaitForSingleObject(stop, 30 * 60 * 1000);
    ResetEvent(ready);
    return 0;
}
