// Our file beside the destination, from its making to its taking the destination's place. It
// lives in a run folder of its own beside the destination, so that the last step is one rename
// on one drive, and a killed run's file is swept by the next run. The plug-in's frames reach it
// as a host writes them, through one buffer; the plug-in then puts its finished MP4 file here.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "m4a_encode/failure.h"
#include "m4a_encode/mp4_check.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/run_folder.h"

namespace own_output {

// Frames for our file gather here: one WriteFile per 64 KiB rather than one per frame.
constexpr uint32_t kBufferBytes = 65536;

class File {
public:
    // Created beside `outputPath` (a full path), named for the plug-in; `output` is the name
    // the user gave.
    failure::Failure Create(const wchar_t* outputPath, const wchar_t* output);

    // Bytes for the file, through the buffer; `count` at most kBufferBytes. False with the
    // cause in GetLastError.
    bool Write(const uint8_t* bytes, uint32_t count);
    // What the buffer holds, to the file. False with the cause in GetLastError.
    bool Flush();
    // Closes the handle, so that the plug-in can put its file here.
    void Close();

    // What the plug-in put here is a whole MP4 file holding `frames` samples; what it read of
    // the file into `read`, when given.
    failure::Failure CheckWhole(uint32_t frames, mp4_check::Result* read = nullptr) const;
    // The one step that changes the destination.
    failure::Failure Replace(const wchar_t* outputPath, const wchar_t* output);

    // The file and its run folder go (also from the crash handler): a note naming a file that
    // would not go.
    failure::Failure Remove();

    const wchar_t* path() const { return path_; }           // "" when there is none
    const char* forPlugin() const { return forPlugin_; }    // as the plug-in is given it
    const wchar_t* folder() const { return folder_; }       // the destination's
    const wchar_t* runFolder() const { return run_.path; }  // "" when there is none

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    wchar_t path_[own_files::kPathChars] = L"";
    wchar_t folder_[own_files::kPathChars] = L"";
    run_folder::Folder run_;
    char forPlugin_[own_files::kPathChars] = "";
    uint8_t buffer_[kBufferBytes];
    uint32_t buffered_ = 0;
};

}  // namespace own_output
