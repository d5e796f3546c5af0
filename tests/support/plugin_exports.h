// The plug-in and its companion modules loaded the way their callers load them: LoadLibrary,
// then each export by name, through a pointer of the contract's exact type.
#pragma once

#include <string>

#include "contracts/aac_module_interface.h"
#include "contracts/module_export.h"
#include "contracts/mp4_library_interface.h"
#include "plugin/audio_plugin.h"

namespace m4atest {

// GetProcAddress as a pointer of the export's own type; null when it or the module is missing.
// The components' lookup, so tests load exports exactly as the plug-in does.
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    return ModuleExport<Fn>(module, name);
}

struct PluginExports {
    HMODULE module = nullptr;
    GetAudioTypes3Fn getAudioTypes3 = nullptr;
    CreateAudio3Fn createAudio3 = nullptr;
    FinishAudio3Fn finishAudio3 = nullptr;
    ConfigAudio3Fn configAudio3 = nullptr;
    SetConfigItemFn setConfigItem = nullptr;

    bool Complete() const {
        return module && getAudioTypes3 && createAudio3 && finishAudio3 && configAudio3 &&
               setConfigItem;
    }
};

PluginExports LoadPlugin(const std::string& dllPath);

// enc_aac.dll (the shipped one unless given) through its exports, as the plug-in loads it.
struct AacModule {
    HMODULE module = nullptr;
    CreateAudio3Fn createAudio3 = nullptr;
    GetDestChannelInfoFn getDestChannelInfo = nullptr;
    GetEncoderDelayFn getEncoderDelay = nullptr;  // optional export
    bool Complete() const { return module && createAudio3 && getDestChannelInfo; }
};
std::string AacModulePath();
AacModule LoadAacModule(const std::string& path = AacModulePath());
// CreateAudio3 with input "PCM " and output "AAC ".
AudioEncoder* CreatePcmToAac(const AacModule& m, int channels, int rate, int bits,
                             const char* configText);

// libmp4v2.dll from the dist folder, through "getMP4Lib" and the table's typed entries.
struct Mp4Library {
    HMODULE module = nullptr;
    Mp4LibraryInterface* lib = nullptr;

    bool Load();
    ~Mp4Library();
    const Mp4LibraryTable& T() const { return *lib->table; }
};

// The plug-in's set-up calls on a new file: time scale 90000, one track of `rate` with
// 1024-tick samples, profile level 0x0F, the configuration bytes. Returns the handle.
struct Mp4Track {
    Mp4FileHandle file = nullptr;
    Mp4TrackId track = 0;
};
Mp4Track CreateLikeThePlugin(Mp4LibraryInterface* lib, const std::string& path,
                             uint32_t rate, const uint8_t* config, uint32_t configSize);

// The text of `key` in `[section]` of an .ini file, read from the file's own bytes (not through
// the platform's profile reader); "" when absent.
std::string IniValue(const std::string& iniPath, const std::string& section,
                     const std::string& key);

}  // namespace m4atest
