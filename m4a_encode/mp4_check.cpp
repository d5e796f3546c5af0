#include "m4a_encode/mp4_check.h"

#include <stdlib.h>
#include <string.h>

#include "contracts/aac_constants.h"

namespace mp4_check {
namespace {

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// moov is read into memory; beyond this it is not a file we wrote.
constexpr uint64_t kMaxMoov = 256u << 20;
constexpr int kMaxMdats = 16;

struct Range {
    uint64_t begin, end;
};

// A box inside a buffer: its type and body.
struct Box {
    char type[5];
    const uint8_t* body;
    uint64_t size;
};

// The child of type `type` among the boxes in [data, data + size); false when absent or
// when a child's size does not fit.
bool Child(const uint8_t* data, uint64_t size, const char* type, Box* box) {
    uint64_t at = 0;
    while (at + 8 <= size) {
        uint64_t boxSize = Be32(data + at);
        uint64_t header = 8;
        if (boxSize == 1) {
            if (at + 16 > size) return false;
            boxSize = Be64(data + at + 8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = size - at;
        }
        if (boxSize < header || boxSize > size - at) return false;
        if (memcmp(data + at + 4, type, 4) == 0) {
            memcpy(box->type, type, 4);
            box->type[4] = '\0';
            box->body = data + at + header;
            box->size = boxSize - header;
            return true;
        }
        at += boxSize;
    }
    return false;
}

// A full box's table: version/flags, then `fixed` bytes, then `count` entries of `entry`
// bytes; false when they do not fit.
bool Table(const Box& box, uint32_t fixed, uint32_t entry, uint32_t countAt, uint32_t* count,
           const uint8_t** entries) {
    if (box.size < 4 + uint64_t(fixed)) return false;
    *count = Be32(box.body + 4 + countAt);
    *entries = box.body + 4 + fixed;
    return uint64_t(*count) * entry <= box.size - 4 - fixed;
}

class BitReader {
public:
    BitReader(const uint8_t* bytes, uint64_t size) : bytes_(bytes), bits_(size * 8) {}
    // `count` bits (at most 32); 0 past the end, which `ok` then tells.
    uint32_t Read(int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            if (at_ >= bits_) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((bytes_[at_ >> 3] >> (7 - (at_ & 7))) & 1);
        }
        return v;
    }
    bool ok() const { return ok_; }

private:
    const uint8_t* bytes_;
    uint64_t bits_;
    uint64_t at_ = 0;
    bool ok_ = true;
};

uint32_t ReadObjectType(BitReader& bits) {
    uint32_t type = bits.Read(5);
    return type == 31 ? 32 + bits.Read(6) : type;
}

void SkipRate(BitReader& bits) {
    if (bits.Read(4) == 15) bits.Read(24);
}

// The profile an AudioSpecificConfig states: explicitly (object type 5 or 29 first), or
// behind an LC configuration by the sync extensions for SBR and then parametric stereo.
const char* ProfileOf(const uint8_t* config, uint64_t size) {
    constexpr uint32_t kSyncSbr = 0x2B7, kSyncPs = 0x548;
    BitReader bits(config, size);
    uint32_t type = ReadObjectType(bits);
    SkipRate(bits);
    uint32_t channelConfig = bits.Read(4);
    if (!bits.ok()) return nullptr;
    if (type == uint32_t(kAacObjectTypeHeV2)) return "HE-AAC v2";
    if (type == uint32_t(kAacObjectTypeHe)) return "HE-AAC";
    if (type != uint32_t(kAacObjectTypeLc)) return nullptr;
    // GASpecificConfig; with channel configuration 0 a program config element follows, which
    // the module never writes: then the core is all that is told.
    bits.Read(1);                      // frameLengthFlag
    if (bits.Read(1)) bits.Read(14);   // dependsOnCoreCoder: coreCoderDelay
    bool extension = bits.Read(1);
    if (channelConfig == 0 || extension || !bits.ok()) return "AAC LC";
    if (bits.Read(11) != kSyncSbr || ReadObjectType(bits) != uint32_t(kAacObjectTypeHe) ||
        !bits.Read(1) || !bits.ok())
        return "AAC LC";
    SkipRate(bits);
    if (bits.Read(11) == kSyncPs && bits.Read(1) && bits.ok()) return "HE-AAC v2";
    return "HE-AAC";
}

// One MPEG-4 descriptor at `at` in [data, data + size): its tag and body; false when it does
// not fit.
bool Descriptor(const uint8_t* data, uint64_t size, uint64_t at, uint8_t* tag,
                uint64_t* bodyAt, uint64_t* bodySize) {
    if (at >= size) return false;
    *tag = data[at++];
    uint64_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= size) return false;
        uint8_t byte = data[at++];
        length = length << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    if (length > size - at) return false;
    *bodyAt = at;
    *bodySize = length;
    return true;
}

// What the first sample entry's esds says was encoded: the average bitrate and the profile.
// A track without them (or with them malformed) leaves both unset: they describe the file,
// they do not make it whole.
void ReadEncoding(const Box& stbl, Result* result) {
    Box stsd, mp4a, esds;
    // stsd: version/flags and an entry count before the entries; mp4a: 28 bytes of the
    // audio sample entry before its boxes.
    if (!Child(stbl.body, stbl.size, "stsd", &stsd) || stsd.size < 8 ||
        !Child(stsd.body + 8, stsd.size - 8, "mp4a", &mp4a) || mp4a.size < 28 ||
        !Child(mp4a.body + 28, mp4a.size - 28, "esds", &esds) || esds.size < 4)
        return;
    const uint8_t* data = esds.body + 4;
    const uint64_t size = esds.size - 4;
    uint8_t tag;
    uint64_t at, body;
    if (!Descriptor(data, size, 0, &tag, &at, &body) || tag != 0x03 || body < 3) return;
    const uint64_t esEnd = at + body;
    uint8_t flags = data[at + 2];
    at += 3;                          // ES_ID, flags
    if (flags & 0x80) at += 2;        // dependsOn_ES_ID
    if (flags & 0x40) {               // URL
        if (at >= esEnd) return;
        at += 1 + data[at];
    }
    if (flags & 0x20) at += 2;        // OCR_ES_Id
    if (at > esEnd || !Descriptor(data, esEnd, at, &tag, &at, &body) || tag != 0x04 ||
        body < 13)
        return;
    const uint64_t configEnd = at + body;
    result->averageBitrate = Be32(data + at + 9);
    uint64_t dsiAt, dsiSize;
    if (data[at] == 0x40 && Descriptor(data, configEnd, at + 13, &tag, &dsiAt, &dsiSize) &&
        tag == 0x05)
        result->profile = ProfileOf(data + dsiAt, dsiSize);
}

// One track's sample table against the media data; the first track's encoding goes into
// `encoding` (null for the others).
const char* CheckTrack(const Box& trak, const Range* mdats, int mdatCount, uint32_t* samples,
                       Result* encoding) {
    Box mdia, minf, stbl;
    if (!Child(trak.body, trak.size, "mdia", &mdia) ||
        !Child(mdia.body, mdia.size, "minf", &minf) || !Child(minf.body, minf.size, "stbl", &stbl))
        return "no track with a sample table";
    Box stsz, stts, stsc, stco;
    bool wide = false;
    if (!Child(stbl.body, stbl.size, "stsz", &stsz) ||
        !Child(stbl.body, stbl.size, "stts", &stts) ||
        !Child(stbl.body, stbl.size, "stsc", &stsc))
        return "the sample table is incomplete";
    if (!Child(stbl.body, stbl.size, "stco", &stco)) {
        if (!Child(stbl.body, stbl.size, "co64", &stco)) return "the sample table has no offsets";
        wide = true;
    }

    // stsz: common size (0 = a table), count.
    if (stsz.size < 12) return "the sample size table is cut short";
    uint32_t commonSize = Be32(stsz.body + 4);
    uint32_t sampleCount = Be32(stsz.body + 8);
    const uint8_t* sizes = stsz.body + 12;
    if (commonSize == 0 && uint64_t(sampleCount) * 4 > stsz.size - 12)
        return "the sample size table is cut short";

    uint32_t sttsCount, stscCount, chunkCount;
    const uint8_t *sttsEntries, *stscEntries, *offsets;
    if (!Table(stts, 4, 8, 0, &sttsCount, &sttsEntries) ||
        !Table(stsc, 4, 12, 0, &stscCount, &stscEntries) ||
        !Table(stco, 4, wide ? 8 : 4, 0, &chunkCount, &offsets))
        return "a sample table box is cut short";

    uint64_t timed = 0;
    for (uint32_t i = 0; i < sttsCount; ++i) timed += Be32(sttsEntries + 8 * i);
    if (timed != sampleCount) return "the sample durations do not cover the samples";

    // Every chunk's samples must lie inside one mdat, each chunk after the one before (offsets
    // moved wrongly show as an overlap or as a chunk past mdat), and the chunks must hold
    // every sample.
    uint64_t sample = 0, previousEnd = 0;
    uint32_t entry = 0;
    for (uint32_t chunk = 1; chunk <= chunkCount; ++chunk) {
        while (entry + 1 < stscCount && Be32(stscEntries + 12 * (entry + 1)) <= chunk) ++entry;
        if (stscCount == 0 || Be32(stscEntries) != 1) return "the chunk table is malformed";
        uint64_t perChunk = Be32(stscEntries + 12 * entry + 4);
        if (sample + perChunk > sampleCount) return "the chunks claim more samples than exist";
        uint64_t offset = wide ? Be64(offsets + 8 * (chunk - 1)) : Be32(offsets + 4 * (chunk - 1));
        uint64_t bytes = 0;
        for (uint64_t i = 0; i < perChunk; ++i)
            bytes += commonSize ? commonSize : Be32(sizes + 4 * (sample + i));
        bool inside = false;
        for (int m = 0; m < mdatCount && !inside; ++m)
            inside = offset >= mdats[m].begin && offset <= mdats[m].end &&
                     bytes <= mdats[m].end - offset;
        if (!inside) return "samples lie outside the media data";
        if (offset < previousEnd) return "chunks overlap or are out of order";
        previousEnd = offset + bytes;
        sample += perChunk;
    }
    if (sample != sampleCount) return "the chunks do not hold every sample";
    *samples = sampleCount;
    if (encoding) ReadEncoding(stbl, encoding);
    return nullptr;
}


// The top-level boxes: ftyp first, every size within the file, one moov (its body's place in
// `*moovAt`, `*moovSize`), and the mdat boxes' bodies. Null, or what is wrong.
const char* WalkBoxes(const byte_source::Source& source, Range* mdats, int* mdatCount,
                      uint64_t* moovAt, uint64_t* moovSize) {
    bool haveMoov = false, first = true;
    for (uint64_t at = 0; at < source.size;) {
        uint8_t header[16];
        if (source.size - at < 8 || !source.readAt(source.context, at, header, 8))
            return "it ends inside a box header";
        uint64_t size = Be32(header);
        uint64_t headerSize = 8;
        if (size == 1) {
            if (source.size - at < 16 || !source.readAt(source.context, at + 8, header + 8, 8))
                return "it ends inside a box header";
            size = Be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = source.size - at;
        }
        if (first && memcmp(header + 4, "ftyp", 4) != 0)
            return "it does not start with an ftyp box";
        if (size < headerSize) return "a box has an impossible size";
        if (size > source.size - at)
            return "it is cut short (a box runs past the end of the file)";
        first = false;
        if (memcmp(header + 4, "moov", 4) == 0) {
            if (haveMoov) return "it has two moov boxes";
            haveMoov = true;
            *moovAt = at + headerSize;
            *moovSize = size - headerSize;
        } else if (memcmp(header + 4, "mdat", 4) == 0 && *mdatCount < kMaxMdats) {
            mdats[(*mdatCount)++] = {at + headerSize, at + size};
        }
        at += size;
    }
    if (first) return "it is empty";
    if (!haveMoov) return "it has no moov box (the file was never finished)";
    if (*moovSize > kMaxMoov) return "its moov box is implausibly large";
    return nullptr;
}

// Every track of `moov`; the sample count and the encoding are the first one's.
void CheckTracks(const uint8_t* moov, uint64_t moovSize, const Range* mdats, int mdatCount,
                 Result* result) {
    bool anyTrack = false;
    for (uint64_t at = 0; at < moovSize && !result->problem;) {
        Box trak;
        if (!Child(moov + at, moovSize - at, "trak", &trak)) break;
        uint32_t samples = 0;
        result->problem =
            CheckTrack(trak, mdats, mdatCount, &samples, anyTrack ? nullptr : result);
        if (!anyTrack) result->samples = samples;
        anyTrack = true;
        at = uint64_t(trak.body - moov) + trak.size;
    }
    if (!anyTrack) result->problem = "no track with a sample table";
}

}  // namespace

Result Check(const byte_source::Source& source) {
    Result result;
    Range mdats[kMaxMdats];
    int mdatCount = 0;
    uint64_t moovAt = 0, moovSize = 0;
    result.problem = WalkBoxes(source, mdats, &mdatCount, &moovAt, &moovSize);
    if (result.problem) return result;
    uint8_t* moov = static_cast<uint8_t*>(malloc(size_t(moovSize) + 1));
    if (!moov) {
        result.problem = "there is no memory to read its moov box";
        return result;
    }
    // Read in pieces: the source takes 32-bit counts.
    for (uint64_t done = 0; done < moovSize;) {
        uint32_t piece = moovSize - done > (1u << 24) ? (1u << 24) : uint32_t(moovSize - done);
        if (!source.readAt(source.context, moovAt + done, moov + done, piece)) {
            free(moov);
            result.problem = "it cannot be read";
            return result;
        }
        done += piece;
    }
    CheckTracks(moov, moovSize, mdats, mdatCount, &result);
    free(moov);
    return result;
}

}  // namespace mp4_check
