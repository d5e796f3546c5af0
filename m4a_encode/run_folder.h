// Folders of one run's own, and the clean-up of those that runs killed outright left.
//
// Every file a run makes (its output before that takes the destination's place, its
// configuration file, the plug-in's temporary file) lives in a run folder, m4a-encode-<hex>-<hex>,
// which holds a lock file open without delete sharing for as long as the run lives. A sweep
// takes a run folder only once it could delete the lock (a dead run's handles were closed by the
// system) and then creates the lock anew itself, so a run that is just making the folder cannot
// start using it. A live run's lock refuses at every moment, also between the plug-in closing
// its temporary file and moving it into place, when no handle holds that file. Process ids play
// no part: the system gives a killed run's id to the next process at once.
#pragma once

#include <windows.h>

namespace run_folder {

constexpr DWORD kPathChars = 32768;

struct Folder {
    wchar_t path[kPathChars] = L"";  // with its separator; "" when none
    HANDLE lock = INVALID_HANDLE_VALUE;
};

// A new run folder in `parent` (which ends in a separator). False with the system's error set.
bool Create(const wchar_t* parent, Folder* folder);

// Removes the files in the folder, then the folder. A folder that is gone already counts as
// removed. False when a file could not be removed: `failed` (kPathChars) names it and the
// system's error is set.
bool Remove(Folder* folder, wchar_t* failed);

// Removes what dead runs left in `parent`: the run folders whose lock gives way. Never waits.
void Sweep(const wchar_t* parent);

}  // namespace run_folder
