#include "m4a_encode/run_config.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "contracts/aac_constants.h"
#include "contracts/config_file.h"
#include "m4a_encode/console.h"
#include "m4a_encode/text.h"

namespace run_config {
namespace {

using failure::Fail;
using failure::Failure;
using own_files::kPathChars;
using own_files::kPluginNameChars;
using own_files::Naming;
using text::SystemText;
using text::U8;

// The configuration file's names, for the wide profile functions.
constexpr auto kSection = text::Widen(config_file::kSection);
constexpr auto kBitrateKey = text::Widen(config_file::kBitrateKey);
constexpr auto kProfileKey = text::Widen(config_file::kProfileKey);
constexpr auto kModeKey = text::Widen(config_file::kModeKey);
static_assert(sizeof(int32_t) == config_file::kBitrateRecordBytes, "the record is an int32_t");

// The plug-in keeps the bitrate as a profile record (with its checksum); a value written by
// hand, or damaged, is not one, and the plug-in then uses its default without a word.
void WarnUnreadableRecord(const wchar_t* config, const wchar_t* shown) {
    wchar_t text[64];
    GetPrivateProfileStringW(kSection.text, kBitrateKey.text, L"", text, 64, config);
    int32_t record;
    if (!text[0] ||
        GetPrivateProfileStructW(kSection.text, kBitrateKey.text, &record, sizeof record, config))
        return;
    console::Warn(
        "%s: the stored bitrate (conf=%s) is not a record this system reads; the default, %d "
        "kbit/s, applies",
        U8(shown), U8(text), int(aac::kDefaultBitrate / 1000));
}

// The stored file, when the plug-in is to read it: it must be a file that can be read, and one
// named on the command line must exist, or the run would quietly take the default instead of
// the setting the user asked for. Messages name it as typed (`shown`).
Failure CheckStored(const options::Options& options, const wchar_t* stored,
                    const wchar_t* shown) {
    DWORD attributes = own_files::Attributes(stored);
    DWORD missing = GetLastError();
    if (own_files::IsFolder(attributes))
        return Fail("the configuration file %s is a folder", U8(shown));
    if (attributes == INVALID_FILE_ATTRIBUTES && options.config)
        return Fail("cannot read the configuration file %s: %s", U8(shown), SystemText(missing));
    if (attributes == INVALID_FILE_ATTRIBUTES) return Failure();
    HANDLE file = CreateFileW(stored, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("cannot read the configuration file %s: %s", U8(shown),
                    SystemText(GetLastError()));
    CloseHandle(file);
    WarnUnreadableRecord(stored, shown);
    return Failure();
}

// The stored file as the plug-in is given it.
Failure HandStored(const wchar_t* stored, const wchar_t* shown, Config* config) {
    Naming naming = own_files::PluginNameFor(stored, config->forPlugin, kPluginNameChars);
    if (naming == Naming::NotExpressible)
        return Fail(
            "the configuration file's name %s cannot be handed to the plug-in "
            "(characters outside the system code page)",
            U8(shown));
    if (naming == Naming::TooLong)
        return Fail(
            "the configuration file's path %s is too long for the plug-in (%u "
            "characters; at most %u)",
            U8(shown), unsigned(strlen(config->forPlugin)), unsigned(kPluginNameChars));
    return Failure();
}

// This run's empty file in its temporary folder, named for the plug-in.
Failure CreateRunFile(const wchar_t* runFolder, Config* config) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (_snwprintf(config->runFile, kPathChars, L"%lsbitrate.ini", runFolder) > 0)
        file = CreateFileW(config->runFile, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("cannot create this run's configuration file in the temporary folder %s: %s",
                    U8(runFolder), SystemText(GetLastError()));
    CloseHandle(file);
    // The folder's name was checked with room for the plug-in's longer names.
    if (own_files::PluginNameFor(config->runFile, config->forPlugin, kPluginNameChars) !=
        Naming::Ok)
        return Fail("the temporary folder's name %s cannot be handed to the plug-in",
                    U8(runFolder));
    return Failure();
}

// The bitrate asked for, as a host sets it (the named item, in kbit/s) and checked stored; or
// the stored record as it is.
Failure SetBitrate(const options::Options& options, const plugin_host::Plugin& plugin,
                   const wchar_t* stored, const Config& config) {
    if (!options.bitrate) {
        int32_t record = 0;
        if (GetPrivateProfileStructW(kSection.text, kBitrateKey.text, &record, sizeof record,
                                     stored) &&
            !WritePrivateProfileStructW(kSection.text, kBitrateKey.text, &record, sizeof record,
                                        config.runFile))
            return Fail("cannot write this run's configuration file %s: %s", U8(config.runFile),
                        SystemText(GetLastError()));
        return Failure();
    }
    char kbps[16];
    snprintf(kbps, sizeof kbps, "%ld", options.kbps);
    if (!plugin.setConfigItem(kFormatM4a, config_file::kBitrateItem, kbps, config.forPlugin))
        return Fail("the plug-in did not take the bitrate");
    int32_t storedValue = 0;
    if (!GetPrivateProfileStructA(config_file::kSection, config_file::kBitrateKey, &storedValue,
                                  sizeof storedValue, config.forPlugin) ||
        storedValue != int32_t(options.kbps * 1000))
        return Fail("the plug-in did not store the bitrate in %s", U8(config.runFile));
    return Failure();
}

// The profile asked for, or without --profile the stored one, so that --bitrate alone does
// not turn HE into LC.
Failure SetProfile(const options::Options& options, const plugin_host::Plugin& plugin,
                   const wchar_t* stored, const Config& config) {
    wchar_t profile[16] = L"";
    if (options.profile) lstrcpynW(profile, options.profile, 16);
    else GetPrivateProfileStringW(kSection.text, kProfileKey.text, L"", profile, 16, stored);
    if (!profile[0]) return Failure();
    char name[16];
    if (!WideCharToMultiByte(CP_ACP, 0, profile, -1, name, sizeof name, nullptr, nullptr))
        name[0] = '\0';  // not a profile name: the plug-in takes it as AAC LC
    if (!plugin.setConfigItem(kFormatM4a, config_file::kProfileItem, name, config.forPlugin))
        return Fail("the plug-in did not take the profile");
    return Failure();
}

// The mode asked for; else with --bitrate the constant bitrate, which that bitrate means; else
// the stored one. The run's file starts without a mode, which is the constant bitrate.
Failure SetMode(const options::Options& options, const plugin_host::Plugin& plugin,
                const wchar_t* stored, const Config& config) {
    char name[16] = "";
    if (options.vbr || options.bitrate) {
        if (options.vbrMode == 0) return Failure();
        lstrcpynA(name, config_file::kModeTexts[options.vbrMode], sizeof name);
    } else {
        wchar_t mode[16] = L"";
        GetPrivateProfileStringW(kSection.text, kModeKey.text, L"", mode, 16, stored);
        if (!mode[0]) return Failure();
        if (!WideCharToMultiByte(CP_ACP, 0, mode, -1, name, sizeof name, nullptr, nullptr))
            name[0] = '\0';  // not a mode name: the plug-in takes it as the constant bitrate
    }
    if (!plugin.setConfigItem(kFormatM4a, config_file::kModeItem, name, config.forPlugin))
        return Fail("the plug-in did not take the mode");
    return Failure();
}

Failure Make(const options::Options& options, const plugin_host::Plugin& plugin,
            const wchar_t* runFolder, Config* config) {
    static wchar_t stored[kPathChars];
    // The profile functions put a file named without a folder into the Windows folder.
    if (options.config ? !own_files::FullPath(options.config, stored)
                       : !own_files::DefaultConfig(stored))
        return Fail("the configuration file's path is too long");
    if (!options.bitrate) {
        // The file as the user typed it; the default as the system names it.
        const wchar_t* shown = options.config ? options.config : stored;
        if (Failure failed = CheckStored(options, stored, shown)) return failed;
        if (!options.profile && !options.vbr) return HandStored(stored, shown, config);
    }
    if (Failure failed = CreateRunFile(runFolder, config)) return failed;
    if (Failure failed = SetBitrate(options, plugin, stored, *config)) return failed;
    if (Failure failed = SetProfile(options, plugin, stored, *config)) return failed;
    return SetMode(options, plugin, stored, *config);
}

void ReadBack(Config* config) {
    GetPrivateProfileStringA(config_file::kSection, config_file::kProfileKey, "",
                             config->profile, sizeof config->profile, config->forPlugin);
    GetPrivateProfileStringA(config_file::kSection, config_file::kModeKey, "", config->mode,
                             sizeof config->mode, config->forPlugin);
    int32_t record = 0;
    config->bitrateRecord = GetPrivateProfileStructA(config_file::kSection,
                                                     config_file::kBitrateKey, &record,
                                                     sizeof record, config->forPlugin)
                                ? record
                                : 0;
}

}  // namespace

Failure Configure(const options::Options& options, const plugin_host::Plugin& plugin,
                  const wchar_t* runFolder, Config* config) {
    Failure failed = Make(options, plugin, runFolder, config);
    if (!failed) ReadBack(config);
    return failed;
}

const char* LcInstead(const Config& config, uint32_t rate, uint16_t channels) {
    const bool he = lstrcmpiA(config.profile, config_file::kProfileHe) == 0;
    const bool heV2 = lstrcmpiA(config.profile, config_file::kProfileHeV2) == 0;
    if (!he && !heV2) return nullptr;
    if (rate > uint32_t(kAacMaxSbrRate)) return "HE-AAC is made at 48 kHz and below";
    if (rate < 16000) return "HE-AAC is made at 16 kHz and above";
    if (heV2 && channels > 2) return "HE-AAC v2 takes one or two channels";
    return nullptr;
}

uint32_t AskedBitrate(const Config& config) {
    // A variable mode chooses its own bitrate: nothing was asked to compare with.
    // The plug-in's own names decide (any other text is constant), as it reads them.
    for (int m = 1; m <= config_file::kVbrModes; ++m)
        if (_stricmp(config.mode, config_file::kModeTexts[m]) == 0) return 0;
    if (config.bitrateRecord <= 0) return uint32_t(aac::kDefaultBitrate);
    return uint32_t(config.bitrateRecord);
}

}  // namespace run_config
