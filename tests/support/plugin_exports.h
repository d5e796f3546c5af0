// The plug-in loaded the way a host loads it: LoadLibrary, then the five exports by name.
#pragma once

#include <string>

#include "plugin/audio_plugin.h"

namespace m4atest {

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

// The text of `key` in `[section]` of an .ini file, read from the file's own bytes (not through
// the platform's profile reader); "" when absent.
std::string IniValue(const std::string& iniPath, const std::string& section,
                     const std::string& key);

}  // namespace m4atest
