// Why the plug-in failed, as far as this side can tell: the plug-in itself says no more than
// "no encoder" or a box, so the causes are looked for here, in the order they are best told.
#pragma once

#include <stdint.h>

#include "m4a_encode/failure.h"
#include "m4a_encode/pcm_input.h"

namespace diagnosis {

// Why CreateAudio3 gave no encoder: this run's temporary folder (gone, not writable), the
// plug-in's path (too long for it), each companion beside it (missing, not loadable, not the
// module it needs), and only then the input's format.
failure::Failure SetupFailed(const wchar_t* tempRun, const wchar_t* pluginPath,
                             const pcm_input::Format& format);

// Why no file could be made in `folder`, `error` the system's: "is not writable: <its text>",
// or, when the system says the drive is full and it still has room, that the folder takes no
// more files (a Linux file system out of inodes, which the system reports as a full disk).
const char* NotWritable(const wchar_t* folder, unsigned long error);

// Why the MP4 module the plug-in loaded failed last (a kMp4Error kind), or -1 when it cannot
// say.
int32_t Mp4Failure();

// What the MP4 module says about its failure (`kind` as Mp4Failure gave it), with `tempFree`
// bytes left in the temporary folder `systemTemp` at the time (~0: not known). A failure with
// no sentence when nothing can be said.
failure::Failure Mp4Failed(int32_t kind, uint64_t tempFree, const wchar_t* systemTemp);

}  // namespace diagnosis
