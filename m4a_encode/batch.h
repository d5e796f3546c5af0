// Several inputs (files and folders): gathered and checked, the process set up once, then
// encoded on worker threads, with a live line and a summary for the whole batch.
#pragma once

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"
#include "m4a_encode/process.h"

namespace batch {

// The batch the options ask for. A failure without sentences when only files failed (each one
// was told as it finished).
failure::Failure Run(const options::Options& options, process::Shared* shared);

}  // namespace batch
