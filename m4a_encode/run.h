// One run of the program: the process's set-up and clean-up around either one input, encoded
// on this thread, or a batch.
#pragma once

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"

namespace run {

// Everything the options ask for, and the clean-up after it.
failure::Failure Run(const options::Options& options);

}  // namespace run
