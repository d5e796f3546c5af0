#include "m4a_encode/handlers.h"

#include "m4a_encode/console.h"
#include "m4a_encode/encoding.h"
#include "m4a_encode/plugin_host.h"

namespace host {

Handlers handlers;

namespace {

// A crash in the plug-in (or here) ends the run like any other failure, without a debugger or
// a crash dialog waiting for a person; every file of the run goes with it.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    console::FailNow("crashed (exception 0x%08lX at %p)", info->ExceptionRecord->ExceptionCode,
                     info->ExceptionRecord->ExceptionAddress);
    for (Job* job : handlers.jobs)
        if (job) RemoveOwnFiles(job, true);
    if (handlers.shared) {
        static wchar_t failed[files::kPathChars];
        runfolder::Remove(&handlers.shared->tempRun, failed);
    }
    ExitProcess(console::kExitFailed);
}

// Ctrl+C and Ctrl+Break stop the encodings at their next chunk; for a closing console the
// system ends the process once this returns, so it waits for the clean-up first.
BOOL WINAPI OnControl(DWORD event) {
    InterlockedCompareExchange(&handlers.interruptedBy, LONG(event), -1);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    if (handlers.cleanedUp) WaitForSingleObject(handlers.cleanedUp, 4000);
    return TRUE;
}

}  // namespace

void InstallCrashHandler() {
    // No system dialog for a missing DLL or a crash: nobody may be there to answer it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
}

void InstallControlHandler() {
    handlers.cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool Interrupted() { return handlers.interruptedBy >= 0; }

const char* InterruptName() {
    LONG event = handlers.interruptedBy;
    return event == CTRL_C_EVENT       ? "Ctrl+C"
           : event == CTRL_BREAK_EVENT ? "Ctrl+Break"
           : event == CTRL_CLOSE_EVENT ? "the console was closed"
                                       : "the session is ending";
}

int InterruptStatus() {
    LONG event = handlers.interruptedBy;
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? console::kExitInterrupted
                                                              : console::kExitFailed;
}

}  // namespace host
