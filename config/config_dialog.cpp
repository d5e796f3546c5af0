// Configuration dialog: not built yet; the export exists so the plug-in's face is complete.
#include "../plugin/audio_plugin.h"

extern "C" HWND M4A_CDECL ConfigAudio3(HWND, HINSTANCE, uint32_t format, const char*) {
    (void)format;
    return nullptr;
}
