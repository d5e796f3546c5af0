// Messages and progress on stderr, from any thread: each write is whole, in one call (also to
// a file, a pipe or a device), and a live progress line is ended before a message goes out.
#pragma once

#include "m4a_encode/failure.h"

namespace console {

// -q: errors only.
void SetQuiet(bool quiet);
bool Quiet();

// UTF-8 for files and pipes; wide text for a console, which shows every name.
void WriteErr(const char* text);
// stdout's one text (the help, the version), in one call as well.
void WriteOut(const char* text);
// A line that replaces the live progress line (\r first, no \n).
void WriteProgress(const char* line);
void EndProgressLine();

// "m4a-encode: " and the text, as a line; nothing with -q.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where failures are printed, whatever the run: a line "m4a-encode: <sentence>" for each of
// `failure`'s sentences; or, for one input of several (`file`, as named to the user), one line
// naming it once, "m4a-encode: <file>: <sentence>; <sentence>" ("failed" with no sentence).
void Report(const failure::Failure& failure, const char* file = nullptr);

// A real console: not a file, a pipe, or a device such as NUL.
bool StderrIsInteractive();

}  // namespace console
