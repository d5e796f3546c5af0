// What every encoding of the process shares, and its set-up, one for lone runs and batches:
// the plug-in's path, the plug-in loaded with this run's folder in the temporary folder as its
// TMP, then the configuration file and the run's tags. A batch sets it all up before its first
// encoding; a lone encoding takes the parts between its own steps, so that each failure is
// told in the order it is best understood (a wrong input before a wrong plug-in).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/plugin_host.h"
#include "m4a_encode/run_config.h"
#include "m4a_encode/run_folder.h"
#include "m4a_encode/track_tags.h"

namespace process {

// Set up once, before any encoder is created; read only after that, but for `createLock`.
struct Shared {
    plugin_host::Plugin plugin;
    wchar_t pluginPath[own_files::kPathChars] = L"";
    wchar_t systemTemp[own_files::kPathChars] = L"";  // the temporary folder as the system has it
    run_folder::Folder tempRun;  // in the temporary folder: the plug-in's TMP for this run
    run_config::Config config;
    track_tags::RunTags tags;
    bool ready = false;  // all of the above is set up
    // Held around CreateAudio3, so that each encoding knows which temporary file is its own,
    // with what it takes to tell: the plug-in's last counter seen and the files of the
    // plug-in's that are claimed already.
    CRITICAL_SECTION createLock;
    unsigned long tempCounter = 0;
    std::vector<std::wstring> tempClaimed;
};

// Before anything else: the lock, and this run's files for the crash handler.
void Begin(Shared* shared);

// The parts of the set-up, in their order. Locate: the plug-in's path from the options (beside
// this program by default). Start: the plug-in loaded, and this run's folder in the temporary
// folder made and set as its TMP. Configure: the configuration file and the run's tags; then
// the set-up is ready.
failure::Failure Locate(const options::Options& options, Shared* shared);
failure::Failure Start(Shared* shared);
failure::Failure Configure(const options::Options& options, Shared* shared);
// All of them, and the boxes the plug-in showed meanwhile.
failure::Failure SetUp(const options::Options& options, Shared* shared);

// Once every encoding is over: this run's temporary folder removed (a note names a file that
// would not go), the plug-in unloaded.
failure::Failure End(Shared* shared);

}  // namespace process
