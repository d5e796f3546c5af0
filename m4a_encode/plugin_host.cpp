/*
 * Loads the encoder plug-in, proves that it can be used, and keeps it and its companion libraries
 * in memory until Unload. Load fills the Plugin step by step and stops at the first failure
 * without undoing earlier steps, so a module already loaded stays in the Plugin for Unload to
 * free. Boxes turns the message boxes caught meanwhile into failures.
 */
#include "m4a_encode/plugin_host.h"

#include <string.h>
#include <wchar.h>

#include "contracts/module_export.h"
#include "m4a_encode/box_catcher.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/text.h"

namespace plugin_host {
namespace {

using failure::Fail;
using failure::Failure;
using text::U8;

template <typename Fn>
bool Export(HMODULE module, const char* name, Fn* fn) {
    *fn = ModuleExport<Fn>(module, name);
    // The function type comes from the field that is filled, so each field must be declared with
    // its export's true signature.
    return *fn != nullptr;
}

// The first of the five exports the module lacks, or null.
const char* MissingExport(Plugin* plugin) {
    HMODULE module = plugin->module;
    // The chain fills the fields as it goes and stops at the first gap, leaving the later ones
    // unset.
    return !Export(module, "GetAudioTypes3", &plugin->getAudioTypes3) ? "GetAudioTypes3"
           : !Export(module, "CreateAudio3", &plugin->createAudio3)   ? "CreateAudio3"
           : !Export(module, "FinishAudio3", &plugin->finishAudio3)   ? "FinishAudio3"
           : !Export(module, "ConfigAudio3", &plugin->configAudio3)   ? "ConfigAudio3"
           : !Export(module, "SetConfigItem", &plugin->setConfigItem) ? "SetConfigItem"
                                                                      : nullptr;
}

// As a host learns the formats: indices from 0 until the answer is 0. The description copy is
// unbounded, hence the generous buffer.
bool OffersM4a(const Plugin& plugin) {
    char description[1024];
    bool offered = false;
    // The bound ends the loop for a plug-in that never answers 0. A match does not end it, so the
    // whole list is asked for.
    for (int32_t index = 0; index < 256; ++index) {
        uint32_t format = plugin.getAudioTypes3(index, description);
        if (format == 0) break;
        if (format == kFormatM4a) offered = true;
    }
    return offered;
}

// The plug-in's companions, from its own folder, as the plug-in loads them.
void KeepCompanions(const wchar_t* path, Plugin* plugin) {
    static const wchar_t* const kCompanions[] = {L"enc_aac.dll", L"libmp4v2.dll"};
    // Only a backslash is looked for, so the path should be a full one; without any, no companion
    // is loaded.
    const wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return;
    for (size_t i = 0; i < 2; ++i) {
        static wchar_t companion[own_files::kPathChars];  // set-up runs on one thread
        // For C:\p\x.dll the slash is at index 4, so four characters, C:\p, are taken and the
        // companion's name follows. A companion that is absent or has too long a path is skipped,
        // and its entry stays as it was.
        if (_snwprintf(companion, own_files::kPathChars, L"%.*ls\\%ls", int(slash - path), path,
                       kCompanions[i]) < 0 ||
            own_files::Attributes(companion) == INVALID_FILE_ATTRIBUTES)
            continue;
        // Our own reference keeps the library loaded even if the plug-in frees its own. A failed
        // load is no error here.
        plugin->companions[i] = LoadLibraryExW(companion, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
}

}  // namespace

Failure Load(const wchar_t* path, Plugin* plugin) {
    // Comes before the load because the plug-in's start-up code already runs inside
    // LoadLibraryExW.
    box_catcher::CatchOnThisThread();
    // The altered search looks for the plug-in's dependencies in its own folder instead of this
    // program's, and needs a full path.
    plugin->module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!plugin->module) {
        // Saved first, since the attribute query may overwrite it.
        DWORD error = GetLastError();
        DWORD attributes = own_files::Attributes(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || own_files::IsFolder(attributes))
            return Fail("no plug-in at %s", U8(path));
        return Fail("cannot load the plug-in %s: %s", U8(path), text::SystemText(error));
    }
    if (const char* missing = MissingExport(plugin))
        return Fail("%s is not an encoder plug-in (no export %s)", U8(path), missing);
    // Must follow the export check, as it calls getAudioTypes3.
    if (!OffersM4a(*plugin)) return Fail("the plug-in %s offers no \"M4A \" format", U8(path));
    KeepCompanions(path, plugin);
    return Failure();
}

void Unload(Plugin* plugin) {
    // The plug-in goes before its companions, so they are still loaded while its own shutdown code
    // runs. Cleared handles make a second call harmless.
    if (plugin->module) FreeLibrary(plugin->module);
    plugin->module = nullptr;
    for (HMODULE& companion : plugin->companions) {
        if (companion) FreeLibrary(companion);
        companion = nullptr;
    }
}

Failure Boxes() {
    Failure boxes;
    const char* caught = box_catcher::TakeCaught();
    // One failure for each line: "a\nb\n" gives two, and an empty text leaves `boxes` without any.
    // The loop relies on every line, the last included, ending in a newline.
    for (const char* line = caught; *line;) {
        const char* end = strchr(line, '\n');
        boxes.Then(Fail("the plug-in showed a message box: %.*s", int(end - line), line));
        line = end + 1;
    }
    return boxes;
}

}  // namespace plugin_host
