/*
 * Loads the plug-in, the AAC module and the MP4 library for tests and wraps the calls tests
 * repeat. The loaders look up exports by name and leave a pointer null when its export is missing,
 * so callers check Complete() or the result of Load() before calling through them. IniValue stands
 * apart and reads one setting from a file's text.
 */
#include "plugin_exports.h"

#include "test_support.h"

namespace m4atest {

PluginExports LoadPlugin(const std::string& dllPath) {
    PluginExports p;
    p.module = LoadLibraryA(dllPath.c_str());
    // With no module every pointer stays null, so Complete() is false.
    if (!p.module) return p;
    p.getAudioTypes3 = Export<GetAudioTypes3Fn>(p.module, "GetAudioTypes3");
    p.createAudio3 = Export<CreateAudio3Fn>(p.module, "CreateAudio3");
    p.finishAudio3 = Export<FinishAudio3Fn>(p.module, "FinishAudio3");
    p.configAudio3 = Export<ConfigAudio3Fn>(p.module, "ConfigAudio3");
    p.setConfigItem = Export<SetConfigItemFn>(p.module, "SetConfigItem");
    return p;
}

std::string AacModulePath() { return DistDir() + "\\enc_aac.dll"; }

AacModule LoadAacModule(const std::string& path) {
    AacModule m;
    m.module = LoadLibraryA(path.c_str());
    if (!m.module) return m;
    m.createAudio3 = Export<CreateAudio3Fn>(m.module, "CreateAudio3");
    m.getDestChannelInfo = Export<GetDestChannelInfoFn>(m.module, "GetDestChannelInfo");
    // May stay null: Complete() does not ask for this one, so test it before calling.
    m.getEncoderDelay = Export<GetEncoderDelayFn>(m.module, "GetEncoderDelay");
    return m;
}

AudioEncoder* CreatePcmToAac(const AacModule& m, int channels, int rate, int bits,
                             const char* configText) {
    // The output format is passed by address, so it needs a variable.
    uint32_t format = kFormatAac;
    return m.createAudio3(channels, rate, bits, kFormatPcm, &format, configText);
}

bool Mp4Library::Load() {
    module = LoadLibraryA((DistDir() + "\\libmp4v2.dll").c_str());
    if (!module) return false;
    auto get = Export<GetMp4LibFn>(module, "getMP4Lib");
    // The interface comes from the DLL, so it must not be used after the destructor frees the
    // module. The module is kept even when this fails, and is still freed there.
    lib = get ? get() : nullptr;
    return lib != nullptr;
}

Mp4Library::~Mp4Library() {
    if (module) FreeLibrary(module);
}

Mp4Track CreateLikeThePlugin(Mp4LibraryInterface* lib, const std::string& path,
                             uint32_t rate, const uint8_t* config, uint32_t configSize) {
    const Mp4LibraryTable& t = *lib->table;
    Mp4Track result;
    result.file = t.create(lib, path.c_str());
    // A null file tells the caller that creation failed; otherwise the handle is returned open,
    // and closing it is left to the caller.
    if (!result.file) return result;
    t.setTimeScale(lib, result.file, 90000);
    result.track = t.addAudioTrack(lib, result.file, rate, 1024, 0x40);
    t.setAudioProfileLevel(lib, result.file, 0x0F);
    t.setTrackEsConfiguration(lib, result.file, result.track, config, configSize);
    return result;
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
        // For a last line without a newline this lands past the end and stops the loop.
        at = end + 1;
        if (!line.empty() && line[0] == '[') {
            inSection = line == "[" + section + "]";
        } else if (inSection && line.compare(0, key.size() + 1, key + "=") == 0) {
            // The match is exact, with case and spaces counting: for key conf, "conf=12" gives
            // "12" but "conf =12" is passed over. The first match wins.
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

}  // namespace m4atest
