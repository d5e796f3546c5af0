// The plug-in as a host holds it: its module and five exports, loaded once per process, and the
// message boxes it shows, answered and told as failures.
#pragma once

#include <windows.h>

#include "m4a_encode/failure.h"
#include "plugin/audio_plugin.h"

namespace plugin_host {

struct Plugin {
    HMODULE module = nullptr;
    GetAudioTypes3Fn getAudioTypes3 = nullptr;
    CreateAudio3Fn createAudio3 = nullptr;
    FinishAudio3Fn finishAudio3 = nullptr;
    ConfigAudio3Fn configAudio3 = nullptr;
    SetConfigItemFn setConfigItem = nullptr;
    // The companions beside it, held for the whole run: each encoder's own load of them then
    // only counts a reference instead of mapping and starting both modules again.
    HMODULE companions[2] = {};
};

// Loads the plug-in at `path` and checks that it offers "M4A ". The box catcher watches this
// thread from before the load on: the module's entry may show a box already. The companions
// beside it are loaded too where they are; one that will not load is left for the plug-in to
// report when it needs it.
failure::Failure Load(const wchar_t* path, Plugin* plugin);
void Unload(Plugin* plugin);

// The boxes the plug-in showed on this thread since the last look, a sentence each; none when
// it showed none.
failure::Failure Boxes();

}  // namespace plugin_host
