// `moov` before `mdat`: a finished MP4 file (ftyp, free, mdat, moov, as the writer and TagLib
// leave it) rewritten as ftyp, moov, a free box of room for later tag edits, mdat. The samples
// are copied once, block by block, so a file of any length needs no more memory than its moov
// and one block; every chunk offset moves by what now stands before the samples, in co64 where
// a moved offset no longer fits 32 bits.
#pragma once

#include <stdint.h>

#include "m4a_encode/byte_source.h"

namespace faststart {

// The whole `free` box between moov and mdat, header included: room for a tagger that grows
// moov into it (AtomicParsley does) to add text items, lyrics or ReplayGain without moving
// the samples. A cover needs more, and 4 KiB is 0.1 % of three minutes at 128 kbit/s.
// mutagen and TagLib use only the padding beside ilst inside meta (TagLib's own, kept as is).
constexpr uint32_t kRoomBytes = 4096;

// The samples move in blocks of this size.
constexpr uint32_t kBlockBytes = 1u << 20;

// Where the new file goes, front to back: no write ever goes back.
struct Sink {
    void* context;
    // False when the bytes did not all get there; nothing more is written then.
    bool (*write)(void* context, const void* bytes, uint32_t count);
};

enum class Failure : uint8_t {
    kNone = 0,
    kLayout,    // the file holds something this rewriter does not move: `problem` says what
    kRead,      // the source did not give its bytes
    kWrite,     // the sink did not take them (its owner knows why)
    kNoMemory,  // for moov or the block
    kStopped,   // `stop` said so between two blocks
};

struct Result {
    Failure failure = Failure::kNone;
    char problem[120] = "";  // a sentence fragment for kLayout, e.g. "it holds two mdat boxes"
    bool widened = false;    // stco became co64: a moved offset passed 32 bits
    uint64_t moovOffset = 0, mdatOffset = 0;  // where the new file has them
    uint64_t size = 0;                        // of the new file: known before the copy starts
};

// Writes the file `source` holds, moov first, to `sink`. `stop` (may be null) is asked
// between blocks. The sink has everything only when the result is kNone.
Result MoveMoovFirst(const byte_source::Source& source, const Sink& sink, bool (*stop)() = nullptr);

}  // namespace faststart
