// The configuration file every encoder of a run is created with, as a host hands one to the
// plug-in: the stored one, or one made for this run from it, so that --bitrate, --profile and
// --vbr apply to this run only and the stored settings stay as they are.
#pragma once

#include <stdint.h>

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/plugin_host.h"

namespace run_config {

struct Config {
    wchar_t runFile[own_files::kPathChars] = L"";  // made for this run; "" when none
    char forPlugin[own_files::kPathChars] = "";    // the file the plug-in is given, in 8 bits
    // What the plug-in reads there, read once for the run rather than once a file.
    char profile[16] = "";
    char mode[16] = "";
    int32_t bitrateRecord = 0;  // 0 when there is no record the plug-in can read
};

// The stored file (--config, or the default) must be readable when it is what the plug-in
// reads; a stored bitrate the plug-in cannot read as its record is warned of. With --bitrate,
// --profile or --vbr the run's file is made in `runFolder` (with its separator) and this run's
// values are set through the plug-in's named items, as a host sets them.
failure::Failure Configure(const options::Options& options, const plugin_host::Plugin& plugin,
                           const wchar_t* runFolder, Config* config);

// Why the profile the plug-in reads from `config` (HE or HE v2, not Automatic) is encoded as
// AAC LC for an input of `channels` at `rate`, as the AAC module decides; null when it is not.
const char* LcInstead(const Config& config, uint32_t rate, uint16_t channels);

// The bitrate in bits per second the plug-in reads from `config`: its record, or the default;
// 0 for a variable mode, which chooses its own.
uint32_t AskedBitrate(const Config& config);

}  // namespace run_config
