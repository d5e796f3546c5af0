/*
 * Parses an .m4a file's box tree into one Mp4FileInfo and then tests that record for consistency.
 * ReadMp4File walks the top-level boxes on disk, loads only the small ftyp and the moov into
 * memory, and hands moov down through ReadMoov, ReadTrak and ReadStbl to ReadEsds, each filling
 * its part of the shared record. Faults in the file do not stop the caller: they are added as text
 * to the record's `problems`, and parsing goes on where it can. Check starts from that list and
 * adds what only shows when fields are compared, so it needs a record that ReadMp4File has filled.
 * BytesWithoutTimes reuses the same parse to find the time fields it blanks.
 */
#include "tests/support/mp4_box_reader.h"

#include <windows.h>

#include <cmath>

#include "tests/support/adts.h"
#include "tests/support/child_process.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/mpeg4_rates.h"

namespace m4atest {
namespace {

// Bounded big-endian reading over one box's payload; running past the end is recorded, not
// undefined.
class Cursor {
public:
    // Keeps only the pointer, so the buffer must outlive the cursor. pos_ never passes size_,
    // which is what lets the bounds tests below subtract without wrapping.
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Ok() const { return ok_; }
    // Reads as 0 once the cursor has failed, even if bytes remain. Loops on Left() therefore end,
    // and a slice of Here() and Left() is empty. It also means that a full-consumption test has to
    // ask for Ok() as well as for nothing left.
    size_t Left() const { return ok_ ? size_ - pos_ : 0; }
    size_t Pos() const { return pos_; }
    const uint8_t* Here() const { return data_ + pos_; }
    // Big-endian, at most 8 bytes for the result to fit. A failed read returns 0 and leaves the
    // position alone, and the failure sticks: later reads return 0 too. Callers can thus read a
    // run of fields and test Ok() once at the end, but must not store a value as real before that.
    uint64_t Read(int bytes) {
        // Compares with what is left instead of adding to pos_, so that a huge length taken from
        // the file cannot wrap around and pass. Skip and Type do the same.
        if (!ok_ || size_ - pos_ < size_t(bytes)) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_++];
        return v;
    }
    // All or nothing: a skip past the end fails the cursor without moving it.
    void Skip(size_t bytes) {
        if (!ok_ || size_ - pos_ < bytes) ok_ = false;
        else pos_ += bytes;
    }
    std::string Type() {
        if (!ok_ || size_ - pos_ < 4) {
            ok_ = false;
            return "";
        }
        std::string t(reinterpret_cast<const char*>(data_ + pos_), 4);
        pos_ += 4;
        return t;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// A view of one box without its header. The payload points into the buffer the parent was read
// from, here the moov bytes held by ReadMp4File, so a Child must not outlive them.
struct Child {
    std::string type;
    const uint8_t* payload;
    size_t payloadSize;
};

// The boxes inside a container payload; one that does not fit its parent is a problem.
std::vector<Child> Children(const uint8_t* data, size_t size, const std::string& where,
                            std::vector<std::string>* problems) {
    std::vector<Box> boxes;
    std::string error;
    // An error is recorded under the parent's name and does not end the parse; the boxes that
    // ReadBoxes did deliver are still used.
    if (!ReadBoxes(data, 0, size, &boxes, &error)) problems->push_back(where + ": " + error);
    std::vector<Child> children;
    for (const Box& b : boxes)
        children.push_back({b.type, data + b.Payload(), size_t(b.size - b.header)});
    return children;
}

// The first box of that type, or nullptr. The result points into `children`, so the vector has to
// stay alive and unchanged while it is used.
const Child* Find(const std::vector<Child>& children, const char* type) {
    for (const Child& c : children)
        if (c.type == type) return &c;
    return nullptr;
}

// Descriptor header: tag and size-of-instance length (1 to 4 bytes).
bool Descriptor(Cursor& c, uint8_t* tag, uint32_t* length) {
    *tag = uint8_t(c.Read(1));
    *length = 0;
    // Each length byte carries 7 bits, and its top bit says that another follows: 81 00 gives (1
    // << 7) | 0 = 128, and the padded form 80 80 80 22 gives 34. A fourth byte that still
    // announces another one is refused.
    for (int i = 0; i < 4; ++i) {
        uint8_t b = uint8_t(c.Read(1));
        *length = (*length << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
        if (i == 3) return false;
    }
    // The length is held against the bytes left in the enclosing cursor, so on true the caller can
    // build a sub-cursor of `length` bytes at Here() without overrunning its parent.
    return c.Ok() && *length <= c.Left();
}

// Descriptors nest: the ES_Descriptor (tag 3) holds the DecoderConfigDescriptor (4), which holds
// the DecoderSpecificInfo (5), and beside tag 4 lies the SLConfigDescriptor (6). Each level gets a
// cursor of its own, cut to its stated length, so that a wrong inner length cannot reach into the
// neighbour.
void ReadEsds(const Child& esds, Mp4FileInfo* info) {
    std::vector<std::string>& problems = info->problems;
    Cursor c(esds.payload, esds.payloadSize);
    c.Skip(4);  // version, flags
    uint8_t tag;
    uint32_t length;
    if (!Descriptor(c, &tag, &length) || tag != 0x03) {
        problems.push_back("esds: no ES_Descriptor, or its length overruns the box");
        return;
    }
    // Descriptor has already refused a length that is too long, so this catches only one that is
    // too short and leaves stray bytes behind in the box.
    if (length != c.Left())
        problems.push_back("esds: ES_Descriptor length " + std::to_string(length) + " but " +
                           std::to_string(c.Left()) + " bytes follow");
    Cursor es(c.Here(), length);
    es.Skip(2);  // ES_ID
    uint8_t flags = uint8_t(es.Read(1));
    // Three optional fields, each present when its flag is set: a 2-byte stream dependency, a URL
    // preceded by its length byte, and a 2-byte clock reference. Leaving one out would shift all
    // the descriptors after it.
    if (flags & 0x80) es.Skip(2);
    if (flags & 0x40) es.Skip(size_t(es.Read(1)));
    if (flags & 0x20) es.Skip(2);
    bool sawDecoderConfig = false;
    while (es.Ok() && es.Left() > 0) {
        if (!Descriptor(es, &tag, &length)) {
            problems.push_back("esds: a descriptor length overruns the ES_Descriptor");
            return;
        }
        // `d` may read less than the descriptor holds. `es` still steps over the whole of it at
        // the end of the loop, so unknown tags and unread tails do no harm to the next one.
        Cursor d(es.Here(), length);
        if (tag == 0x04) {
            sawDecoderConfig = true;
            info->hasEsds = true;
            // The fixed part is 1 + 1 + 3 + 4 + 4 = 13 bytes; the nested descriptors follow it
            // directly.
            info->objectType = uint8_t(d.Read(1));
            info->streamTypeByte = uint8_t(d.Read(1));
            info->bufferSizeDB = uint32_t(d.Read(3));
            info->maxBitrate = uint32_t(d.Read(4));
            info->avgBitrate = uint32_t(d.Read(4));
            if (!d.Ok()) problems.push_back("esds: DecoderConfigDescriptor too short");
            while (d.Ok() && d.Left() > 0) {
                uint8_t inner;
                uint32_t innerLength;
                if (!Descriptor(d, &inner, &innerLength)) {
                    problems.push_back("esds: a descriptor length overruns the DecoderConfig");
                    break;
                }
                if (inner == 0x05)
                    info->decoderSpecificInfo.assign(d.Here(), d.Here() + innerLength);
                // Moves past the inner descriptor whatever its tag. Without this the loop would
                // take the payload of tag 5 for the next header.
                d.Skip(innerLength);
            }
        } else if (tag == 0x06) {
            // -1 marks an empty descriptor, so that it cannot be confused with a predefined value
            // of 0; Check accepts only 2, the value set aside for MP4 files.
            info->slConfigPredefined = length ? int(d.Read(1)) : -1;
        }
        es.Skip(length);
    }
    if (!sawDecoderConfig) problems.push_back("esds: no DecoderConfigDescriptor");
}

// Each table is read in the same way: version and flags, a count, then entries until the count is
// met or the cursor fails. A table must use up its box exactly, so a count that is too high shows
// as a failed cursor and one that is too low as bytes left over.
void ReadStbl(const Child& stbl, Mp4FileInfo* info) {
    std::vector<std::string>& problems = info->problems;
    std::vector<Child> boxes = Children(stbl.payload, stbl.payloadSize, "stbl", &problems);
    for (const Child& b : boxes) info->stblChildren.push_back(b.type);

    if (const Child* sgpd = Find(boxes, "sgpd")) {
        Cursor c(sgpd->payload, sgpd->payloadSize);
        // The first four bytes hold the version in the top byte and 24 bits of flags below:
        // 0x01000000 >> 24 is 1. The other full boxes here are read likewise.
        info->sgpdVersion = int(c.Read(4) >> 24);
        info->sgpdGroupingType = c.Type();
        if (info->sgpdVersion == 1) info->sgpdDefaultLength = uint32_t(c.Read(4));
        uint32_t n = uint32_t(c.Read(4));
        for (uint32_t i = 0; i < n && c.Ok(); ++i) {
            uint32_t length = info->sgpdDefaultLength;
            // In version 1 a default length of 0 means that the entries differ in size and each
            // one states its own first.
            if (info->sgpdVersion == 1 && length == 0) length = uint32_t(c.Read(4));
            // A roll distance is a signed 16-bit number, hence the cast: FF FF is -1, meaning one
            // sample before. Entries of other kinds or lengths are skipped, not recorded as
            // distances.
            if (info->sgpdGroupingType == "roll" && length == 2)
                info->rollDistances.push_back(int16_t(c.Read(2)));
            else
                c.Skip(length);
        }
        if (!c.Ok() || c.Left()) problems.push_back("sgpd: entry count does not match its size");
    }
    if (const Child* sbgp = Find(boxes, "sbgp")) {
        Cursor c(sbgp->payload, sbgp->payloadSize);
        info->sbgpVersion = int(c.Read(4) >> 24);
        info->sbgpGroupingType = c.Type();
        if (info->sbgpVersion == 1) c.Skip(4);  // grouping_type_parameter
        uint32_t n = uint32_t(c.Read(4));
        for (uint32_t i = 0; i < n && c.Ok(); ++i) {
            Mp4SampleGroupRun run;
            run.sampleCount = uint32_t(c.Read(4));
            run.descriptionIndex = uint32_t(c.Read(4));
            // Tested after the reads because a failed cursor hands out zeros; without it a cut-off
            // table would end in a made-up run. The stts, stsc and elst loops hold to the same
            // rule.
            if (c.Ok()) info->sbgpRuns.push_back(run);
        }
        if (!c.Ok() || c.Left()) problems.push_back("sbgp: entry count does not match its size");
    }

    if (const Child* stsd = Find(boxes, "stsd")) {
        Cursor c(stsd->payload, stsd->payloadSize);
        c.Skip(4);
        uint32_t entries = uint32_t(c.Read(4));
        // stsd's entries are boxes themselves, so they are parsed as children and their number is
        // compared with the stated count.
        std::vector<Child> list = Children(c.Here(), c.Left(), "stsd", &problems);
        if (entries != 1 || list.size() != 1)
            problems.push_back("stsd: " + std::to_string(entries) + " entries, " +
                               std::to_string(list.size()) + " boxes");
        if (!list.empty()) {
            const Child& entry = list[0];
            info->sampleEntry = entry.type;
            Cursor e(entry.payload, entry.payloadSize);
            // The audio sample entry has 28 fixed bytes: 16 skipped here, 2 for channels, 2 for
            // sample size, 4 skipped and 4 for the rate. The esds box is looked for right after
            // them, so the sum has to stay exact.
            e.Skip(6 + 2 + 8);  // reserved, data reference index, version/revision/vendor
            info->channels = uint16_t(e.Read(2));
            info->sampleSize = uint16_t(e.Read(2));
            e.Skip(4);
            info->sampleRateField = uint32_t(e.Read(4));
            if (!e.Ok()) problems.push_back(entry.type + ": too short");
            std::vector<Child> inner = Children(e.Here(), e.Left(), entry.type, &problems);
            if (const Child* esds = Find(inner, "esds")) ReadEsds(*esds, info);
            else problems.push_back(entry.type + ": no esds");
        }
    } else {
        problems.push_back("stbl: no stsd");
    }

    if (const Child* stts = Find(boxes, "stts")) {
        Cursor c(stts->payload, stts->payloadSize);
        c.Skip(4);
        uint32_t n = uint32_t(c.Read(4));
        for (uint32_t i = 0; i < n && c.Ok(); ++i) {
            Mp4SttsEntry e;
            e.count = uint32_t(c.Read(4));
            e.delta = uint32_t(c.Read(4));
            if (c.Ok()) info->stts.push_back(e);
        }
        if (!c.Ok() || c.Left()) problems.push_back("stts: entry count does not match its size");
    } else {
        problems.push_back("stbl: no stts");
    }

    if (const Child* stsz = Find(boxes, "stsz")) {
        Cursor c(stsz->payload, stsz->payloadSize);
        c.Skip(4);
        info->stszUniformSize = uint32_t(c.Read(4));
        info->sampleCount = uint32_t(c.Read(4));
        // A uniform size other than 0 stands for all samples, and then no table may follow; the
        // size check below reports one that does. With 0 there is one 4-byte size per sample.
        if (info->stszUniformSize == 0) {
            // Compared before the resize: a damaged count near 2^32 would otherwise ask for some
            // 16 GiB. Dividing what is left, not multiplying the count, keeps the test free of
            // overflow. The chunk offset table is guarded likewise.
            if (c.Left() / 4 < info->sampleCount) {
                problems.push_back("stsz: table shorter than its count");
            } else {
                info->sampleSizes.resize(info->sampleCount);
                for (uint32_t i = 0; i < info->sampleCount; ++i)
                    info->sampleSizes[i] = uint32_t(c.Read(4));
            }
        }
        if (!c.Ok() || c.Left()) problems.push_back("stsz: sample count does not match its size");
    } else {
        problems.push_back("stbl: no stsz");
    }

    if (const Child* stsc = Find(boxes, "stsc")) {
        Cursor c(stsc->payload, stsc->payloadSize);
        c.Skip(4);
        uint32_t n = uint32_t(c.Read(4));
        for (uint32_t i = 0; i < n && c.Ok(); ++i) {
            Mp4StscEntry e;
            e.firstChunk = uint32_t(c.Read(4));
            e.samplesPerChunk = uint32_t(c.Read(4));
            e.descriptionIndex = uint32_t(c.Read(4));
            if (c.Ok()) info->stsc.push_back(e);
        }
        if (!c.Ok() || c.Left()) problems.push_back("stsc: entry count does not match its size");
    } else {
        problems.push_back("stbl: no stsc");
    }

    const Child* stco = Find(boxes, "stco");
    const Child* co64 = Find(boxes, "co64");
    if (stco && co64) problems.push_back("stbl: both stco and co64");
    // The two boxes differ only in the width of an offset, 4 or 8 bytes, so one loop reads both.
    // If a file has both, that is a problem and co64 is the one used.
    if (const Child* offsets = co64 ? co64 : stco) {
        int width = co64 ? 8 : 4;
        info->chunkOffsetBox = offsets->type;
        Cursor c(offsets->payload, offsets->payloadSize);
        c.Skip(4);
        uint32_t n = uint32_t(c.Read(4));
        if (c.Left() / width < n) {
            problems.push_back(offsets->type + ": table shorter than its count");
        } else {
            info->chunkOffsets.resize(n);
            for (uint32_t i = 0; i < n; ++i) info->chunkOffsets[i] = c.Read(width);
        }
        if (!c.Ok() || c.Left())
            problems.push_back(offsets->type + ": entry count does not match its size");
    } else {
        problems.push_back("stbl: no stco/co64");
    }
}

// Where a full box's two times lie, relative to the start of moov's payload.
void NoteTimes(const Child& box, int version, const uint8_t* moovBase, Mp4FileInfo* info) {
    int w = version == 1 ? 8 : 4;
    // The + 4 passes version and flags. In version 0 the two times lie 4 and 8 bytes into the
    // payload, in version 1 at 4 and 12. ReadMp4File later turns these into file offsets by adding
    // where moov's payload begins.
    uint64_t at = uint64_t(box.payload - moovBase) + 4;
    // A box too short for both times (12 bytes, or 20 in version 1) adds no entry, so that
    // BytesWithoutTimes does not blank bytes belonging to something else.
    if (box.payloadSize < size_t(4 + 2 * w)) return;
    info->timeFields.push_back({at, w});
    info->timeFields.push_back({at + w, w});
}

void ReadEdts(const Child& edts, Mp4FileInfo* info) {
    std::vector<std::string>& problems = info->problems;
    std::vector<Child> boxes = Children(edts.payload, edts.payloadSize, "edts", &problems);
    const Child* elst = Find(boxes, "elst");
    if (!elst) {
        problems.push_back("edts: no elst");
        return;
    }
    Cursor c(elst->payload, elst->payloadSize);
    info->elstVersion = int(c.Read(4) >> 24);
    int w = info->elstVersion == 1 ? 8 : 4;
    uint32_t n = uint32_t(c.Read(4));
    for (uint32_t i = 0; i < n && c.Ok(); ++i) {
        Mp4EditEntry e;
        e.segmentDuration = c.Read(w);
        uint64_t time = c.Read(w);
        // A 32-bit time must go through int32_t to keep its sign: FFFFFFFF is -1, an empty edit,
        // but widened directly it would become 4294967295. Check relies on the negative value to
        // pass over such edits.
        e.mediaTime = w == 8 ? int64_t(time) : int64_t(int32_t(uint32_t(time)));
        e.rateInteger = int16_t(c.Read(2));
        e.rateFraction = int16_t(c.Read(2));
        if (c.Ok()) info->edits.push_back(e);
    }
    if (!c.Ok() || c.Left()) problems.push_back("elst: entry count does not match its size");
}

// Reads what it can of the track in any order of boxes, but returns early when mdia or minf is
// missing, since the rest lies inside them. moovBase is needed only to place the time fields.
void ReadTrak(const Child& trak, const uint8_t* moovBase, Mp4FileInfo* info) {
    std::vector<std::string>& problems = info->problems;
    std::vector<Child> boxes = Children(trak.payload, trak.payloadSize, "trak", &problems);
    for (const Child& b : boxes) info->trakChildren.push_back(b.type);
    if (const Child* edts = Find(boxes, "edts")) ReadEdts(*edts, info);
    if (const Child* tkhd = Find(boxes, "tkhd")) {
        Cursor c(tkhd->payload, tkhd->payloadSize);
        uint32_t vf = uint32_t(c.Read(4));
        info->tkhdVersion = int(vf >> 24);
        NoteTimes(*tkhd, info->tkhdVersion, moovBase, info);
        info->tkhdFlags = vf & 0xFFFFFF;
        int w = info->tkhdVersion == 1 ? 8 : 4;
        // Creation and modification time. With the fields below a version 0 box comes to 84 bytes
        // of payload and a version 1 box to 96, as its two times and the duration take 4 bytes
        // more each; any other size is reported.
        c.Skip(2 * w);
        info->trackId = uint32_t(c.Read(4));
        c.Skip(4);
        info->trackDuration = c.Read(w);
        c.Skip(8 + 2 + 2);
        info->trackVolume = uint16_t(c.Read(2));
        c.Skip(2 + 36 + 8);
        if (!c.Ok() || c.Left()) problems.push_back("tkhd: wrong size for its version");
    } else {
        problems.push_back("trak: no tkhd");
    }
    const Child* mdia = Find(boxes, "mdia");
    if (!mdia) {
        problems.push_back("trak: no mdia");
        return;
    }
    std::vector<Child> media = Children(mdia->payload, mdia->payloadSize, "mdia", &problems);
    if (const Child* mdhd = Find(media, "mdhd")) {
        Cursor c(mdhd->payload, mdhd->payloadSize);
        info->mdhdVersion = int(c.Read(4) >> 24);
        NoteTimes(*mdhd, info->mdhdVersion, moovBase, info);
        int w = info->mdhdVersion == 1 ? 8 : 4;
        // Here the payload must be 24 bytes in version 0 and 36 in version 1.
        c.Skip(2 * w);
        info->mediaTimeScale = uint32_t(c.Read(4));
        info->mediaDuration = c.Read(w);
        info->language = uint16_t(c.Read(2));
        c.Skip(2);
        if (!c.Ok() || c.Left()) problems.push_back("mdhd: wrong size for its version");
    } else {
        problems.push_back("mdia: no mdhd");
    }
    if (const Child* hdlr = Find(media, "hdlr")) {
        Cursor c(hdlr->payload, hdlr->payloadSize);
        c.Skip(8);
        info->handlerType = c.Type();
        c.Skip(12);
        if (c.Ok()) {
            // The name ends at its zero byte or at the end of the box, whichever comes first, so a
            // name without a terminator is still read within bounds.
            const char* name = reinterpret_cast<const char*>(c.Here());
            size_t n = 0;
            while (n < c.Left() && name[n]) ++n;
            info->handlerName.assign(name, n);
        }
    } else {
        problems.push_back("mdia: no hdlr");
    }
    const Child* minf = Find(media, "minf");
    if (!minf) {
        problems.push_back("mdia: no minf");
        return;
    }
    std::vector<Child> inf = Children(minf->payload, minf->payloadSize, "minf", &problems);
    if (!Find(inf, "smhd")) problems.push_back("minf: no smhd");
    if (const Child* dinf = Find(inf, "dinf")) {
        std::vector<Child> d = Children(dinf->payload, dinf->payloadSize, "dinf", &problems);
        const Child* dref = Find(d, "dref");
        bool selfContained = false;
        if (dref) {
            Cursor c(dref->payload, dref->payloadSize);
            c.Skip(8);
            for (const Child& e : Children(c.Here(), c.Left(), "dref", &problems)) {
                Cursor u(e.payload, e.payloadSize);
                // Bit 0 of the flags says that the media data are in this same file, in which case
                // the entry carries no location. One such entry is enough.
                if (e.type == "url " && (u.Read(4) & 1)) selfContained = true;
            }
        }
        if (!selfContained) problems.push_back("dinf: no self-contained data reference");
    } else {
        problems.push_back("minf: no dinf");
    }
    if (const Child* stbl = Find(inf, "stbl")) ReadStbl(*stbl, info);
    else problems.push_back("minf: no stbl");
}

// A box whose payload is a full box header and then text to the end.
std::string FullBoxText(const Child& box) {
    // A payload shorter than its version and flags yields an empty string; the subtraction below
    // would wrap otherwise.
    if (box.payloadSize < 4) return "";
    return std::string(reinterpret_cast<const char*>(box.payload) + 4, box.payloadSize - 4);
}

// Finds the freeform tags on the path udta, meta, ilst. A missing meta or ilst is no problem,
// since a file need not have tags; it only leaves hasMeta or hasIlst unset.
void ReadUdta(const Child& udta, Mp4FileInfo* info) {
    std::vector<std::string>& problems = info->problems;
    std::vector<Child> boxes = Children(udta.payload, udta.payloadSize, "udta", &problems);
    const Child* meta = Find(boxes, "meta");
    if (!meta) return;
    info->hasMeta = true;
    if (meta->payloadSize < 4) {
        problems.push_back("meta: no full box header");
        return;
    }
    // This meta is a full box: its children start after 4 bytes of version and flags. Parsed from
    // the start of the payload, those bytes would be taken for a box size.
    std::vector<Child> inner = Children(meta->payload + 4, meta->payloadSize - 4, "meta",
                                        &problems);
    if (const Child* hdlr = Find(inner, "hdlr")) {
        Cursor c(hdlr->payload, hdlr->payloadSize);
        c.Skip(8);
        info->metaHandlerType = c.Type();
    } else {
        problems.push_back("meta: no hdlr");
    }
    const Child* ilst = Find(inner, "ilst");
    if (!ilst) return;
    info->hasIlst = true;
    for (const Child& item : Children(ilst->payload, ilst->payloadSize, "ilst", &problems)) {
        // Only freeform items are kept. Such an item names itself through its `mean` and `name`
        // children and has its value in `data`; that is where the iTunSMPB text is found.
        if (item.type != "----") continue;
        Mp4FileInfo::Freeform f;
        for (const Child& part : Children(item.payload, item.payloadSize, "----", &problems)) {
            if (part.type == "mean") f.mean = FullBoxText(part);
            else if (part.type == "name") f.name = FullBoxText(part);
            else if (part.type == "data") {
                Cursor c(part.payload, part.payloadSize);
                f.dataType = uint32_t(c.Read(4));
                c.Skip(4);  // locale
                if (c.Ok()) f.text.assign(reinterpret_cast<const char*>(c.Here()), c.Left());
                else problems.push_back("----/data: too short");
            }
        }
        info->freeform.push_back(f);
    }
}

void ReadMoov(const std::vector<uint8_t>& moov, Mp4FileInfo* info) {
    std::vector<std::string>& problems = info->problems;
    std::vector<Child> boxes = Children(moov.data(), moov.size(), "moov", &problems);
    for (const Child& b : boxes) info->moovChildren.push_back(b.type);
    if (const Child* udta = Find(boxes, "udta")) ReadUdta(*udta, info);
    if (const Child* mvhd = Find(boxes, "mvhd")) {
        Cursor c(mvhd->payload, mvhd->payloadSize);
        info->mvhdVersion = int(c.Read(4) >> 24);
        NoteTimes(*mvhd, info->mvhdVersion, moov.data(), info);
        int w = info->mvhdVersion == 1 ? 8 : 4;
        c.Skip(2 * w);
        info->movieTimeScale = uint32_t(c.Read(4));
        info->movieDuration = c.Read(w);
        // Rate, volume, reserved bytes, matrix and predefined fields, 76 bytes in all. The whole
        // payload is then 100 bytes in version 0 and 112 in version 1.
        c.Skip(4 + 2 + 10 + 36 + 24);
        info->nextTrackId = uint32_t(c.Read(4));
        if (!c.Ok() || c.Left()) problems.push_back("mvhd: wrong size for its version");
    } else {
        problems.push_back("moov: no mvhd");
    }
    if (const Child* iods = Find(boxes, "iods")) {
        info->hasIods = true;
        Cursor c(iods->payload, iods->payloadSize);
        c.Skip(4);
        uint8_t tag;
        uint32_t length;
        // The 7 bytes asked for are the 2 skipped below and the 5 profile bytes. Both tags are
        // accepted, 0x10 being the one MP4 files use for this descriptor and 0x02 the general one.
        if (!Descriptor(c, &tag, &length) || (tag != 0x10 && tag != 0x02) || length < 7) {
            problems.push_back("iods: no initial object descriptor");
        } else {
            c.Skip(2);
            for (int i = 0; i < 5; ++i) info->iodsProfiles.push_back(uint8_t(c.Read(1)));
            // The profiles come in the order object descriptor, scene, audio, visual, graphics, so
            // audio is the third.
            info->iodsAudioProfile = info->iodsProfiles[2];
        }
    }
    for (const Child& c : boxes) {
        if (c.type != "trak") continue;
        // Only the first track is parsed; later ones are counted, so that Check can refuse the
        // file without their fields overwriting the first one's.
        if (++info->trackCount == 1) ReadTrak(c, moov.data(), info);
    }
}

// Owns a Win32 read handle for its lifetime. Sharing is allowed for reading and writing, so a file
// that another handle has open for writing can still be opened if that handle shares reading.
class File {
public:
    explicit File(const std::string& path) {
        // By the wide name: a file's UTF-8 name reaches it whatever the code page.
        handle_ = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~File() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // A failed query gives 0, which ReadMp4File treats like an empty file: no boxes, and
    // `readable` stays false.
    uint64_t Size() const {
        LARGE_INTEGER size;
        return GetFileSizeEx(handle_, &size) ? uint64_t(size.QuadPart) : 0;
    }
    bool ReadAt(uint64_t offset, void* into, size_t count) {
        LARGE_INTEGER to;
        to.QuadPart = LONGLONG(offset);
        if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return false;
        uint8_t* p = static_cast<uint8_t*>(into);
        while (count > 0) {
            DWORD got = 0;
            // ReadFile takes a 32-bit count, so larger requests are split into pieces of at most 1
            // GiB. It may also deliver less than asked, hence the loop.
            DWORD want = count > (1u << 30) ? (1u << 30) : DWORD(count);
            // A read that succeeds with 0 bytes is the end of the file. It has to count as
            // failure, or the loop would never finish.
            if (!ReadFile(handle_, p, want, &got, nullptr) || got == 0) return false;
            p += got;
            count -= got;
        }
        return true;
    }

private:
    HANDLE handle_;
};

// No bounds check, unlike Cursor::Read: the caller must already hold `bytes` bytes at p.
uint64_t BigEndian(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Channel count an AudioSpecificConfig announces (0: not in the config itself), and its rate.
void AscFormat(const std::vector<uint8_t>& asc, int* channels, uint32_t* rate) {
    // Indexed by the 4-bit channel configuration, which is not a channel count throughout: 7 means
    // 8 channels and 11 means 7.
    static const int kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
    *channels = -1;
    *rate = 0;
    uint64_t bits = 0;
    size_t have = 0;
    // Packs up to 8 bytes into one number, first byte highest, from which `take` cuts fields. For
    // the config 12 10, `have` is 16 and the fields are 00010, 0100 and 0010: object type 2, rate
    // index 4 and channel configuration 2.
    for (size_t i = 0; i < asc.size() && i < 8; ++i, have += 8) bits = (bits << 8) | asc[i];
    auto take = [&](size_t n, size_t* used) -> uint32_t {
        if (*used + n > have) {
            *used = have + 1;
            // `used` now lies beyond `have`, so all further takes fail as well and one comparison
            // afterwards tells that the config was too short.
            return 0;
        }
        uint32_t v = uint32_t((bits >> (have - *used - n)) & ((1ull << n) - 1));
        *used += n;
        return v;
    };
    size_t used = 0;
    uint32_t aot = take(5, &used);
    // 31 is an escape to a 6-bit extended type. The bits are consumed to keep the next fields
    // aligned, but aot stays 31, so neither branch for SBR below applies.
    if (aot == 31) take(6, &used);
    uint32_t index = take(4, &used);
    // Index 15 means that the rate itself follows in 24 bits. The reserved indices 13 and 14 leave
    // the rate at 0, for which Check makes no comparison.
    if (index == 15) *rate = take(24, &used);
    else if (index < 13) *rate = Mpeg4Rate(index);
    uint32_t config = take(4, &used);
    if (used > have) {
        *rate = 0;
        // The channel count is still -1 here, so a config that is cut short makes Check pass over
        // both the channel and the rate comparison.
        return;
    }
    *channels = kChannels[config];
    // SBR (5) and SBR with parametric stereo (29), signalled explicitly: the output rate
    // follows the core's, and parametric stereo makes a mono core stereo.
    if (aot == 5 || aot == 29) {
        if (aot == 29 && *channels == 1) *channels = 2;
        uint32_t outputIndex = take(4, &used);
        uint32_t outputRate = outputIndex == 15 ? take(24, &used)
                              : outputIndex < 13 ? Mpeg4Rate(outputIndex)
                                                 : 0;
        // If the config ends before the output rate, the core's rate read above stands.
        if (used <= have && outputRate) *rate = outputRate;
    } else if (aot == 2) {
        // Backward-compatible signalling: the output rate and parametric stereo behind the
        // LC core's configuration.
        const AscFields fields = ReadAsc(asc.data(), asc.size());
        if (fields.ok && fields.sbr) {
            *rate = fields.sbrRateIndex < 13 ? Mpeg4Rate(uint32_t(fields.sbrRateIndex)) : 0;
            if (fields.ps && *channels == 1) *channels = 2;
        }
    }
}

}  // namespace

uint64_t Mp4FileInfo::SttsSampleTotal() const {
    uint64_t n = 0;
    for (const Mp4SttsEntry& e : stts) n += e.count;
    return n;
}

uint64_t Mp4FileInfo::SttsDurationTotal() const {
    uint64_t n = 0;
    // Widened before multiplying: 5,000,000 samples of 1024 are 5,120,000,000 units, more than 32
    // bits hold.
    for (const Mp4SttsEntry& e : stts) n += uint64_t(e.count) * e.delta;
    return n;
}

uint64_t Mp4FileInfo::SampleBytesTotal() const {
    if (stszUniformSize) return uint64_t(stszUniformSize) * sampleCount;
    uint64_t n = 0;
    for (uint32_t s : sampleSizes) n += s;
    return n;
}

// Spreads the stsc runs over the chunks. A run lasts until the next one's first chunk, the last
// until the final chunk: runs (1, 10) and (4, 3) over 4 chunks give 10, 10, 10, 3. Chunks that no
// run covers keep 0, which Check notices when the sum falls short of stsz.
std::vector<uint32_t> Mp4FileInfo::ChunkSampleCounts() const {
    std::vector<uint32_t> counts(chunkOffsets.size(), 0);
    for (size_t i = 0; i < stsc.size(); ++i) {
        uint64_t first = stsc[i].firstChunk;
        uint64_t end = i + 1 < stsc.size() ? stsc[i + 1].firstChunk : counts.size() + 1;
        // Chunk numbers start at 1 and come unchecked from the file. A first chunk of 0 or past
        // the table writes nothing, and a run that goes on too far is cut at the last chunk.
        for (uint64_t chunk = first; chunk < end && chunk >= 1 && chunk <= counts.size(); ++chunk)
            counts[chunk - 1] = stsc[i].samplesPerChunk;
    }
    return counts;
}

// Steps from box header to box header without reading mdat's data, so size matters little. The
// first damaged header ends the walk, since the position of the next box is then unknown, but a
// moov found before it is still parsed.
Mp4FileInfo ReadMp4File(const std::string& path) {
    Mp4FileInfo info;
    File file(path);
    if (!file.Open()) {
        info.problems.push_back("cannot open " + path);
        return info;
    }
    info.fileSize = file.Size();
    std::vector<uint8_t> moov;
    uint64_t pos = 0;
    while (pos < info.fileSize) {
        uint8_t header[16];
        if (info.fileSize - pos < 8 || !file.ReadAt(pos, header, 8)) {
            info.problems.push_back("stray bytes at offset " + std::to_string(pos));
            break;
        }
        Mp4Box box;
        box.offset = pos;
        box.type.assign(reinterpret_cast<char*>(header + 4), 4);
        box.size = BigEndian(header, 4);
        box.headerSize = 8;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
        // header 16 bytes. A size of 0 means up to the end of the file; it is followed, yet noted
        // as a problem.
        if (box.size == 1) {
            if (!file.ReadAt(pos + 8, header + 8, 8)) {
                info.problems.push_back(box.type + ": truncated 64-bit size");
                break;
            }
            box.size = BigEndian(header + 8, 8);
            box.headerSize = 16;
        } else if (box.size == 0) {
            box.size = info.fileSize - pos;
            info.problems.push_back(box.type + ": size 0 (open-ended box)");
        }
        // Ensures that the payload size below cannot wrap and that `pos` grows with each box, so
        // the walk ends. Comparing with the remaining bytes also withstands 64-bit sizes for which
        // pos + size would overflow.
        if (box.size < box.headerSize || box.size > info.fileSize - pos) {
            info.problems.push_back(box.type + " at " + std::to_string(pos) + ": size " +
                                    std::to_string(box.size) + " runs past the end of the file");
            break;
        }
        info.topLevel.push_back(box);
        uint64_t payload = box.size - box.headerSize;
        // At least 8 bytes for the major brand and minor version; the upper limit keeps a damaged
        // size from causing a large allocation. The rest is a list of 4-byte brands, of which an
        // incomplete last one is ignored.
        if (box.type == "ftyp" && payload >= 8 && payload < 4096) {
            std::vector<uint8_t> b(payload);
            if (file.ReadAt(pos + box.headerSize, b.data(), b.size())) {
                info.majorBrand.assign(reinterpret_cast<char*>(&b[0]), 4);
                info.minorVersion = uint32_t(BigEndian(&b[4], 4));
                for (size_t i = 8; i + 4 <= b.size(); i += 4)
                    info.compatibleBrands.emplace_back(reinterpret_cast<char*>(&b[i]), 4);
            }
        } else if (box.type == "mdat") {
            // A size of 0 means that no mdat has been seen, as an accepted box is at least its
            // header long. The first one is kept, and Check measures the chunks against it.
            if (info.mdat.size) info.problems.push_back("more than one mdat");
            else info.mdat = box;
        } else if (box.type == "moov") {
            if (!moov.empty()) info.problems.push_back("more than one moov");
            else if (payload > (1u << 30)) info.problems.push_back("moov larger than 1 GiB");
            else {
                moov.resize(size_t(payload));
                if (!file.ReadAt(pos + box.headerSize, moov.data(), moov.size())) {
                    info.problems.push_back("cannot read moov");
                    moov.clear();
                }
            }
        }
        pos += box.size;
    }
    info.readable = !info.topLevel.empty();
    if (!moov.empty()) {
        ReadMoov(moov, &info);
        uint64_t moovPayload = 0;
        for (const Mp4Box& b : info.topLevel)
            if (b.type == "moov") moovPayload = b.offset + b.headerSize;
        // NoteTimes recorded these relative to moov's payload; from here on they are offsets in
        // the file.
        for (Mp4TimeField& t : info.timeFields) t.offset += moovPayload;
    }
    return info;
}

// Makes two files comparable that differ only in when they were written: the creation and
// modification times of mvhd, tkhd and mdhd become zeros and the length stays the same. A file
// that cannot be opened or read gives "", as an empty one does, so a caller should not take two
// equal empty results for a match.
std::string BytesWithoutTimes(const std::string& path) {
    File file(path);
    if (!file.Open()) return "";
    std::string bytes(size_t(file.Size()), '\0');
    if (!bytes.empty() && !file.ReadAt(0, &bytes[0], bytes.size())) return "";
    Mp4FileInfo info = ReadMp4File(path);
    for (const Mp4TimeField& t : info.timeFields)
        if (t.offset + t.width <= bytes.size())
            bytes.replace(size_t(t.offset), size_t(t.width), size_t(t.width), '\0');
    return bytes;
}

// Accepts exactly 12 hexadecimal fields, each with one space before it, and returns an empty
// vector for anything else. " 00000840" adds 0x840 = 2112. Each round begins at a space and ends
// on the next one or at the end of the text.
std::vector<uint64_t> ParseITunSmpb(const std::string& text) {
    std::vector<uint64_t> fields;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != ' ') return {};
        size_t end = at + 1;
        uint64_t v = 0;
        while (end < text.size() && text[end] != ' ') {
            char ch = text[end];
            int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                        : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                 : -1;
            if (digit < 0) return {};  // upper-case hex only
            v = v << 4 | uint64_t(digit);
            ++end;
        }
        // No digits after the space: a double space or one at the end of the text.
        if (end == at + 1) return {};
        fields.push_back(v);
        at = end;
    }
    return fields.size() == 12 ? fields : std::vector<uint64_t>{};
}

// Returns all problems found, an empty list if there are none. The early returns come where later
// checks would have nothing to compare or would divide by a missing time scale, so a short list
// from a badly damaged file does not mean that the rest was tested.
std::vector<std::string> Check(const Mp4FileInfo& info) {
    std::vector<std::string> p = info.problems;
    if (!info.readable) return p;
    if (info.topLevel[0].type != "ftyp") p.push_back("the file does not start with ftyp");
    int moovs = 0;
    for (const Mp4Box& b : info.topLevel) moovs += b.type == "moov";
    if (moovs != 1) p.push_back(std::to_string(moovs) + " moov boxes");
    if (!info.mdat.size) p.push_back("no mdat");
    // A version read from a box is 0 to 255, so a negative one means that no mvhd was read.
    if (info.mvhdVersion < 0) return p;
    if (info.movieTimeScale == 0) p.push_back("mvhd: time scale 0");
    if (info.trackCount != 1) {
        p.push_back(std::to_string(info.trackCount) + " tracks");
        return p;
    }
    if (info.mediaTimeScale == 0) {
        p.push_back("mdhd: time scale 0");
        return p;
    }

    // Tables against each other.
    if (info.SttsSampleTotal() != info.sampleCount)
        p.push_back("stts covers " + std::to_string(info.SttsSampleTotal()) + " samples, stsz " +
                    std::to_string(info.sampleCount));
    if (!info.stsc.empty()) {
        // Runs must start at chunk 1, increase strictly, begin within the chunk table and hold at
        // least one sample per chunk. Neighbouring runs with equal counts are also reported,
        // though they can be read, because one run would say the same.
        if (info.stsc[0].firstChunk != 1) p.push_back("stsc: first run does not start at chunk 1");
        for (size_t i = 0; i < info.stsc.size(); ++i) {
            const Mp4StscEntry& e = info.stsc[i];
            if (i > 0 && e.firstChunk <= info.stsc[i - 1].firstChunk)
                p.push_back("stsc: first chunks not increasing at entry " + std::to_string(i));
            if (e.firstChunk > info.chunkOffsets.size())
                p.push_back("stsc: entry " + std::to_string(i) + " starts past the last chunk");
            if (e.samplesPerChunk == 0) p.push_back("stsc: a run of empty chunks");
            if (e.descriptionIndex != 1) p.push_back("stsc: description index not 1");
            if (i > 0 && e.samplesPerChunk == info.stsc[i - 1].samplesPerChunk)
                p.push_back("stsc: two runs with the same samples per chunk");
        }
    } else if (!info.chunkOffsets.empty()) {
        p.push_back("stsc: no runs for " + std::to_string(info.chunkOffsets.size()) + " chunks");
    }
    std::vector<uint32_t> perChunk = info.ChunkSampleCounts();
    uint64_t assigned = 0;
    for (uint32_t n : perChunk) assigned += n;
    if (assigned != info.sampleCount)
        p.push_back("stsc assigns " + std::to_string(assigned) + " samples, stsz has " +
                    std::to_string(info.sampleCount));

    // Every chunk inside mdat's data, each following the previous (one track).
    uint64_t dataStart = info.mdat.offset + info.mdat.headerSize;
    uint64_t dataEnd = info.mdat.offset + info.mdat.size;
    uint64_t sample = 0, expectedOffset = dataStart;
    // The walk below takes one size per assigned sample, so it runs only if stsc and stsz agree on
    // the number; otherwise the index could go past the sizes.
    bool chunksFine = assigned == info.sampleCount;
    for (size_t i = 0; i < info.chunkOffsets.size() && chunksFine; ++i) {
        uint64_t bytes = 0;
        // `sample` runs on from chunk to chunk, as the size table is in file order for the single
        // track.
        for (uint32_t k = 0; k < perChunk[i]; ++k) bytes += info.SampleSize(uint32_t(sample++));
        uint64_t at = info.chunkOffsets[i];
        if (at < dataStart || at + bytes > dataEnd) {
            p.push_back("chunk " + std::to_string(i + 1) + " at " + std::to_string(at) + " (" +
                        std::to_string(bytes) + " bytes) lies outside mdat data [" +
                        std::to_string(dataStart) + ", " + std::to_string(dataEnd) + ")");
            // Stops at the first misplaced chunk, since one shift would otherwise be reported
            // again for the chunks that follow.
            chunksFine = false;
        } else if (at != expectedOffset) {
            p.push_back("chunk " + std::to_string(i + 1) + " at " + std::to_string(at) +
                        ", expected right after the previous one at " +
                        std::to_string(expectedOffset));
            chunksFine = false;
        }
        expectedOffset = at + bytes;
    }
    if (info.chunkOffsetBox == "stco" && dataEnd > 0xFFFFFFFFull)
        p.push_back("stco in a file whose mdat ends past 4 GiB");
    // Together with the walk above this leaves no bytes in mdat that belong to no sample.
    if (info.mdat.size && info.SampleBytesTotal() != dataEnd - dataStart)
        p.push_back("mdat holds " + std::to_string(dataEnd - dataStart) + " bytes, samples " +
                    std::to_string(info.SampleBytesTotal()));

    // Durations.
    if (info.mediaDuration != info.SttsDurationTotal())
        p.push_back("mdhd duration " + std::to_string(info.mediaDuration) + ", stts total " +
                    std::to_string(info.SttsDurationTotal()));
    // The media's length in movie units: 441000 at a media scale of 44100 and a movie scale of
    // 1000 is 10000. It is kept as a fraction because the scales need not divide evenly, hence the
    // tolerance of one unit below.
    long double mediaInMovie = (long double)info.mediaDuration * info.movieTimeScale /
                               info.mediaTimeScale;
    if (info.edits.empty()) {
        if (info.trackDuration != info.movieDuration)
            p.push_back("tkhd duration " + std::to_string(info.trackDuration) + ", mvhd " +
                        std::to_string(info.movieDuration));
        if (std::fabs((long double)info.movieDuration - mediaInMovie) > 1.0L)
            p.push_back("mvhd duration " + std::to_string(info.movieDuration) +
                        " but mdhd gives " + std::to_string((double)mediaInMovie));
    } else {
        // The movie lasts as long as its edits; each edit lies within the media.
        uint64_t edited = 0;
        for (const Mp4EditEntry& e : info.edits) {
            edited += e.segmentDuration;
            // An empty edit plays no media but takes time, so it counts towards the sum and skips
            // the range check.
            if (e.mediaTime < 0) continue;
            // Edit durations are in movie units and media times in media units. An edit from 2112
            // lasting 1000 at scale 1000, with media at 44100, ends at 2112 + 44100 = 46212.
            long double end = (long double)e.mediaTime +
                              (long double)e.segmentDuration * info.mediaTimeScale /
                                  info.movieTimeScale;
            if (end > (long double)info.mediaDuration + 1.0L)
                p.push_back("an edit ends at media time " + std::to_string((double)end) +
                            ", past the media's " + std::to_string(info.mediaDuration));
            if (e.rateInteger != 1 || e.rateFraction != 0) p.push_back("elst: rate not 1.0");
        }
        // The track lasts as long as its edits; the movie at least that long and at most the
        // whole media (writers differ: the edits' length, or the media's span).
        if (edited != info.trackDuration)
            p.push_back("tkhd duration " + std::to_string(info.trackDuration) +
                        " but the edits last " + std::to_string(edited));
        if (info.movieDuration < edited ||
            (long double)info.movieDuration > std::ceil(mediaInMovie))
            p.push_back("mvhd duration " + std::to_string(info.movieDuration) +
                        " outside the edits' " + std::to_string(edited) + " to the media's " +
                        std::to_string((double)mediaInMovie));
    }
    if (info.sbgpVersion >= 0) {
        uint64_t grouped = 0;
        for (const Mp4SampleGroupRun& r : info.sbgpRuns) {
            grouped += r.sampleCount;
            // Group indices start at 1 and 0 means no group, so an index equal to the number of
            // entries is still valid.
            if (r.descriptionIndex > info.rollDistances.size())
                p.push_back("sbgp: group index past sgpd's entries");
        }
        // Covering fewer samples than there are is allowed: the remaining ones belong to no group.
        if (grouped > info.sampleCount)
            p.push_back("sbgp covers " + std::to_string(grouped) + " samples, stsz has " +
                        std::to_string(info.sampleCount));
        if (info.sgpdGroupingType != info.sbgpGroupingType)
            p.push_back("sbgp without an sgpd of its grouping type");
    }
    if (info.tkhdVersion == 0 && info.mvhdVersion == 0 && info.mdhdVersion == 0 &&
        info.mediaDuration > 0xFFFFFFFFull)
        p.push_back("a 32-bit duration field cannot hold the media duration");

    // The sample description against the configuration it carries.
    if (info.sampleEntry != "mp4a") p.push_back("sample entry " + info.sampleEntry);
    if (!info.hasEsds) return p;
    int ascChannels;
    uint32_t ascRate;
    AscFormat(info.decoderSpecificInfo, &ascChannels, &ascRate);
    if (ascChannels > 0 && ascChannels != info.channels)
        p.push_back("mp4a says " + std::to_string(info.channels) +
                    " channels, the AudioSpecificConfig " + std::to_string(ascChannels));
    // The sample entry has only 16 bits for whole hertz, so a rate such as 96000 cannot be stated
    // there and is not compared.
    if (ascRate && ascRate <= 0xFFFF && info.SampleRate() != ascRate)
        p.push_back("mp4a says " + std::to_string(info.SampleRate()) +
                    " Hz, the AudioSpecificConfig " + std::to_string(ascRate));
    if (info.slConfigPredefined != 2) p.push_back("esds: SLConfigDescriptor not predefined 2");
    if (info.sampleCount > 0) {
        uint32_t largest = 0;
        for (uint32_t i = 0; i < info.sampleCount; ++i)
            if (info.SampleSize(i) > largest) largest = info.SampleSize(i);
        // The decoder's buffer has to take in the largest single sample, whichever way stsz states
        // the sizes.
        if (info.bufferSizeDB < largest)
            p.push_back("esds: bufferSizeDB " + std::to_string(info.bufferSizeDB) +
                        " below the largest sample " + std::to_string(largest));
        if (info.maxBitrate == 0) p.push_back("esds: maxBitrate 0");
        // An average of 0 is accepted only when the samples hold no bytes at all.
        if (info.avgBitrate == 0 && info.SampleBytesTotal() > 0) p.push_back("esds: avgBitrate 0");
        if (info.maxBitrate < info.avgBitrate) p.push_back("esds: maxBitrate below avgBitrate");
    }
    return p;
}

}  // namespace m4atest
