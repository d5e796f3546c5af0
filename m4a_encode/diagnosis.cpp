/*
 * Works out after a failure what to tell the user, by trying again what the plug-in depends on.
 * For a failed set-up it checks the temporary folder, the path length and the companions in turn,
 * and the first problem found becomes the sentence. For a failed MP4 write, the library's own
 * error kind is read first and then weighed against the free space the caller passes in. Texts
 * built here live in thread_local buffers, so threads don't disturb each other, but a later call
 * on the same thread overwrites them.
 */
#include "m4a_encode/diagnosis.h"

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include "contracts/aac_module_interface.h"
#include "contracts/module_export.h"
#include "contracts/mp4_library_interface.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/text.h"

namespace diagnosis {
namespace {

using failure::Fail;
using failure::Failure;
using own_files::Attributes;
using own_files::IsFolder;
using own_files::kPathChars;
using text::U8;

// Below this the temporary folder counts as full when the plug-in could not write.
constexpr uint64_t kFullBytes = 1024 * 1024;

// Named objects rather than temporaries, because kCompanions keeps pointers into their text.
constexpr auto kMp4LibraryFileW = text::Widen(kMp4LibraryFile);
constexpr auto kAacModuleFileW = text::Widen(kAacModuleFile);

// The companions the plug-in loads from its own folder, in its order, each with the exports
// it looks up.
const struct {
    const wchar_t* file;
    // A nullptr ends the list early; the loop in CompanionProblem is bounded by the same 2.
    const char* exports[2];
} kCompanions[] = {
    {kMp4LibraryFileW.text, {kGetMp4LibExport, nullptr}},
    {kAacModuleFileW.text, {kAacCreateAudio3Export, kGetDestChannelInfoExport}},
};

// Why a companion cannot serve the plug-in, or nullptr. Loaded the way the plug-in loads it,
// so the system says what it says to the plug-in.
const char* CompanionProblem(const wchar_t* path, const char* const* exports) {
    thread_local char problem[1024];
    // Checked before loading, so an absent file gets a plain sentence instead of a loader error. A
    // folder of that name counts as missing too.
    DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes))
        return "is missing beside it";
    // The flag makes the system look for the module's own dependencies in that module's folder
    // rather than the program's.
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        snprintf(problem, sizeof problem, "cannot be loaded: %s", text::SystemText(GetLastError()));
        return problem;
    }
    const char* missing = nullptr;
    for (int i = 0; i < 2 && exports[i] && !missing; ++i)
        if (!GetProcAddress(module, exports[i])) missing = exports[i];
    // Gives back only the reference taken above, so a copy loaded elsewhere in the process stays.
    // `missing` points into kCompanions, not into the module, and remains usable.
    FreeLibrary(module);
    if (!missing) return nullptr;
    snprintf(problem, sizeof problem, "is not the module the plug-in needs (no export %s)",
             missing);
    return problem;
}

}  // namespace

// `error` is passed in because the free-space query may change the thread's last error. A
// disk-full error with 5 GB free is told as exhausted inodes; with 200 KB free it gets the
// system's own text. An all-ones count is not taken as real free space.
const char* NotWritable(const wchar_t* folder, unsigned long error) {
    thread_local char why[1024];
    const uint64_t free = own_files::FreeBytes(folder);
    if ((error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) && free >= kFullBytes &&
        free != ~uint64_t(0))
        snprintf(why, sizeof why,
                 "takes no more files: its file system has no free inodes (%llu bytes are free)",
                 static_cast<unsigned long long>(free));
    else
        snprintf(why, sizeof why, "is not writable: %s", text::SystemText(error));
    return why;
}

namespace {

// This run's temporary folder: checked before, but it may have gone since.
Failure TempRunProblem(const wchar_t* tempRun) {
    if (!IsFolder(Attributes(tempRun)))
        return Fail("the plug-in cannot encode: this run's temporary folder %s was removed",
                    U8(tempRun));
    wchar_t probe[kPathChars];
    // The thread id keeps probes of parallel jobs apart, as CREATE_NEW fails on an existing name.
    // The name is appended directly, so `tempRun` must end with a separator.
    _snwprintf(probe, kPathChars, L"%lsprobe-%lx.tmp", tempRun, GetCurrentThreadId());
    HANDLE file = CreateFileW(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved first, since the calls that build the sentence may overwrite it.
        const DWORD error = GetLastError();
        return Fail("the plug-in cannot encode: the temporary folder %s %s", U8(tempRun),
                    NotWritable(tempRun, error));
    }
    // Closing also deletes the probe, through FILE_FLAG_DELETE_ON_CLOSE.
    CloseHandle(file);
    return Failure();
}

}  // namespace

Failure SetupFailed(const wchar_t* tempRun, const wchar_t* pluginPath, const pcm_input::Format& format) {
    if (Failure failed = TempRunProblem(tempRun)) return failed;
    // The plug-in takes its own path and its companions' by their wide names, into a buffer
    // of 520 characters.
    if (wcslen(pluginPath) > own_files::kPluginModuleChars)
        return Fail(
            "the plug-in cannot encode: its path is too long (%u characters; its "
            "buffer holds %u)",
            unsigned(wcslen(pluginPath)), unsigned(own_files::kPluginModuleChars));
    thread_local wchar_t companion[kPathChars];
    for (const auto& c : kCompanions) {
        own_files::Beside(pluginPath, c.file, companion);
        if (const char* problem = CompanionProblem(companion, c.exports))
            return Fail("the plug-in cannot encode: %s %s", U8(c.file), problem);
    }
    // Reached by elimination: folder, path length and both companions passed, which leaves the
    // input format.
    return Fail("the encoder refused the input (%lu Hz, %u channel%s, %u bits)",
                static_cast<unsigned long>(format.sampleRate), format.channels,
                format.channels == 1 ? "" : "s", format.bitsPerSample);
}

// Finds the library only if it is already loaded, and takes no reference to it. -1 means that no
// error kind could be had, because the module or its export was not found.
int32_t Mp4Failure() {
    HMODULE module = GetModuleHandleA(kMp4LibraryFile);
    GetMp4LastErrorFn lastError = module ? ModuleExport<GetMp4LastErrorFn>(module,
                                                                           kGetMp4LastErrorExport)
                                         : nullptr;
    return lastError ? lastError(nullptr) : -1;
}

Failure Mp4Failed(int32_t kind, uint64_t tempFree, const wchar_t* systemTemp) {
    const char* temp = U8(systemTemp);
    if (kind == kMp4ErrorNoMemory) return Fail("the MP4 module ran out of memory");
    if (kind == kMp4ErrorRefused) return Fail("the MP4 module refused a call of the plug-in");
    // An unknown kind (-1) is blamed on the disk only when space is short: with 300 KB free the
    // folder is reported full, while with exactly 1048576 bytes it falls through to the failure
    // without a sentence.
    if ((kind == kMp4ErrorWriteFailed || kind == -1) && tempFree < kFullBytes)
        return Fail("the temporary folder %s is full (%llu bytes free)", temp,
                    static_cast<unsigned long long>(tempFree));
    if (kind == kMp4ErrorWriteFailed)
        return Fail("the MP4 module could not write its file in the temporary folder %s", temp);
    return Failure(failure::kExitFailed);
}

}  // namespace diagnosis
