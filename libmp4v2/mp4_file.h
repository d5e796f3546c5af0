// One file of the module: the writer over a FileSink at a path, stamped with the current time.
// The module's file handle is a File; the writer itself knows only its Sink.
#pragma once

#include <stddef.h>

#include "mp4writer/mp4_writer.h"

namespace libmp4v2 {

struct File;

// A file at `path` (8-bit system code page), created or replaced. Null when the file cannot
// be created (`why`, when given: kWriteFailed; kRefused for no path) or there is no memory
// (kNoMemory).
File* Create(const char* path, mp4w::Error* why = nullptr);

// The writer of `file`; null for a null file (every writer call then refuses).
mp4w::Mp4Writer* Writer(File* file);

// Completes the file through the writer and closes it; a file the writer could not complete
// is removed. True only if the file is whole on disk; else `why`, when given, says what failed
// (kRefused for a null file). Frees `file`.
bool Close(File* file, mp4w::Error* why = nullptr);

// Most heap bytes the file has held at once so far: the writer's, the buffer, the handle.
size_t PeakMemory(const File* file);

}  // namespace libmp4v2
