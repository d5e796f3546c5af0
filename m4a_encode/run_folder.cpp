#include "m4a_encode/run_folder.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace run_folder {
namespace {

const wchar_t kPrefix[] = L"m4a-encode-";
const wchar_t kLock[] = L"lock";

// m4a-encode-<hex>-<hex>, exactly.
bool OurName(const wchar_t* name) {
    size_t prefix = wcslen(kPrefix);
    if (wcsncmp(name, kPrefix, prefix) != 0) return false;
    const wchar_t* c = name + prefix;
    for (int part = 0; part < 2; ++part) {
        const wchar_t* start = c;
        while (iswxdigit(*c)) ++c;
        if (c == start) return false;
        if (part == 0 && *c++ != L'-') return false;
    }
    return *c == L'\0';
}

bool Gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Deletes every file in `folder` but its lock. False at the first that stays (a folder that is
// gone holds nothing).
bool DeleteFiles(const wchar_t* folder, wchar_t* failed) {
    thread_local wchar_t path[kPathChars];
    if (_snwprintf(path, kPathChars, L"%ls*", folder) < 0) return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) return Gone(GetLastError());
    bool all = true;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            wcscmp(found.cFileName, kLock) == 0)
            continue;
        _snwprintf(path, kPathChars, L"%ls%ls", folder, found.cFileName);
        if (!DeleteFileW(path) && !Gone(GetLastError()) && all) {
            all = false;
            DWORD error = GetLastError();
            if (failed) wcscpy(failed, path);
            SetLastError(error);
        }
    } while (FindNextFileW(search, &found));
    DWORD error = GetLastError();
    FindClose(search);
    SetLastError(error);
    return all;
}

void LockPath(const wchar_t* folder, wchar_t* lock) {
    _snwprintf(lock, kPathChars, L"%ls%ls", folder, kLock);
}

// Takes the run folder of a dead run: its lock gave way (or never was), and a lock of ours now
// keeps out a run that is just making it. Then everything goes.
void TakeDeadRun(const wchar_t* folder) {
    thread_local wchar_t lock[kPathChars];
    LockPath(folder, lock);
    if (!DeleteFileW(lock) && GetLastError() != ERROR_FILE_NOT_FOUND) return;  // alive
    HANDLE ours = CreateFileW(lock, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (ours == INVALID_HANDLE_VALUE) return;  // its run, or another sweep, got there first
    DeleteFiles(folder, nullptr);
    CloseHandle(ours);
    DeleteFileW(lock);
    RemoveDirectoryW(folder);
}

}  // namespace

bool Create(const wchar_t* parent, Folder* folder) {
    static LONG counter;
    thread_local wchar_t lock[kPathChars];
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The id only keeps the names of running processes apart; it says nothing of liveness.
        if (_snwprintf(folder->path, kPathChars, L"%ls%ls%lx-%lx\\", parent, kPrefix,
                       GetCurrentProcessId(),
                       static_cast<unsigned long>(InterlockedIncrement(&counter))) < 0) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        if (!CreateDirectoryW(folder->path, nullptr)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            break;
        }
        LockPath(folder->path, lock);
        folder->lock = CreateFileW(lock, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (folder->lock != INVALID_HANDLE_VALUE) return true;
        DWORD error = GetLastError();
        // A sweep took the new folder (it looked like a dead run's): another name.
        if (Gone(error) || error == ERROR_FILE_EXISTS || error == ERROR_SHARING_VIOLATION) continue;
        RemoveDirectoryW(folder->path);
        SetLastError(error);
        break;
    }
    folder->path[0] = L'\0';
    return false;
}

bool Remove(Folder* folder, wchar_t* failed) {
    if (!folder->path[0]) return true;
    bool all = DeleteFiles(folder->path, failed);
    DWORD error = GetLastError();
    if (folder->lock != INVALID_HANDLE_VALUE) CloseHandle(folder->lock);
    folder->lock = INVALID_HANDLE_VALUE;
    thread_local wchar_t lock[kPathChars];
    LockPath(folder->path, lock);
    DeleteFileW(lock);
    RemoveDirectoryW(folder->path);
    folder->path[0] = L'\0';
    SetLastError(error);
    return all;
}

void Sweep(const wchar_t* parent) {
    thread_local wchar_t path[kPathChars];
    if (_snwprintf(path, kPathChars, L"%ls%ls*", parent, kPrefix) < 0) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !OurName(found.cFileName))
            continue;
        if (_snwprintf(path, kPathChars, L"%ls%ls\\", parent, found.cFileName) >= 0)
            TakeDeadRun(path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace run_folder
