// Whether a file is a whole MP4 file: its boxes fit the file, it has `moov`, and each track's
// sample table (stsz, stts, stsc, stco/co64) describes samples that all lie inside `mdat`,
// wherever moov stands, each chunk after the one before. A file cut short, one whose `moov`
// was never written, or one whose chunk offsets were moved wrongly, fails.
// It also reads what was really encoded, in the first track: the average bitrate the MP4
// module measured at close (in `esds`) and the profile its AudioSpecificConfig states.
#pragma once

#include <stdint.h>

#include "m4a_encode/byte_source.h"

namespace mp4_check {

struct Result {
    const char* problem = nullptr;  // null: the file is whole
    uint32_t samples = 0;           // in the first track
    uint32_t averageBitrate = 0;    // bits per second, from esds; 0 when not stated
    // "AAC LC", "HE-AAC" or "HE-AAC v2" (explicit or by sync extensions); null when the track
    // states no AAC configuration of these.
    const char* profile = nullptr;
};

// Reads through the same kind of source as the input readers.
Result Check(const byte_source::Source& source);

}  // namespace mp4_check
