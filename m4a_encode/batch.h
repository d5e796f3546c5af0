// The encodings of one run: a lone input on this thread, as it always was; several inputs
// (files and folders) on worker threads, each with an encoder of its own, with one live line
// for the whole batch.
#pragma once

#include "m4a_encode/options.h"

namespace host {

// Everything the options ask for, and the clean-up after it. The exit status.
int Run(const options::Options& options);

}  // namespace host
