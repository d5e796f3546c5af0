// --faststart as a step of one encoding: after tagging, before the whole-file check.
#include "m4a_encode/faststart_step.h"

#include <windows.h>
#include <wchar.h>

#include "m4a_encode/faststart.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/text.h"

namespace faststart_step {
namespace {

using failure::Fail;
using failure::Failure;
using text::SystemText;
using text::U8;

bool WriteToFile(void* context, const void* bytes, uint32_t count) {
    return own_files::WriteAll(static_cast<HANDLE>(context), bytes, count);
}

}  // namespace

// Reads the file at path through MoveMoovFirst into a temporary file, then renames that over path.
// Until the rename, path is only read, so each earlier exit leaves it whole.
Failure Rewrite(const wchar_t* path, const wchar_t* runFolder, const wchar_t* name,
                bool (*stop)()) {
    const char* output = U8(name);
    // Beside our file, in the same run folder: the rename below stays on one drive, and a
    // failure anywhere takes it with the folder.
    thread_local wchar_t moved[own_files::kPathChars];
    _snwprintf(moved, own_files::kPathChars, L"%lsmoov-first.tmp", runFolder);
    HANDLE in = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return Fail("cannot put moov first in %s: %s", output, SystemText(GetLastError()));
    // CREATE_NEW refuses a file that already has this name, so nothing is overwritten.
    HANDLE out = CreateFileW(moved, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        // Saved first, as CloseHandle may change the thread's last error.
        DWORD error = GetLastError();
        CloseHandle(in);
        return Fail("cannot put moov first in %s: %s", output, SystemText(error));
    }
    LARGE_INTEGER size;
    faststart::Result result;
    DWORD error = ERROR_SUCCESS;
    if (!GetFileSizeEx(in, &size)) {
        error = GetLastError();
        result.failure = faststart::Failure::kRead;
    } else {
        // A size of 0 is no special case here: MoveMoovFirst reports it as kLayout, "it is empty".
        byte_source::Source source = {in, own_files::ReadFileAt, uint64_t(size.QuadPart)};
        faststart::Sink sink = {out, WriteToFile};
        result = faststart::MoveMoovFirst(source, sink, stop);
        // Taken before the closes below can change it. Of MoveMoovFirst's failures, only kRead and
        // kWrite use it.
        error = GetLastError();
    }
    // Both handles must be closed before the rename: neither was opened with FILE_SHARE_DELETE, so
    // Windows would refuse to move or replace the files.
    CloseHandle(in);
    // A write the system only reports at close counts as one that failed.
    if (!CloseHandle(out) && result.failure == faststart::Failure::kNone) {
        error = GetLastError();
        result.failure = faststart::Failure::kWrite;
    }
    if (result.failure == faststart::Failure::kNone) {
        // On success the temporary name is gone, so this return skips the delete below.
        if (MoveFileExW(moved, path, MOVEFILE_REPLACE_EXISTING)) return Failure();
        error = GetLastError();
    }
    DeleteFileW(moved);
    switch (result.failure) {
    // kNone gets here only when MoveFileExW failed, with its error saved above.
    case faststart::Failure::kNone:  // the rename
        return Fail("cannot put moov first in %s: %s", output, SystemText(error));
    case faststart::Failure::kLayout:
        return Fail("cannot put moov first in %s: %s", output, result.problem);
    case faststart::Failure::kRead:
        return Fail("cannot put moov first in %s: it cannot be read (%s)", output,
                    SystemText(error));
    case faststart::Failure::kWrite: {
        // Asked after the delete, so space the partial copy took can count as free again.
        // MoveMoovFirst sets result.size before its first write, so it is known here. With
        // 50,000,000 bytes needed and 20,000,000 free, the drive is called full; with 60,000,000
        // free, the system's own error is told. All bits set is left out of the comparison.
        uint64_t free = own_files::FreeBytes(runFolder);
        if (free != ~uint64_t(0) && free < result.size)
            return Fail(
                "cannot put moov first in %s: its drive is full (the copy needs %llu "
                "bytes, %llu are free)",
                output, static_cast<unsigned long long>(result.size),
                static_cast<unsigned long long>(free));
        return Fail("cannot put moov first in %s: %s", output, SystemText(error));
    }
    case faststart::Failure::kNoMemory:
        return Fail("cannot put moov first in %s: there is not enough memory", output);
    case faststart::Failure::kStopped:
        break;
    }
    // Its status is 0, so the caller cannot tell a stop from success by this value.
    return Failure();  // stopped: the step loop says so before the next step
}

}  // namespace faststart_step
