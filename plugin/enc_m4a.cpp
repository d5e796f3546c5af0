// enc_m4a.dll: the module entry and the five exports the host calls (listed in enc_m4a.def),
// the plug-in's whole face towards the host. Each export hands straight on to the library
// that does the work: encoder/ for an encoding, config/ for the setting and its page.
#include <string.h>

#include <type_traits>

#include "config/bitrate_setting.h"
#include "config/config_dialog.h"
#include "encoder/encoding.h"
#include "plugin/audio_plugin.h"

namespace {
// The plug-in's own module: the companions are loaded from its folder.
HMODULE g_module;  // plain value, no constructor
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    g_module = instance;
    return reason == DLL_PROCESS_ATTACH;
}

extern "C" uint32_t M4A_CDECL GetAudioTypes3(int32_t index, char* description) {
    if (index != 0) return 0;
    memcpy(description, kFormatDescription, sizeof kFormatDescription);
    return kFormatM4a;
}

extern "C" AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate,
                                                int32_t bitsPerSample, uint32_t inputFormat,
                                                uint32_t* outputFormat, const char* configFile) {
    return m4a::StartEncoding(g_module, channels, sampleRate, bitsPerSample, inputFormat,
                              outputFormat, configFile);
}

extern "C" void M4A_CDECL FinishAudio3(const char* destinationPath, AudioEncoder* encoder) {
    m4a::FinishEncoding(destinationPath, encoder);
}

extern "C" HWND M4A_CDECL ConfigAudio3(HWND parent, HINSTANCE instance, uint32_t format,
                                       const char* configFile) {
    return m4a::OpenConfigPage(parent, instance, format, configFile);
}

extern "C" int32_t M4A_CDECL SetConfigItem(uint32_t format, const char* item, const char* value,
                                           const char* configFile) {
    return m4a::ApplyConfigItem(format, item, value, configFile);
}

// The exports have exactly the types a host calls them through.
static_assert(std::is_same<decltype(&GetAudioTypes3), GetAudioTypes3Fn>::value, "GetAudioTypes3");
static_assert(std::is_same<decltype(&CreateAudio3), CreateAudio3Fn>::value, "CreateAudio3");
static_assert(std::is_same<decltype(&FinishAudio3), FinishAudio3Fn>::value, "FinishAudio3");
static_assert(std::is_same<decltype(&ConfigAudio3), ConfigAudio3Fn>::value, "ConfigAudio3");
static_assert(std::is_same<decltype(&SetConfigItem), SetConfigItemFn>::value, "SetConfigItem");
