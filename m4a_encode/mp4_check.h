// Whether a file is a whole MP4 file: its boxes fit the file, it has `moov`, and each track's
// sample table (stsz, stts, stsc, stco/co64) describes samples that all lie inside `mdat`,
// wherever moov stands, each chunk after the one before. A file cut short, one whose `moov`
// was never written, or one whose chunk offsets were moved wrongly, fails.
#pragma once

#include <stdint.h>

#include "m4a_encode/byte_source.h"

namespace mp4_check {

struct Result {
    const char* problem = nullptr;  // null: the file is whole
    uint32_t samples = 0;           // in the first track
};

// Reads through the same kind of source as the input readers.
Result Check(const byte_source::Source& source);

}  // namespace mp4_check
