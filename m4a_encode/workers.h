// The encodings of a batch on worker threads, each input with a job and an encoder of its own:
// each file is told as it finishes (a failure in one line naming it; with progress, a line for
// a done file), and with progress the batch's live line is kept up meanwhile.
#pragma once

#include <vector>

#include "m4a_encode/failure.h"
#include "m4a_encode/gather.h"
#include "m4a_encode/options.h"
#include "m4a_encode/process.h"

namespace workers {

// Encodes every entry on `jobs` threads (at most options::kMaxJobs), entries' status and audio
// filled in as they finish; returns once all threads are done. A failure when no thread could
// start; a thread that could not start beside others that did is told at once.
failure::Failure Run(const options::Options& options, process::Shared* shared,
                     std::vector<gather::Entry>* entries, unsigned jobs, bool progress,
                     double start);

}  // namespace workers
