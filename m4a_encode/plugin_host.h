// The plug-in as a host holds it, once per process: the module, the run folder it is given as
// TMP, the configuration file every encoder of the run is created with, and the diagnosis of a
// set-up that does not work.
#pragma once

#include <stdint.h>
#include <windows.h>

#include <string>

#include "m4a_encode/options.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/run_folder.h"
#include "m4a_encode/tags.h"
#include "m4a_encode/pcm_input.h"
#include "plugin/audio_plugin.h"

namespace host {

struct Plugin {
    HMODULE module = nullptr;
    GetAudioTypes3Fn getAudioTypes3 = nullptr;
    CreateAudio3Fn createAudio3 = nullptr;
    FinishAudio3Fn finishAudio3 = nullptr;
    ConfigAudio3Fn configAudio3 = nullptr;
    SetConfigItemFn setConfigItem = nullptr;
};

// What every encoding of the process shares. Set up once, before any encoder is created; read
// only after that, but for `createLock`.
struct Shared {
    Plugin plugin;
    wchar_t pluginPath[files::kPathChars] = L"";
    wchar_t systemTemp[files::kPathChars] = L"";  // the temporary folder as the system has it
    runfolder::Folder tempRun;  // in the temporary folder: the plug-in's TMP for this run
    wchar_t runConfig[files::kPathChars] = L"";  // this run's configuration file; "" when none
    char ansiConfig[files::kPathChars] = "";     // the configuration file the plug-in is given
    // Every file's tags from the command line (covers read) and the encoder item's text.
    tags::TagSet commandTags;
    std::string encoderTag;
    bool ready = false;                          // all of the above is set up
    // Held around CreateAudio3, so that each encoding knows which temporary file is its own.
    CRITICAL_SECTION createLock;
};

// The plug-in's path from the options (beside this program by default). 0 or the exit status.
int ResolvePlugin(const options::Options& options, Shared* shared);
// Loads the plug-in and checks it offers "M4A " (the box catcher watches this thread first).
int StartPlugin(Shared* shared);
// The run folder in the temporary folder, set as the plug-in's TMP.
int MakeTempFolder(Shared* shared);
// The configuration file the encoders are created with.
int Configure(const options::Options& options, Shared* shared);

// Reports the boxes the plug-in showed on this thread since the last check; true when there
// were any.
bool PluginShowedBoxes();

// Why the MP4 module the plug-in loaded failed last (a kMp4Error kind), or -1 when it cannot
// say.
int32_t Mp4Failure();
// What the MP4 module says about its failure, with `tempFree` bytes left in the temporary
// folder at the time (~0: not known).
void ReportMp4Failure(int32_t kind, uint64_t tempFree, const Shared& shared);

// Why CreateAudio3 gave no encoder, as far as this side can tell. Returns kExitFailed.
int SetupFailed(const Shared& shared, const pcm_input::Format& format);

}  // namespace host
