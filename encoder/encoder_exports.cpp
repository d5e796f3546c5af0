// Encoding: not built yet; the exports exist so the plug-in's face is complete.
#include "../plugin/audio_plugin.h"

extern "C" AudioEncoder* M4A_CDECL CreateAudio3(int32_t, int32_t, int32_t, uint32_t, uint32_t*,
                                                const char*) {
    return nullptr;
}

extern "C" void M4A_CDECL FinishAudio3(const char*, AudioEncoder*) {}
