// Module entry and the format the plug-in offers.
#include <string.h>

#include "audio_plugin.h"
#include "plugin_module.h"

namespace {
HMODULE g_module;  // plain value, no constructor
}

HMODULE m4a::PluginModule() { return g_module; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    g_module = instance;
    return reason == DLL_PROCESS_ATTACH;
}

extern "C" uint32_t M4A_CDECL GetAudioTypes3(int32_t index, char* description) {
    if (index != 0) return 0;
    memcpy(description, kFormatDescription, sizeof kFormatDescription);
    return kFormatM4a;
}
