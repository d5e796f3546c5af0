#include "m4a_encode/mp4_check.h"

#include <stdlib.h>
#include <string.h>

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

const char* CheckTrack(const Box& trak, const Range* mdats, int mdatCount, uint32_t* samples) {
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
    return nullptr;
}

}  // namespace

Result Check(const byte_source::Source& source) {
    Result result;
    Range mdats[kMaxMdats];
    int mdatCount = 0;
    uint64_t moovAt = 0, moovSize = 0;
    bool haveMoov = false;
    uint64_t at = 0;
    bool first = true;
    while (at < source.size) {
        uint8_t header[16];
        if (source.size - at < 8 || !source.readAt(source.context, at, header, 8)) {
            result.problem = "it ends inside a box header";
            return result;
        }
        uint64_t size = Be32(header);
        uint64_t headerSize = 8;
        if (size == 1) {
            if (source.size - at < 16 || !source.readAt(source.context, at + 8, header + 8, 8)) {
                result.problem = "it ends inside a box header";
                return result;
            }
            size = Be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = source.size - at;
        }
        if (first && memcmp(header + 4, "ftyp", 4) != 0) {
            result.problem = "it does not start with an ftyp box";
            return result;
        }
        if (size < headerSize) {
            result.problem = "a box has an impossible size";
            return result;
        }
        if (size > source.size - at) {
            result.problem = "it is cut short (a box runs past the end of the file)";
            return result;
        }
        first = false;
        if (memcmp(header + 4, "moov", 4) == 0) {
            if (haveMoov) {
                result.problem = "it has two moov boxes";
                return result;
            }
            haveMoov = true;
            moovAt = at + headerSize;
            moovSize = size - headerSize;
        } else if (memcmp(header + 4, "mdat", 4) == 0 && mdatCount < kMaxMdats) {
            mdats[mdatCount++] = {at + headerSize, at + size};
        }
        at += size;
    }
    if (first) {
        result.problem = "it is empty";
        return result;
    }
    if (!haveMoov) {
        result.problem = "it has no moov box (the file was never finished)";
        return result;
    }
    if (moovSize > kMaxMoov) {
        result.problem = "its moov box is implausibly large";
        return result;
    }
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
    // Every track; the count is the first one's.
    bool anyTrack = false;
    for (uint64_t at = 0; at < moovSize && !result.problem;) {
        Box trak;
        if (!Child(moov + at, moovSize - at, "trak", &trak)) break;
        uint32_t samples = 0;
        result.problem = CheckTrack(trak, mdats, mdatCount, &samples);
        if (!anyTrack) result.samples = samples;
        anyTrack = true;
        at = uint64_t(trak.body - moov) + trak.size;
    }
    if (!anyTrack) result.problem = "no track with a sample table";
    free(moov);
    return result;
}

}  // namespace mp4_check
