// The tags a finished file gets: the command line's (the same for every file of the run), over
// the input's own unless the user drops those, and the encoder item.
#pragma once

#include <string>

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"
#include "m4a_encode/tags.h"

namespace track_tags {

// What every file of the run is tagged with: the command line's tags with their covers read,
// and the encoder item's text.
struct RunTags {
    tags::TagSet command;
    std::string encoder;
};

// The run's tags, once per run; the encoder item names the plug-in at `pluginPath` and the AAC
// module beside it.
failure::Failure Prepare(const options::Options& options, const wchar_t* pluginPath, RunTags* run);

// Where an input's own tags are read: its file, or for stdin the handle it came by, or the
// copy of a pipe kept in `runFolder`.
struct Input {
    const wchar_t* name;  // as named to the user
    const wchar_t* path;  // full path; unused for stdin
    bool fromStdin;
    const wchar_t* runFolder;
};

// Tags our finished file at `ownPath` (`output` to the user) before it replaces the
// destination: the input's own tags unless `withInputTags` is false (those with no MP4 form
// left out with a warning naming them), of its pictures those `pictures` asks for, the run's
// over them and its covers after them, and last the items measured for this track (its gain),
// which replace any of the same names.
failure::Failure Write(const wchar_t* ownPath, const wchar_t* output, const Input& input,
                       bool withInputTags, options::Options::Pictures pictures,
                       const RunTags& run,
                       const std::vector<std::pair<std::string, std::string>>& measured);

}  // namespace track_tags
