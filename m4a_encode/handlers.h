// The crash and console handlers and what they work on, in one record: a crash removes every
// file of the run; Ctrl+C and its kin stop every encoding at its next chunk.
#pragma once

#include <windows.h>

namespace host {

struct Job;
struct Shared;

constexpr int kMaxJobs = 64;

struct Handlers {
    // Set by the console control handler (the event); -1 while not interrupted.
    volatile LONG interruptedBy = -1;
    HANDLE cleanedUp = nullptr;  // signalled once the files of ours are gone
    bool batch = false;          // interrupts are reported once, for the whole batch
    Shared* shared = nullptr;
    Job* volatile jobs[kMaxJobs] = {};  // the encodings under way, by worker
};

extern Handlers handlers;

// No system dialog for a missing DLL or a crash, and the crash handler.
void InstallCrashHandler();
void InstallControlHandler();

bool Interrupted();
// The event as words, e.g. "Ctrl+C"; and the exit status it calls for.
const char* InterruptName();
int InterruptStatus();

}  // namespace host
