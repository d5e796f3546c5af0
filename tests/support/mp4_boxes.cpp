/*
 * Parses MP4 box headers held in memory and walks the tree they form. ReadBoxes lists the boxes of
 * one level and refuses a range they do not fill exactly. FindBox and WalkAll apply it again to
 * the inside of a container, after ChildrenAt has told them where its children begin. Positions
 * stay absolute offsets into the same bytes at every depth, so a box found deep down can be read
 * directly.
 */
#include "tests/support/mp4_boxes.h"

namespace m4atest {
namespace {

// Where the child boxes of a container start, past its own fields; -1 for a leaf.
int ChildrenAt(const std::string& type) {
    static const char* const kPlain[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl",
                                         "edts", "udta", "ilst", "----"};
    for (const char* t : kPlain)
        if (type == t) return 0;
    if (type == "meta") return 4;                   // version and flags
    if (type == "stsd" || type == "dref") return 8;  // version, flags, entry count
    // Counted from the end of the box header: with an 8-byte header at 100, the children start at
    // 136.
    if (type == "mp4a") return 28;                  // the audio sample entry's fields
    return -1;
}

}  // namespace

uint32_t ReadU32(const std::string& bytes, uint64_t at) {
    uint32_t v = 0;
    // Most significant byte first: 00 00 01 02 gives 258. at() throws std::out_of_range when the
    // bytes end too early.
    for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(bytes.at(size_t(at) + i));
    return v;
}

uint64_t ReadU64(const std::string& bytes, uint64_t at) {
    return uint64_t(ReadU32(bytes, at)) << 32 | ReadU32(bytes, at + 4);
}

bool ReadBoxes(const uint8_t* bytes, uint64_t begin, uint64_t end, std::vector<Box>* boxes,
               std::string* error) {
    auto be = [&](uint64_t at, int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i) v = v << 8 | bytes[at + i];
        return v;
    };
    boxes->clear();
    for (uint64_t at = begin; at < end;) {
        if (end - at < 8) {
            *error = std::to_string(end - at) + " stray bytes at " + std::to_string(at);
            return false;
        }
        Box b;
        b.offset = at;
        b.type.assign(reinterpret_cast<const char*>(bytes + at + 4), 4);
        b.size = be(at, 4);
        b.header = 8;
        // A size field of 1 means the real size follows the type as 64 bits. With fewer than 16
        // bytes left the size stays 1, and the next check rejects it.
        if (b.size == 1 && end - at >= 16) {
            b.size = be(at + 8, 8);
            b.header = 16;
        }
        // A size below its own header, 0 included, would stall or misplace the walk. Comparing
        // with end - at, not adding to at, keeps a huge 64-bit size from wrapping.
        if (b.size < b.header || b.size > end - at) {
            *error = "`" + b.type + "` at " + std::to_string(at) + " of size " +
                     std::to_string(b.size) + " does not fit in " + std::to_string(end - at);
            return false;
        }
        boxes->push_back(b);
        at += b.size;
    }
    return true;
}

bool ReadBoxes(const std::string& bytes, uint64_t begin, uint64_t end, std::vector<Box>* boxes,
               std::string* error) {
    if (end > bytes.size()) {
        boxes->clear();
        *error = "range past the bytes";
        return false;
    }
    return ReadBoxes(reinterpret_cast<const uint8_t*>(bytes.data()), begin, end, boxes, error);
}

bool FindBox(const std::string& bytes, uint64_t begin, uint64_t end, const std::string& path,
             Box* found) {
    size_t slash = path.find('/');
    std::string first = path.substr(0, slash);
    std::vector<Box> boxes;
    std::string error;
    if (!ReadBoxes(bytes, begin, end, &boxes, &error)) return false;
    for (const Box& b : boxes) {
        if (b.type != first) continue;
        if (slash == std::string::npos) {
            *found = b;
            return true;
        }
        int skip = ChildrenAt(b.type);
        if (skip < 0 || b.Payload() + skip > b.End()) return false;
        // Only the first box of a matching type is followed: a second trak is not tried when the
        // first lacks the rest of the path.
        return FindBox(bytes, b.Payload() + skip, b.End(), path.substr(slash + 1), found);
    }
    return false;
}

std::string WalkAll(const std::string& bytes, uint64_t begin, uint64_t end, std::string* types) {
    struct Walker {
        const std::string& bytes;
        std::string* types;
        std::string Walk(uint64_t from, uint64_t to, int depth) {
            std::vector<Box> boxes;
            std::string error;
            if (!ReadBoxes(bytes, from, to, &boxes, &error)) return error;
            for (const Box& b : boxes) {
                *types += std::string(size_t(depth) * 2, ' ') + b.type + "\n";
                int skip = ChildrenAt(b.type);
                if (skip < 0) continue;
                if (b.Payload() + skip > b.End()) return "`" + b.type + "` too short";
                std::string inner = Walk(b.Payload() + skip, b.End(), depth + 1);
                // Each level puts its type in front, so a misfit deep down reads like "moov: trak:
                // ...". The types listed before it stay in the output.
                if (!inner.empty()) return b.type + ": " + inner;
            }
            return "";
        }
    };
    types->clear();
    return Walker{bytes, types}.Walk(begin, end, 0);
}

}  // namespace m4atest
