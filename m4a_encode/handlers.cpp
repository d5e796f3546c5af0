#include "m4a_encode/handlers.h"

#include <windows.h>

#include "m4a_encode/console.h"
#include "m4a_encode/options.h"

namespace handlers {
namespace {

// Set by the console control handler (the event); -1 while not interrupted.
volatile LONG g_interruptedBy = -1;
HANDLE g_cleanedUp = nullptr;  // signalled once the files of ours are gone
own_output::File* volatile g_outputs[options::kMaxJobs] = {};
run_folder::Folder* volatile g_tempRun = nullptr;

// A crash in the plug-in (or here) ends the run like any other failure, without a debugger or
// a crash dialog waiting for a person; every file of the run goes with it.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    console::Report(failure::Fail("crashed (exception 0x%08lX at %p)",
                                  info->ExceptionRecord->ExceptionCode,
                                  info->ExceptionRecord->ExceptionAddress));
    for (own_output::File* file : g_outputs)
        if (file) file->Remove();
    if (g_tempRun) {
        static wchar_t failed[own_files::kPathChars];
        run_folder::Remove(g_tempRun, failed);
    }
    ExitProcess(failure::kExitFailed);
}

// Ctrl+C and Ctrl+Break stop the encodings at their next chunk; for a closing console the
// system ends the process once this returns, so it waits for the clean-up first.
BOOL WINAPI OnControl(DWORD event) {
    InterlockedCompareExchange(&g_interruptedBy, LONG(event), -1);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    if (g_cleanedUp) WaitForSingleObject(g_cleanedUp, 4000);
    return TRUE;
}

}  // namespace

void InstallCrashHandler() {
    // No system dialog for a missing DLL or a crash: nobody may be there to answer it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
}

void InstallControlHandler() {
    g_cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

void WatchOutput(int worker, own_output::File* file) { g_outputs[worker] = file; }
void WatchTempRun(run_folder::Folder* folder) { g_tempRun = folder; }

void CleanedUp() {
    if (g_cleanedUp) SetEvent(g_cleanedUp);
}

bool Interrupted() { return g_interruptedBy >= 0; }

const char* InterruptName() {
    LONG event = g_interruptedBy;
    return event == CTRL_C_EVENT       ? "Ctrl+C"
           : event == CTRL_BREAK_EVENT ? "Ctrl+Break"
           : event == CTRL_CLOSE_EVENT ? "the console was closed"
                                       : "the session is ending";
}

int InterruptStatus() {
    LONG event = g_interruptedBy;
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? failure::kExitInterrupted
                                                              : failure::kExitFailed;
}

}  // namespace handlers
