// The tags a finished file gets: the command line's (the same for every file of the run), over
// the input's own unless the user drops those, and the encoder item.
#pragma once

#include "m4a_encode/encoding.h"
#include "m4a_encode/options.h"
#include "m4a_encode/plugin_host.h"

namespace host {

// The command line's tags with their covers read, and the encoder text, once per run. 0 or the
// exit status.
int PrepareRunTags(const options::Options& options, Shared* shared);

// Tags our finished file, before it replaces the destination. 0 or the exit status.
int TagOutput(Job* job);

}  // namespace host
