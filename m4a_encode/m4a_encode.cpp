// m4a-encode: encodes WAV and FLAC files into tagged .m4a files with the "M4A " plug-in, driving
// the plug-in exactly as an audio host built with MSVC does (exports by name, the encoder
// through its two table slots), several encoders at once when there are several files.
//
// The user's files are named with the wide API, so any name works; the plug-in, whose names
// are 8-bit, only sees files of ours with ASCII names. Each output is written into a new file
// beside its destination, and the destination is replaced in one step only once that file is
// checked to be a whole MP4 file: a failed, interrupted or killed run leaves the old output as
// it was. Every file of a run lives in its run folders (run_folder.h), which is how the next
// run tells a killed run's leftovers from a live run's files.
//
// Failures are values (failure.h), told by console::Report once the run knows how.
//
// Exceptions: the program builds without them. The one large allocation of an encoding, its
// Job (paths and buffers, most of a MiB), is made with new (std::nothrow): a shortage there
// fails that input with a sentence. Everything else is small (the standard containers and
// strings of names, tags and messages, an input's reader) and not checked: a shortage there
// ends the process through std::terminate (exit status 3, the runtime's message), with every
// destination as it was and the run folders left for the next run to sweep. TagLib and
// libFLAC build with exceptions (tags.cpp, flac_input.cpp) and are caught at their faces,
// which return failures.
#include <windows.h>

#include "m4a_encode/console.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/options.h"
#include "m4a_encode/run.h"

extern "C" int wmain(int argc, wchar_t** argv) {
    handlers::InstallCrashHandler();
    static options::Options options;
    if (failure::Failure wrong = options::Parse(argc, argv, &options)) {
        // One line and a pointer: the whole help would scroll the reason away.
        console::Report(wrong);
        console::WriteErr("try m4a-encode --help\n");
        return wrong.status();
    }
    if (options.answered) return 0;
    handlers::InstallControlHandler();
    failure::Failure failure = run::Run(options);
    console::Report(failure);
    handlers::CleanedUp();
    return failure.status();
}
