// m4a-encode: encodes WAV and FLAC files into tagged .m4a files with the "M4A " plug-in, driving the plug-in
// exactly as an audio host built with MSVC does (exports by name, the encoder through its two
// table slots), several encoders at once when there are several files.
//
// The user's files are named with the wide API, so any name works; the plug-in, whose names
// are 8-bit, only sees files of ours with ASCII names. Each output is written into a new file
// beside its destination, and the destination is replaced in one step only once that file is
// checked to be a whole MP4 file: a failed, interrupted or killed run leaves the old output as
// it was. Every file of a run lives in its run folders (run_folder.h), which is how the next
// run tells a killed run's leftovers from a live run's files.
#include <windows.h>

#include "m4a_encode/batch.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/options.h"

extern "C" int wmain(int argc, wchar_t** argv) {
    host::InstallCrashHandler();
    static options::Options options;
    int status = options::Parse(argc, argv, &options);
    if (status != 0) return status < 0 ? 0 : status;
    host::InstallControlHandler();
    status = host::Run(options);
    if (host::handlers.cleanedUp) SetEvent(host::handlers.cleanedUp);
    return status;
}
