#include "m4a_encode/process.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "contracts/temp_file_name.h"
#include "m4a_encode/box_catcher.h"
#include "m4a_encode/diagnosis.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/text.h"

namespace process {
namespace {

using failure::Fail;
using failure::Failure;
using own_files::kPathChars;
using own_files::kPluginNameChars;
using own_files::Naming;
using text::SystemText;
using text::U8;

// The temporary folder's name for the plug-in, and how the plug-in can use it: its name must
// reach the plug-in exactly, with room for the plug-in's file name; where it does not, no
// encoding could work.
Failure HandTempFolder(const wchar_t* temp, const wchar_t* tempRun) {
    // The plug-in's name for its file there (the first of this process), as it formats it.
    char file[64];
    int fileChars = snprintf(file, sizeof file, M4A_TEMP_FILE_FORMAT, GetCurrentProcessId(), 1ul);
    static wchar_t probe[kPathChars];
    static char ansi[kPathChars];
    _snwprintf(probe, kPathChars, L"%ls%hs", tempRun, file);
    switch (own_files::PluginNameFor(probe, ansi, kPluginNameChars)) {
    case Naming::NotExpressible:
        return Fail(
            "the temporary folder's name %s has characters outside the system code "
            "page and no short form without them: the plug-in cannot use it",
            U8(temp));
    case Naming::TooLong:
        return Fail(
            "the temporary folder's path %s is too long for the plug-in (its file "
            "there would be named with %u characters; at most %u)",
            U8(temp), unsigned(strlen(ansi)), unsigned(kPluginNameChars));
    case Naming::Ok:
        break;
    }
    ansi[strlen(ansi) - size_t(fileChars)] = '\0';
    static wchar_t forPlugin[kPathChars];
    MultiByteToWideChar(CP_ACP, 0, ansi, -1, forPlugin, kPathChars);
    if (!SetEnvironmentVariableW(L"TMP", forPlugin))
        return Fail("cannot set the plug-in's temporary folder: %s", SystemText(GetLastError()));
    return Failure();
}

// This run's folder in the temporary folder, which the plug-in is given as its TMP, so that
// its temporary files are this run's too.
Failure MakeTempFolder(Shared* shared) {
    if (!own_files::TempFolder(shared->systemTemp))
        return Fail("the temporary folder is not known");
    const wchar_t* temp = shared->systemTemp;
    run_folder::Sweep(temp);
    if (!run_folder::Create(temp, &shared->tempRun)) {
        DWORD error = GetLastError();
        if (!own_files::IsFolder(own_files::Attributes(temp)))
            return Fail("the temporary folder %s does not exist", U8(temp));
        return Fail("the temporary folder %s %s", U8(temp), diagnosis::NotWritable(temp, error));
    }
    return HandTempFolder(temp, shared->tempRun.path);
}

}  // namespace

void Begin(Shared* shared) {
    InitializeCriticalSection(&shared->createLock);
    handlers::WatchTempRun(&shared->tempRun);
}

Failure Locate(const options::Options& options, Shared* shared) {
    if (options.plugin ? !own_files::FullPath(options.plugin, shared->pluginPath)
                       : !own_files::BesideProgram(L"enc_m4a.dll", shared->pluginPath))
        return Fail("the plug-in's path is too long");
    return Failure();
}

Failure Start(Shared* shared) {
    if (Failure failed = plugin_host::Load(shared->pluginPath, &shared->plugin)) return failed;
    return MakeTempFolder(shared);
}

Failure Configure(const options::Options& options, Shared* shared) {
    Failure failed = run_config::Configure(options, shared->plugin, shared->tempRun.path,
                                           &shared->config);
    if (!failed) failed = track_tags::Prepare(options, shared->pluginPath, &shared->tags);
    if (!failed) shared->ready = true;
    return failed;
}

Failure SetUp(const options::Options& options, Shared* shared) {
    Failure failed = Locate(options, shared);
    if (!failed) failed = Start(shared);
    if (!failed) failed = Configure(options, shared);
    if (!failed) failed = plugin_host::Boxes();
    return failed;
}

Failure End(Shared* shared) {
    static wchar_t failed[kPathChars];
    Failure note;
    if (!run_folder::Remove(&shared->tempRun, failed))
        note = failure::Note("could not remove %s: %s", U8(failed), SystemText(GetLastError()));
    shared->config.runFile[0] = L'\0';
    plugin_host::Unload(&shared->plugin);
    box_catcher::StopCatching();
    return note;
}

}  // namespace process
