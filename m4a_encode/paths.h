// The names of one encoding, checked before anything is encoded: each failure with its own
// sentence, and nothing here changes an existing file.
#pragma once

#include "m4a_encode/failure.h"

namespace paths {

// `input` and `output` as full paths (`inputPath` is left alone for stdin); an empty name, or
// one too long, fails.
failure::Failure Resolve(const wchar_t* input, const wchar_t* output, bool fromStdin,
                         wchar_t* inputPath, wchar_t* outputPath);

// The destination `name` (at the full `path`) must name a file we may create, or replace by a
// rename at the end, and not the input (at `inputPath`, or stdin).
failure::Failure CheckDestination(const wchar_t* name, const wchar_t* path, bool fromStdin,
                                  const wchar_t* inputPath);

}  // namespace paths
