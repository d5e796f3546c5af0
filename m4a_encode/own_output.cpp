/*
 * Builds the output under a temporary name and swaps it in when it is complete. Create makes the
 * run folder and the file, Write and Flush fill it, and Close lets go of it before the plug-in
 * writes to the same path. CheckWhole then reads the result, Replace renames it over the
 * destination, and Remove clears what is left at any stage.
 */
#include "m4a_encode/own_output.h"

#include <stdio.h>
#include <string.h>

#include "m4a_encode/mp4_check.h"
#include "m4a_encode/text.h"

namespace own_output {

using failure::Fail;
using failure::Failure;
using own_files::kPathChars;
using own_files::kPluginNameChars;
using own_files::Naming;
using text::SystemText;
using text::U8;

Failure File::Create(const wchar_t* outputPath, const wchar_t* output) {
    own_files::FolderOf(outputPath, folder_);
    run_folder::Sweep(folder_);
    if (!run_folder::Create(folder_, &run_)) {
        DWORD why = GetLastError();
        if (why == ERROR_PATH_NOT_FOUND)
            return Fail("cannot create %s: no such folder", U8(output));
        return Fail("cannot create a file in %s: %s", U8(folder_), SystemText(why));
    }
    _snwprintf(path_, kPathChars, L"%lsoutput.tmp", run_.path);
    // Sharing is for reading only, so nothing else can open the file for writing until Close.
    handle_ = CreateFileW(path_, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        return Fail("cannot create a file in %s: %s", U8(folder_), SystemText(GetLastError()));
    // The name is worked out only now because the fallback to a short folder name needs the run
    // folder to exist.
    switch (own_files::PluginNameFor(path_, forPlugin_, kPluginNameChars)) {
    case Naming::NotExpressible:
        return Fail(
            "the output folder's name %s cannot be handed to the plug-in (characters "
            "outside the system code page)",
            U8(folder_));
    case Naming::TooLong:
        return Fail(
            "the output folder's path %s is too long for the plug-in (its file there "
            "is named with %u characters; at most %u)",
            U8(folder_), unsigned(strlen(forPlugin_)), unsigned(kPluginNameChars));
    case Naming::Ok:
        break;
    }
    return Failure();
}

bool File::Write(const uint8_t* bytes, uint32_t count) {
    // With 65000 bytes held, 536 are free, so a frame of 600 first flushes the buffer and then
    // starts it anew. A frame that fits exactly stays in the buffer until the next call.
    if (count > kBufferBytes - buffered_ && !Flush()) return false;
    memcpy(buffer_ + buffered_, bytes, count);
    buffered_ += count;
    return true;
}

bool File::Flush() {
    const uint32_t n = buffered_;
    // Emptied before the write, so a block that failed is not tried again: the first false is the
    // only notice of it.
    buffered_ = 0;
    return n == 0 || own_files::WriteAll(handle_, buffer_, n);
}

void File::Close() {
    // Does not flush: bytes still in the buffer need a Flush before this. Closing twice does no
    // harm.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

Failure File::CheckWhole(uint32_t frames, mp4_check::Result* read) const {
    // Fails with a sharing violation while handle_ is open for writing, so Close must come first.
    HANDLE file = CreateFileW(path_, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("the plug-in left no MP4 file (%s)", SystemText(GetLastError()));
    LARGE_INTEGER size;
    mp4_check::Result checked;
    if (!GetFileSizeEx(file, &size)) {
        checked.problem = "it cannot be read";
    } else {
        byte_source::Source source = {file, own_files::ReadFileAt, uint64_t(size.QuadPart)};
        checked = mp4_check::Check(source);
    }
    CloseHandle(file);
    // Handed over before the verdict, so the caller has the result of a failed check too.
    if (read) *read = checked;
    if (checked.problem) return Fail("the plug-in left no complete MP4 file: %s", checked.problem);
    if (checked.samples != frames)
        return Fail("the plug-in's MP4 file holds %u samples, not the %u frames encoded",
                    checked.samples, frames);
    return Failure();
}

Failure File::Replace(const wchar_t* outputPath, const wchar_t* output) {
    // No copying is allowed, so a move to another drive fails instead of leaving a half-written
    // destination.
    if (!MoveFileExW(path_, outputPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Fail("cannot replace %s: %s", U8(output), SystemText(GetLastError()));
    // The file now belongs to the destination; the run folder stays until Remove.
    path_[0] = L'\0';
    return Failure();
}

Failure File::Remove() {
    // An open handle without delete sharing would keep the file from being deleted.
    Close();
    buffered_ = 0;
    thread_local wchar_t failed[kPathChars];
    Failure note;
    if (!run_folder::Remove(&run_, failed))
        note = failure::Note("could not remove %s: %s", U8(failed), SystemText(GetLastError()));
    path_[0] = L'\0';
    return note;
}

}  // namespace own_output
