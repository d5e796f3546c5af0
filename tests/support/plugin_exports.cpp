#include "plugin_exports.h"

#include "test_support.h"

namespace m4atest {

PluginExports LoadPlugin(const std::string& dllPath) {
    PluginExports p;
    p.module = LoadLibraryA(dllPath.c_str());
    if (!p.module) return p;
    p.getAudioTypes3 = reinterpret_cast<GetAudioTypes3Fn>(GetProcAddress(p.module, "GetAudioTypes3"));
    p.createAudio3 = reinterpret_cast<CreateAudio3Fn>(GetProcAddress(p.module, "CreateAudio3"));
    p.finishAudio3 = reinterpret_cast<FinishAudio3Fn>(GetProcAddress(p.module, "FinishAudio3"));
    p.configAudio3 = reinterpret_cast<ConfigAudio3Fn>(GetProcAddress(p.module, "ConfigAudio3"));
    p.setConfigItem = reinterpret_cast<SetConfigItemFn>(GetProcAddress(p.module, "SetConfigItem"));
    return p;
}

std::string IniValue(const std::string& iniPath, const std::string& section,
                     const std::string& key) {
    std::string text;
    if (!ReadWholeFile(iniPath, &text)) return "";
    bool inSection = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        if (!line.empty() && line[0] == '[') {
            inSection = line == "[" + section + "]";
        } else if (inSection && line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

}  // namespace m4atest
