// The command line: what one run is asked to do.
#pragma once

#include <vector>

#include "m4a_encode/failure.h"
#include "m4a_encode/tags.h"

namespace options {

// The most encodings at once: the threads one wait can watch (MAXIMUM_WAIT_OBJECTS).
constexpr unsigned kMaxJobs = 64;

struct Options {
    const wchar_t* bitrate = nullptr;
    long kbps = 0;
    const wchar_t* profile = nullptr;  // lc, he, hev2 or auto, checked
    const wchar_t* vbr = nullptr;      // the mode 0 .. 5, checked into vbrMode
    int vbrMode = 0;
    const wchar_t* config = nullptr;
    const wchar_t* plugin = nullptr;
    // As given: files or folders. One file and no folder is the one-input form, where
    // `output` names the output file (made from the input's name when not given).
    std::vector<const wchar_t*> inputs;
    const wchar_t* output = nullptr;
    // Several inputs or a folder (or -o naming a folder): `output` is the folder for all
    // outputs, or null for each beside its input.
    bool batch = false;
    bool recursive = false;    // a folder's subfolders too, mirrored below the output folder
    bool noOverwrite = false;  // existing outputs are left as they are, counted as skipped
    bool ignoreLength = false;  // a WAV's data runs to the end of the file, whatever it says
    bool fromStdin = false;
    bool progress = false;  // also when stderr is not a console
    bool quiet = false;
    unsigned jobs = 0;  // 0: as many as processors
    // For the track's tags; the covers as named, read when the tags are written.
    tags::TagSet tags;
    std::vector<const wchar_t*> covers;
    bool noInputTags = false;
    // Which of the input's pictures go in; the covers named here are added to them.
    enum class Pictures { All, Front, None };
    Pictures pictures = Pictures::All;
    bool faststart = false;  // moov before mdat, written once after tagging
    bool replaygain = false;  // the track's loudness measured and tagged (ReplayGain, Sound Check)
    bool albumGain = false;   // and each album's over its files (implies replaygain)
    // --rate: the rate to encode at (0: by the input's, resample::DefaultRate), or the input's
    // own rate kept whatever it is (keepRate).
    const wchar_t* rate = nullptr;
    uint32_t rateHz = 0;
    bool keepRate = false;
    // --help or --version was answered: there is nothing to run.
    bool answered = false;
};

// The options of the command line; a failure is a wrong command line (kExitUsage), told in
// one line with a pointer to --help.
failure::Failure Parse(int argc, wchar_t** argv, Options* options);
// The help: every option, the kinds of input, what outputs become, the exit status.
const char* UsageText();

// A name an output may have: .m4a, .m4b or .mp4, in any case. Nothing else is ever written,
// so a user's own file cannot be taken for an output.
bool IsOutputName(const wchar_t* path);

// INPUT with its extension (if any) replaced by .m4a, in the same folder; null when too long.
bool DefaultOutput(const wchar_t* input, wchar_t* output);

extern const char kVersion[];

}  // namespace options
