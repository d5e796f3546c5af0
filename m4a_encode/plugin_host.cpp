#include "m4a_encode/plugin_host.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "contracts/aac_constants.h"
#include "contracts/aac_module_interface.h"
#include "contracts/config_file.h"
#include "contracts/module_export.h"
#include "contracts/mp4_library_interface.h"
#include "contracts/temp_file_name.h"
#include "m4a_encode/box_catcher.h"
#include "m4a_encode/console.h"
#include "m4a_encode/text.h"

namespace host {
namespace {

using console::Fail;
using console::SystemText;
using console::U8;
using files::Attributes;
using files::IsFolder;
using files::kPathChars;
using files::kPluginNameChars;
using files::Naming;
using files::PluginNameFor;

// Below this the temporary folder counts as full when the plug-in could not write.
constexpr uint64_t kFullBytes = 1024 * 1024;

// The configuration file's names, for the wide profile functions.
constexpr auto kSection = text::Widen(config_file::kSection);
constexpr auto kBitrateKey = text::Widen(config_file::kBitrateKey);
constexpr auto kProfileKey = text::Widen(config_file::kProfileKey);
static_assert(sizeof(int32_t) == config_file::kBitrateRecordBytes, "the record is an int32_t");

constexpr auto kMp4LibraryFileW = text::Widen(kMp4LibraryFile);
constexpr auto kAacModuleFileW = text::Widen(kAacModuleFile);

// The companions the plug-in loads from its own folder, in its order, each with an export it
// looks up.
const struct {
    const wchar_t* file;
    const char* exports[2];
} kCompanions[] = {
    {kMp4LibraryFileW.text, {kGetMp4LibExport, nullptr}},
    {kAacModuleFileW.text, {kAacCreateAudio3Export, kGetDestChannelInfoExport}},
};

template <typename Fn>
bool Export(HMODULE module, const char* name, Fn* fn) {
    *fn = ModuleExport<Fn>(module, name);
    return *fn != nullptr;
}

// The plug-in's folder, as its module file names it, without the last separator.
void PluginFolderOf(const wchar_t* pluginPath, wchar_t* folder) {
    files::FolderOf(pluginPath, folder);
    size_t n = wcslen(folder);
    if (n > 0) folder[n - 1] = L'\0';
}

// Why a companion cannot serve the plug-in, or nullptr. Loaded the way the plug-in loads it,
// so the system says what it says to the plug-in.
const char* CompanionProblem(const wchar_t* path, const char* const* exports) {
    thread_local char problem[1024];
    DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes)) return "is missing beside it";
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        snprintf(problem, sizeof problem, "cannot be loaded: %s", SystemText(GetLastError()));
        return problem;
    }
    const char* missing = nullptr;
    for (int i = 0; i < 2 && exports[i] && !missing; ++i)
        if (!GetProcAddress(module, exports[i])) missing = exports[i];
    FreeLibrary(module);
    if (!missing) return nullptr;
    snprintf(problem, sizeof problem, "is not the module the plug-in needs (no export %s)",
             missing);
    return problem;
}

// The plug-in keeps the bitrate as a profile record (with its checksum); a value written by
// hand, or damaged, is not one, and the plug-in then uses its default without a word.
void WarnUnreadableRecord(const wchar_t* config) {
    wchar_t text[64];
    GetPrivateProfileStringW(kSection.text, kBitrateKey.text, L"", text, 64, config);
    int32_t record;
    if (!text[0] ||
        GetPrivateProfileStructW(kSection.text, kBitrateKey.text, &record, sizeof record, config))
        return;
    console::Warn(
        "%s: the stored bitrate (conf=%s) is not a record this system reads; the default, %d "
        "kbit/s, applies",
        U8(config), U8(text), int(aac::kDefaultBitrate / 1000));
}

// This run's configuration file: the bitrate asked for or the stored record as it is, and the
// profile asked for or the stored one, each set through the plug-in's named items as a host
// sets them.
int MakeRunConfig(const options::Options& options, Shared* shared, const wchar_t* stored) {
    const Plugin& plugin = shared->plugin;
    char* ansiConfig = shared->ansiConfig;
    wchar_t* runConfig = shared->runConfig;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (_snwprintf(runConfig, kPathChars, L"%lsbitrate.ini", shared->tempRun.path) > 0)
        file = CreateFileW(runConfig, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("cannot create this run's configuration file in the temporary folder %s: %s",
                    U8(shared->tempRun.path), SystemText(GetLastError()));
    CloseHandle(file);
    // The folder's name was checked with room for the plug-in's longer names.
    if (PluginNameFor(runConfig, ansiConfig, kPluginNameChars) != Naming::Ok)
        return Fail("the temporary folder's name %s cannot be handed to the plug-in",
                    U8(shared->tempRun.path));
    if (options.bitrate) {
        char kbps[16];
        snprintf(kbps, sizeof kbps, "%ld", options.kbps);
        // As a host sets it: the named item, in kbit/s.
        if (!plugin.setConfigItem(kFormatM4a, config_file::kBitrateItem, kbps, ansiConfig))
            return Fail("the plug-in did not take the bitrate");
        int32_t storedValue = 0;
        if (!GetPrivateProfileStructA(config_file::kSection, config_file::kBitrateKey,
                                      &storedValue, sizeof storedValue, ansiConfig) ||
            storedValue != int32_t(options.kbps * 1000))
            return Fail("the plug-in did not store the bitrate in %s", U8(runConfig));
    } else {
        int32_t record = 0;
        if (GetPrivateProfileStructW(kSection.text, kBitrateKey.text, &record, sizeof record,
                                     stored) &&
            !WritePrivateProfileStructW(kSection.text, kBitrateKey.text, &record, sizeof record,
                                        runConfig))
            return Fail("cannot write this run's configuration file %s: %s", U8(runConfig),
                        SystemText(GetLastError()));
    }
    // Without --profile the stored one holds, so --bitrate alone does not turn HE into LC.
    wchar_t profile[16] = L"";
    if (options.profile)
        lstrcpynW(profile, options.profile, 16);
    else
        GetPrivateProfileStringW(kSection.text, kProfileKey.text, L"", profile, 16, stored);
    if (!profile[0]) return 0;
    char text[16];
    if (!WideCharToMultiByte(CP_ACP, 0, profile, -1, text, sizeof text, nullptr, nullptr))
        text[0] = '\0';  // not a profile name: the plug-in takes it as AAC LC
    if (!plugin.setConfigItem(kFormatM4a, config_file::kProfileItem, text, ansiConfig))
        return Fail("the plug-in did not take the profile");
    return 0;
}

}  // namespace

int ResolvePlugin(const options::Options& options, Shared* shared) {
    if (options.plugin ? !files::FullPath(options.plugin, shared->pluginPath)
                       : !files::BesideProgram(L"enc_m4a.dll", shared->pluginPath))
        return Fail("the plug-in's path is too long");
    return 0;
}

int StartPlugin(Shared* shared) {
    // Before the plug-in is loaded: its module entry may show a box already.
    msgbox::CatchOnThisThread();
    const wchar_t* path = shared->pluginPath;
    Plugin* plugin = &shared->plugin;
    plugin->module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!plugin->module) {
        DWORD error = GetLastError();
        DWORD attributes = Attributes(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes))
            return Fail("no plug-in at %s", U8(path));
        return Fail("cannot load the plug-in %s: %s", U8(path), SystemText(error));
    }
    const char* missing = !Export(plugin->module, "GetAudioTypes3", &plugin->getAudioTypes3)
                              ? "GetAudioTypes3"
                          : !Export(plugin->module, "CreateAudio3", &plugin->createAudio3)
                              ? "CreateAudio3"
                          : !Export(plugin->module, "FinishAudio3", &plugin->finishAudio3)
                              ? "FinishAudio3"
                          : !Export(plugin->module, "ConfigAudio3", &plugin->configAudio3)
                              ? "ConfigAudio3"
                          : !Export(plugin->module, "SetConfigItem", &plugin->setConfigItem)
                              ? "SetConfigItem"
                              : nullptr;
    if (missing) return Fail("%s is not an encoder plug-in (no export %s)", U8(path), missing);

    // As a host learns the formats: indices from 0 until the answer is 0. The description
    // copy is unbounded, hence the generous buffer.
    char description[1024];
    bool offered = false;
    for (int32_t index = 0; index < 256; ++index) {
        uint32_t format = plugin->getAudioTypes3(index, description);
        if (format == 0) break;
        if (format == kFormatM4a) offered = true;
    }
    if (!offered) return Fail("the plug-in %s offers no \"M4A \" format", U8(path));
    return 0;
}

// This run's folder in the temporary folder, which the plug-in is given as its TMP, so that
// its temporary files are this run's too. Its name must reach the plug-in exactly, with room
// for the plug-in's file name; where it does not, no encoding could work.
int MakeTempFolder(Shared* shared) {
    if (!files::TempFolder(shared->systemTemp)) return Fail("the temporary folder is not known");
    const wchar_t* temp = shared->systemTemp;
    runfolder::Sweep(temp);
    if (!runfolder::Create(temp, &shared->tempRun)) {
        DWORD error = GetLastError();
        if (!IsFolder(Attributes(temp)))
            return Fail("the temporary folder %s does not exist", U8(temp));
        return Fail("the temporary folder %s is not writable: %s", U8(temp), SystemText(error));
    }
    // The plug-in's name for its file there (the first of this process), as it formats it.
    char file[64];
    int fileChars =
        snprintf(file, sizeof file, M4A_TEMP_FILE_FORMAT, GetCurrentProcessId(), 1ul);
    static wchar_t probe[kPathChars];
    static char ansi[kPathChars];
    _snwprintf(probe, kPathChars, L"%ls%hs", shared->tempRun.path, file);
    switch (PluginNameFor(probe, ansi, kPluginNameChars)) {
    case Naming::NotExpressible:
        return Fail("the temporary folder's name %s has characters outside the system code "
                    "page and no short form without them: the plug-in cannot use it", U8(temp));
    case Naming::TooLong:
        return Fail("the temporary folder's path %s is too long for the plug-in (its file "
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
    return 0;
}

// The configuration file the plug-in is given: the stored one, or, with --bitrate or
// --profile, one made for this run from it, so the stored setting stays as it was.
int Configure(const options::Options& options, Shared* shared) {
    static wchar_t stored[kPathChars];
    char* ansiConfig = shared->ansiConfig;
    // The profile functions put a file named without a folder into the Windows folder.
    if (options.config ? !files::FullPath(options.config, stored) : !files::DefaultConfig(stored))
        return Fail("the configuration file's path is too long");
    if (!options.bitrate) {
        DWORD attributes = Attributes(stored);
        DWORD missing = GetLastError();
        if (IsFolder(attributes))
            return Fail("the configuration file %s is a folder", U8(stored));
        // A file named on the command line is meant to be read: without it the run would
        // quietly take the default instead of the setting the user asked for.
        if (attributes == INVALID_FILE_ATTRIBUTES && options.config)
            return Fail("cannot read the configuration file %s: %s", U8(stored),
                        SystemText(missing));
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            HANDLE file = CreateFileW(stored, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                return Fail("cannot read the configuration file %s: %s", U8(stored),
                            SystemText(GetLastError()));
            CloseHandle(file);
            WarnUnreadableRecord(stored);
        }
        if (options.profile) return MakeRunConfig(options, shared, stored);
        Naming naming = PluginNameFor(stored, ansiConfig, kPluginNameChars);
        if (naming == Naming::NotExpressible)
            return Fail("the configuration file's name %s cannot be handed to the plug-in "
                        "(characters outside the system code page)", U8(stored));
        if (naming == Naming::TooLong)
            return Fail("the configuration file's path %s is too long for the plug-in (%u "
                        "characters; at most %u)", U8(stored), unsigned(strlen(ansiConfig)),
                        unsigned(kPluginNameChars));
        return 0;
    }
    return MakeRunConfig(options, shared, stored);
}

bool PluginShowedBoxes() {
    const char* caught = msgbox::TakeCaught();
    if (!*caught) return false;
    for (const char* line = caught; *line;) {
        const char* end = strchr(line, '\n');
        Fail("the plug-in showed a message box: %.*s", int(end - line), line);
        line = end + 1;
    }
    return true;
}

int32_t Mp4Failure() {
    HMODULE module = GetModuleHandleA(kMp4LibraryFile);
    GetMp4LastErrorFn lastError = nullptr;
    if (!module || !Export(module, kGetMp4LastErrorExport, &lastError)) return -1;
    return lastError(nullptr);
}

void ReportMp4Failure(int32_t kind, uint64_t tempFree, const Shared& shared) {
    const char* temp = U8(shared.systemTemp);
    if (kind == kMp4ErrorNoMemory)
        Fail("the MP4 module ran out of memory");
    else if (kind == kMp4ErrorRefused)
        Fail("the MP4 module refused a call of the plug-in");
    else if ((kind == kMp4ErrorWriteFailed || kind == -1) && tempFree < kFullBytes)
        Fail("the temporary folder %s is full (%llu bytes free)", temp,
             static_cast<unsigned long long>(tempFree));
    else if (kind == kMp4ErrorWriteFailed)
        Fail("the MP4 module could not write its file in the temporary folder %s", temp);
}

// This run's temporary folder (checked before, but it may have gone since), the plug-in's
// folder, each companion, and only then the input.
int SetupFailed(const Shared& shared, const wav::Format& format) {
    const wchar_t* tempRun = shared.tempRun.path;
    if (!IsFolder(Attributes(tempRun)))
        return Fail("the plug-in cannot encode: this run's temporary folder %s was removed",
                    U8(tempRun));
    wchar_t probe[kPathChars];
    _snwprintf(probe, kPathChars, L"%lsprobe-%lx.tmp", tempRun, GetCurrentThreadId());
    HANDLE file = CreateFileW(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("the plug-in cannot encode: the temporary folder %s is not writable: %s",
                    U8(tempRun), SystemText(GetLastError()));
    CloseHandle(file);

    // The plug-in takes its own path and its companions' by their wide names, into a buffer
    // of 520 characters.
    const wchar_t* pluginPath = shared.pluginPath;
    thread_local wchar_t folder[kPathChars], companion[kPathChars];
    if (wcslen(pluginPath) > files::kPluginModuleChars)
        return Fail("the plug-in cannot encode: its path is too long (%u characters; its "
                    "buffer holds %u)", unsigned(wcslen(pluginPath)),
                    unsigned(files::kPluginModuleChars));
    PluginFolderOf(pluginPath, folder);
    for (const auto& c : kCompanions) {
        _snwprintf(companion, kPathChars, L"%ls\\%ls", folder, c.file);
        if (const char* problem = CompanionProblem(companion, c.exports))
            return Fail("the plug-in cannot encode: %s %s", U8(c.file), problem);
    }
    return Fail("the encoder refused the input (%lu Hz, %u channel%s, %u bits)",
                static_cast<unsigned long>(format.sampleRate), format.channels,
                format.channels == 1 ? "" : "s", format.bitsPerSample);
}

}  // namespace host
