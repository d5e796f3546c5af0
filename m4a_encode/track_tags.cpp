#include "m4a_encode/track_tags.h"

#include <windows.h>

#include <string>

#include "contracts/aac_module_interface.h"
#include "m4a_encode/console.h"
#include "m4a_encode/text.h"
#include "m4a_encode/version_info.h"
#include "m4a_encode/wav_input.h"

namespace host {

using console::Fail;
using console::U8;

namespace {

// The input's own tags: by its name, or for stdin through the handle it came by, or the copy of
// a pipe kept in the run's folder (still open for the samples, so shared for writing too).
bool ReadInputTags(const Job& job, tags::TagSet* tags, std::string* error) {
    if (!job.fromStdin) return tags::ReadFromInput(job.inputPath, tags, error);
    if (input::StdinIsFile()) return tags::ReadFromHandle(GetStdHandle(STD_INPUT_HANDLE), tags, error);
    wchar_t kept[files::kPathChars];
    _snwprintf(kept, files::kPathChars, L"%ls%ls", job.shared->tempRun.path, input::kKeptStdinName);
    HANDLE file = CreateFileW(kept, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                              FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = console::SystemText(GetLastError());
        return false;
    }
    bool read = tags::ReadFromHandle(file, tags, error);
    CloseHandle(file);
    return read;
}

}  // namespace

int PrepareRunTags(const options::Options& options, Shared* shared) {
    shared->commandTags = options.tags;
    for (const wchar_t* path : options.covers) {
        tags::Picture picture;
        std::string error;
        if (!tags::LoadCover(path, &picture, &error)) return Fail("%s", error.c_str());
        shared->commandTags.covers.push_back(std::move(picture));
    }
    // The AAC module the plug-in loads: the one in its own folder.
    constexpr auto kModuleFile = text::Widen(kAacModuleFile);
    wchar_t module[files::kPathChars];
    wcscpy(module, shared->pluginPath);
    wchar_t* slash = wcsrchr(module, L'\\');
    if (slash && size_t(slash + 1 - module) + sizeof kModuleFile.text / sizeof(wchar_t) <
                     files::kPathChars)
        wcscpy(slash + 1, kModuleFile.text);
    shared->encoderTag = version::EncoderText(options::kVersion, shared->pluginPath, module);
    return 0;
}

int TagOutput(Job* job) {
    tags::TagSet tags;
    std::string error;
    if (!job->options->noInputTags && !ReadInputTags(*job, &tags, &error))
        console::Warn("%s: its tags cannot be read (%s); the output gets only the command "
                      "line's", U8(job->input), error.c_str());
    // A file too long for TagLib keeps its audio rather than fail for its tags.
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExW(job->ownPath, GetFileExInfoStandard, &attributes) &&
        (int64_t(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow) >
            tags::kLargestTaggable) {
        console::Warn("%s: past 1.75 GiB, it is left untagged", U8(job->output));
        return 0;
    }
    tags::Overlay(&tags, job->shared->commandTags);
    if (!tags::WriteToMp4(job->ownPath, tags, job->shared->encoderTag, &error))
        return Fail("cannot tag %s: %s", U8(job->output), error.c_str());
    return 0;
}

}  // namespace host
