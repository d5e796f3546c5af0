// The crash and console handlers, and what they work on: a crash removes every file of the
// run; Ctrl+C and its kin stop every encoding at its next chunk.
#pragma once

#include "m4a_encode/own_output.h"
#include "m4a_encode/run_folder.h"

namespace handlers {

// No system dialog for a missing DLL or a crash, and the crash handler.
void InstallCrashHandler();
void InstallControlHandler();

// What a crash removes: the output file of the encoding under way on `worker` (null: none),
// and this run's folder in the temporary folder.
void WatchOutput(int worker, own_output::File* file);
void WatchTempRun(run_folder::Folder* folder);

// Every file of the run is gone: a closing console may end the process now.
void CleanedUp();

bool Interrupted();
// The event as words, e.g. "Ctrl+C"; and the exit status it calls for.
const char* InterruptName();
int InterruptStatus();

}  // namespace handlers
