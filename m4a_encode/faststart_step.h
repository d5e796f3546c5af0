// --faststart's step: our tagged file rewritten moov first (faststart.h) into a new file beside
// it, which then takes its name.
#pragma once

#include "m4a_encode/failure.h"

namespace faststart_step {

// Rewrites the file at `path` in `runFolder` (with its separator), named `name` in messages. A
// failure leaves the tagged file, and with it the destination, as they were; when `stop` says
// so between blocks it returns no failure, and the step loop tells the interrupt.
failure::Failure Rewrite(const wchar_t* path, const wchar_t* runFolder, const wchar_t* name,
                         bool (*stop)());

}  // namespace faststart_step
