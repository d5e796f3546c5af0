// The rewrite behind --faststart. moov is rewritten in memory: the boxes on the way to the
// chunk offsets (trak, mdia, minf, stbl) are rebuilt around their children, stco/co64 get the
// moved offsets, every other box is copied byte for byte (the tags, the edit list, the roll
// group, iTunSMPB). Then ftyp, moov, the room and mdat go out front to back.
#include "m4a_encode/faststart.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace faststart {
namespace {

// moov is read into memory; beyond this it is not a file we wrote (as the whole-file check).
constexpr uint64_t kMaxMoov = 256u << 20;
constexpr uint64_t kMaxFtyp = 4096;

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Growing bytes in malloc'd memory: the program runs without exceptions. After a failed
// allocation it stays failed and takes nothing more.
class Bytes {
public:
    ~Bytes() { free(data_); }
    bool Failed() const { return failed_; }
    size_t Size() const { return size_; }
    const uint8_t* Data() const { return data_; }
    void Clear() { size_ = 0; }

    void Append(const void* bytes, size_t count) {
        if (failed_ || !Reserve(count)) return;
        memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        PutBe32(b, v);
        Append(b, 4);
    }
    void U64(uint64_t v) {
        U32(uint32_t(v >> 32));
        U32(uint32_t(v));
    }
    void PatchU32(size_t at, uint32_t v) {
        if (!failed_) PutBe32(data_ + at, v);
    }

private:
    bool Reserve(size_t count) {
        if (capacity_ - size_ >= count) return true;
        size_t want = capacity_ ? capacity_ : 4096;
        while (want - size_ < count) want *= 2;
        uint8_t* grown = static_cast<uint8_t*>(realloc(data_, want));
        if (!grown) {
            failed_ = true;
            return false;
        }
        data_ = grown;
        capacity_ = want;
        return true;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    bool failed_ = false;
};

// A box among its parent's bytes.
struct Box {
    const uint8_t* at;
    uint64_t size;    // header included
    uint32_t header;  // 8, or 16 for the 64-bit size form
    bool Is(const char* type) const { return memcmp(at + 4, type, 4) == 0; }
    const uint8_t* Body() const { return at + header; }
    uint64_t BodySize() const { return size - header; }
};

// The box at `at` among the `size` bytes of `data`; false when it does not fit them.
bool BoxAt(const uint8_t* data, uint64_t size, uint64_t at, Box* box) {
    if (size - at < 8) return false;
    box->at = data + at;
    box->size = Be32(box->at);
    box->header = 8;
    if (box->size == 1) {
        if (size - at < 16) return false;
        box->size = Be64(box->at + 8);
        box->header = 16;
    } else if (box->size == 0) {
        box->size = size - at;  // to the end of its parent
    }
    return box->size >= box->header && box->size <= size - at;
}

// Four characters of a box type for a message; what is not printable shows as '?'.
void TypeText(const uint8_t* type, char* text) {
    for (int i = 0; i < 4; ++i) text[i] = type[i] >= 0x20 && type[i] < 0x7F ? char(type[i]) : '?';
    text[4] = '\0';
}

// Where the samples were and where they go.
struct Move {
    uint64_t oldData = 0, oldEnd = 0;  // the old mdat's body
    uint64_t newData = 0;              // the new mdat's body
    bool wide = false;                 // every stco becomes co64
    bool anyStco = false;              // an stco box holds an offset ...
    uint64_t largestStco = 0;          // ... and this is the largest, before the move
};

// The boxes between moov and the chunk offsets, rebuilt around their children.
bool OnTheWay(const Box& box) {
    return box.Is("trak") || box.Is("mdia") || box.Is("minf") || box.Is("stbl");
}

// stco or co64 with every offset moved; null, or what is wrong with it.
const char* MovedOffsets(const Box& box, Move* move, Bytes* out) {
    const bool wideIn = box.Is("co64");
    const bool wideOut = wideIn || move->wide;
    const uint8_t* body = box.Body();
    const uint32_t entry = wideIn ? 8 : 4;
    if (box.BodySize() < 8 || uint64_t(Be32(body + 4)) * entry > box.BodySize() - 8)
        return "a chunk offset table of its moov box is cut short";
    const uint32_t count = Be32(body + 4);
    // Sizes here fit 32 bits: moov is below kMaxMoov, and co64 at most doubles a table.
    out->U32(uint32_t(16 + uint64_t(count) * (wideOut ? 8 : 4)));
    out->Append(wideOut ? "co64" : "stco", 4);
    out->U32(Be32(body));  // version and flags
    out->U32(count);
    for (uint32_t i = 0; i < count && !out->Failed(); ++i) {
        const uint8_t* at = body + 8 + uint64_t(i) * entry;
        uint64_t offset = wideIn ? Be64(at) : Be32(at);
        // Only samples inside mdat move with it.
        if (offset < move->oldData || offset > move->oldEnd)
            return "a chunk offset of its moov box points outside mdat";
        if (!wideIn && (!move->anyStco || offset > move->largestStco)) {
            move->anyStco = true;
            move->largestStco = offset;
        }
        uint64_t moved = offset - move->oldData + move->newData;
        if (wideOut) out->U64(moved);
        else out->U32(uint32_t(moved));  // fits: the plan chose stco for it
    }
    return nullptr;
}

// The children among the `size` bytes of `data`, rewritten into `out`; null, or what is wrong.
const char* Children(const uint8_t* data, uint64_t size, Move* move, Bytes* out) {
    for (uint64_t at = 0; at < size;) {
        Box box;
        if (!BoxAt(data, size, at, &box)) return "a box inside its moov box does not fit";
        if (OnTheWay(box)) {
            size_t start = out->Size();
            out->U32(0);  // the size, once the children are in
            out->Append(box.at + 4, 4);
            if (const char* problem = Children(box.Body(), box.BodySize(), move, out))
                return problem;
            out->PatchU32(start, uint32_t(out->Size() - start));  // below kMaxMoov
        } else if (box.Is("stco") || box.Is("co64")) {
            if (const char* problem = MovedOffsets(box, move, out)) return problem;
        } else if (box.Is("saio")) {
            // Absolute offsets of sample auxiliary data: none of ours has them.
            return "its moov box holds sample auxiliary offsets (saio), which are not moved";
        } else {
            out->Append(box.at, size_t(box.size));
        }
        at += box.size;
    }
    return nullptr;
}

// The new moov in `out`; null, or what is wrong with the old one.
const char* RewriteMoov(const uint8_t* body, uint64_t size, Move* move, Bytes* out) {
    out->Clear();
    out->U32(0);
    out->Append("moov", 4);
    const char* problem = Children(body, size, move, out);
    if (!problem) out->PatchU32(0, uint32_t(out->Size()));
    return problem;
}

// The top-level boxes this rewrite knows.
struct TopBox {
    bool found = false;
    uint64_t offset = 0, size = 0;
    uint32_t header = 0;
};

Result& Fail(Result& result, Failure failure, const char* problem = "") {
    result.failure = failure;
    snprintf(result.problem, sizeof result.problem, "%s", problem);
    return result;
}

// Reads a big range in pieces: the source takes 32-bit counts.
bool ReadAll(const byte_source::Source& source, uint64_t offset, uint8_t* to, uint64_t count) {
    for (uint64_t done = 0; done < count;) {
        uint32_t piece = count - done > kBlockBytes ? kBlockBytes : uint32_t(count - done);
        if (!source.readAt(source.context, offset + done, to + done, piece)) return false;
        done += piece;
    }
    return true;
}

}  // namespace

// The top-level boxes of a finished file: ftyp first, one moov, one mdat, padding; null, or
// `result` failed with what is wrong.
Result* FindBoxes(const byte_source::Source& source, TopBox* ftyp, TopBox* moov, TopBox* mdat,
                  Result* result) {
    for (uint64_t at = 0; at < source.size;) {
        uint8_t header[16];
        if (source.size - at < 8)
            return &Fail(*result, Failure::kLayout, "it ends inside a box header");
        if (!source.readAt(source.context, at, header, 8)) return &Fail(*result, Failure::kRead);
        uint64_t size = Be32(header);
        uint32_t headerSize = 8;
        if (size == 1) {
            if (source.size - at < 16)
                return &Fail(*result, Failure::kLayout, "it ends inside a box header");
            if (!source.readAt(source.context, at + 8, header + 8, 8))
                return &Fail(*result, Failure::kRead);
            size = Be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = source.size - at;
        }
        if (size < headerSize || size > source.size - at)
            return &Fail(*result, Failure::kLayout, "it is cut short (a box runs past its end)");
        const TopBox found = {true, at, size, headerSize};
        const uint8_t* type = header + 4;
        if (at == 0) {
            if (memcmp(type, "ftyp", 4) != 0)
                return &Fail(*result, Failure::kLayout, "it does not start with an ftyp box");
            *ftyp = found;
        } else if (memcmp(type, "moov", 4) == 0) {
            if (moov->found) return &Fail(*result, Failure::kLayout, "it holds two moov boxes");
            *moov = found;
        } else if (memcmp(type, "mdat", 4) == 0) {
            if (mdat->found)
                return &Fail(*result, Failure::kLayout, "it holds more than one mdat box");
            *mdat = found;
        } else if (memcmp(type, "free", 4) != 0 && memcmp(type, "skip", 4) != 0 &&
                   memcmp(type, "wide", 4) != 0) {
            // Padding goes; anything else might point into the file where nothing stays.
            char text[5], problem[96];
            TypeText(type, text);
            snprintf(problem, sizeof problem, "it holds a top-level '%s' box, which is not moved",
                     text);
            return &Fail(*result, Failure::kLayout, problem);
        }
        at += size;
    }
    if (!ftyp->found) return &Fail(*result, Failure::kLayout, "it is empty");
    if (!moov->found) return &Fail(*result, Failure::kLayout, "it has no moov box");
    if (!mdat->found) return &Fail(*result, Failure::kLayout, "it has no mdat box");
    if (ftyp->size > kMaxFtyp)
        return &Fail(*result, Failure::kLayout, "its ftyp box is implausibly large");
    return nullptr;
}

Result MoveMoovFirst(const byte_source::Source& source, const Sink& sink, bool (*stop)()) {
    Result result;
    TopBox ftyp, moov, mdat;
    if (FindBoxes(source, &ftyp, &moov, &mdat, &result)) return result;
    const uint64_t moovBody = moov.size - moov.header;
    if (moovBody > kMaxMoov)
        return Fail(result, Failure::kLayout, "its moov box is implausibly large");

    uint8_t* oldMoov = static_cast<uint8_t*>(malloc(size_t(moovBody) + 1));
    uint8_t* block = static_cast<uint8_t*>(malloc(kBlockBytes));
    Bytes newMoov;
    struct Freed {
        uint8_t *a, *b;
        ~Freed() { free(a), free(b); }
    } freed = {oldMoov, block};
    if (!oldMoov || !block) return Fail(result, Failure::kNoMemory);
    if (!ReadAll(source, moov.offset + moov.header, oldMoov, moovBody))
        return Fail(result, Failure::kRead);

    // The plan: moov's size decides where the samples start, and whether an stco offset
    // still fits 32 bits there decides moov's size. co64 only grows moov, so at most one
    // change of mind.
    Move move;
    move.oldData = mdat.offset + mdat.header;
    move.oldEnd = mdat.offset + mdat.size;
    const uint64_t dataBytes = move.oldEnd - move.oldData;
    const uint32_t mdatHeader = dataBytes + 8 > UINT32_MAX ? 16 : 8;
    auto placeSamples = [&](uint64_t moovSize) {
        return ftyp.size + moovSize + kRoomBytes + mdatHeader;
    };
    bool placed = false;
    for (int pass = 0; pass < 3 && !placed; ++pass) {
        if (const char* problem = RewriteMoov(oldMoov, moovBody, &move, &newMoov))
            return Fail(result, Failure::kLayout, problem);
        if (newMoov.Failed()) return Fail(result, Failure::kNoMemory);
        uint64_t data = placeSamples(newMoov.Size());
        placed = data == move.newData;  // this pass wrote the offsets where they go
        move.newData = data;
        if (move.anyStco && move.largestStco - move.oldData + data > UINT32_MAX) move.wide = true;
    }
    // The third pass always places them; a plan that did not never writes.
    if (!placed) return Fail(result, Failure::kLayout, "its chunk offsets find no place");
    result.widened = move.wide;
    result.moovOffset = ftyp.size;
    result.mdatOffset = ftyp.size + newMoov.Size() + kRoomBytes;
    result.size = move.newData + dataBytes;

    auto put = [&](const void* bytes, uint64_t count) {
        return count == 0 || sink.write(sink.context, bytes, uint32_t(count));
    };
    // ftyp as it was.
    if (!ReadAll(source, ftyp.offset, block, ftyp.size)) return Fail(result, Failure::kRead);
    if (!put(block, ftyp.size) || !put(newMoov.Data(), newMoov.Size()))
        return Fail(result, Failure::kWrite);
    // The room, then mdat's header in the form its size needs.
    memset(block, 0, kRoomBytes);
    PutBe32(block, kRoomBytes);
    memcpy(block + 4, "free", 4);
    uint8_t* header = block + kRoomBytes;
    if (mdatHeader == 8) {
        PutBe32(header, uint32_t(dataBytes + 8));
    } else {
        PutBe32(header, 1);
        PutBe32(header + 8, uint32_t((dataBytes + 16) >> 32));
        PutBe32(header + 12, uint32_t(dataBytes + 16));
    }
    memcpy(header + 4, "mdat", 4);
    if (!put(block, kRoomBytes + mdatHeader)) return Fail(result, Failure::kWrite);
    // The samples, once.
    for (uint64_t done = 0; done < dataBytes;) {
        if (stop && stop()) return Fail(result, Failure::kStopped);
        uint32_t piece = dataBytes - done > kBlockBytes ? kBlockBytes : uint32_t(dataBytes - done);
        if (!source.readAt(source.context, move.oldData + done, block, piece))
            return Fail(result, Failure::kRead);
        if (!put(block, piece)) return Fail(result, Failure::kWrite);
        done += piece;
    }
    return result;
}

}  // namespace faststart
