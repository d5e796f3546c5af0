// The moov-first rewrite on files of the project's own writer, tagged by TagLib as m4a-encode
// tags them: the layout, every offset moved by what now stands before the samples, everything
// else in moov byte for byte, the samples unchanged; stco turned co64 past 4 GiB on a file
// whose samples are generated as they are read; and files it must refuse.
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "m4a_encode/faststart.h"
#include "m4a_encode/mp4_check.h"
#include "m4a_encode/tags.h"
#include "mp4writer/mp4_writer.h"
#include "tests/support/memory_source.h"
#include "tests/support/mp4_box_reader.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/test_support.h"
#include "tests/support/writer_sinks.h"

namespace m4atest {
namespace {

std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }

std::wstring Wide(const std::string& path) {
    return std::wstring(path.begin(), path.end());  // the tests' paths are ASCII
}

// Keeps every byte, and fails from write `failAt` on (0: never).
struct StringSink {
    std::string bytes;
    int writes = 0, failAt = 0;
    static bool Write(void* context, const void* data, uint32_t count) {
        StringSink* self = static_cast<StringSink*>(context);
        if (++self->writes == self->failAt || (self->failAt && self->writes > self->failAt))
            return false;
        self->bytes.append(static_cast<const char*>(data), count);
        return true;
    }
    faststart::Sink Sink() { return {this, Write}; }
};

faststart::Result Rewrite(const std::string& file, StringSink* sink, bool (*stop)() = nullptr) {
    MemorySource source(file);
    return faststart::MoveMoovFirst(source.Source(), sink->Sink(), stop);
}

// A file of the writer: frames of varied sizes over several chunks, with or without the
// gapless boxes; `frames` may be 0.
std::string WriterFile(uint32_t frames, bool gapless) {
    mp4wtest::MemorySink sink;
    mp4w::Mp4Writer* writer = mp4w::Create(&sink, 3600);
    if (!writer) return "";
    uint32_t track = mp4w::AddAudioTrack(writer, 44100, 1024, 0x40);
    const uint8_t config[2] = {0x12, 0x10};
    mp4w::SetEsConfiguration(writer, track, config, 2);
    std::string frame(600, '\0');
    for (uint32_t i = 0; i < frames; ++i) {
        for (size_t b = 0; b < frame.size(); ++b) frame[b] = char(i * 31 + b);
        mp4w::WriteSample(writer, track, reinterpret_cast<const uint8_t*>(frame.data()),
                          200 + i % 11 * 37);
    }
    if (gapless) mp4w::SetGapless(writer, 2048, uint64_t(frames) * 1024 - 2048 - 300);
    if (!mp4w::Close(writer)) return "";
    return sink.bytes;
}

// The same file with its chunk offsets in co64, as the writer keeps them past 4 GiB.
std::string WithCo64(const std::string& file) {
    const char* const kPath[] = {"moov", "trak", "mdia", "minf", "stbl"};
    std::string path, out = file;
    Box stco;
    if (!FindBox(file, 0, file.size(), "moov/trak/mdia/minf/stbl/stco", &stco)) return "";
    const uint32_t count = ReadU32(file, stco.Payload() + 4);
    for (const char* type : kPath) {
        path += (path.empty() ? "" : "/") + std::string(type);
        Box box;
        if (!FindBox(file, 0, file.size(), path, &box)) return "";
        out.replace(size_t(box.offset), 4, Be32(uint32_t(box.size + 4 * count)));
    }
    std::string co64 = Be32(16 + 8 * count) + "co64" + Be32(0) + Be32(count);
    for (uint32_t i = 0; i < count; ++i) co64 += Be64(ReadU32(file, stco.Payload() + 8 + 4 * i));
    return out.replace(size_t(stco.offset), size_t(stco.size), co64);
}

std::vector<uint64_t> Offsets(const std::string& file, const std::string& path, uint64_t end) {
    Box box;
    std::vector<uint64_t> offsets;
    if (!FindBox(file, 0, end, path, &box)) return offsets;
    const bool wide = box.type == "co64";
    const uint32_t count = ReadU32(file, box.Payload() + 4);
    for (uint32_t i = 0; i < count; ++i)
        offsets.push_back(wide ? ReadU64(file, box.Payload() + 8 + 8 * i)
                               : ReadU32(file, box.Payload() + 8 + 4 * i));
    return offsets;
}

// The bytes of the box at `path`, "" when it is not there.
std::string BoxBytes(const std::string& file, uint64_t end, const std::string& path) {
    Box box;
    return FindBox(file, 0, end, path, &box) ? file.substr(size_t(box.offset), size_t(box.size))
                                             : "";
}

class Faststart : public TestFolder {
protected:
    // The file as m4a-encode leaves it before the rewrite: tagged by TagLib, with a cover.
    std::string Tagged(const std::string& file, const std::string& name) {
        std::string path = Path(name);
        EXPECT_TRUE(WriteWholeFile(path, file));
        tags::TagSet t;
        t.title = "Title";
        t.artist = "Artist";
        t.track = 3;
        t.trackTotal = 9;
        t.freeform = {{"MOOD", "calm"}};
        tags::Picture cover;
        const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j');
        cover.data.assign(jpeg.begin(), jpeg.end());
        t.covers.push_back(cover);
        std::string error, tagged;
        EXPECT_TRUE(tags::WriteToMp4(Wide(path).c_str(), t, "m4a-encode test", &error)) << error;
        EXPECT_TRUE(ReadWholeFile(path, &tagged));
        return tagged;
    }
};

// ftyp, moov, the room, mdat: the offsets moved by exactly what now stands before the
// samples, moov otherwise byte for byte the same (tags, edit list, roll group, iTunSMPB,
// TagLib's padding), the samples the same bytes; a second rewrite changes nothing.
TEST_F(Faststart, WritersFilesComeOutMoovFirstWithOnlyTheOffsetsChanged) {
    const std::string gapless = WriterFile(300, true);
    ASSERT_FALSE(gapless.empty());
    const struct {
        const char* name;
        std::string file;
        uint32_t samples;
    } cases[] = {
        {"gapless, tagged", Tagged(gapless, "gapless.m4a"), 300},
        {"without gapless boxes, tagged", Tagged(WriterFile(120, false), "plain.m4a"), 120},
        {"untagged", gapless, 300},
        {"no samples", WriterFile(0, false), 0},
        {"offsets in co64", WithCo64(Tagged(gapless, "co64.m4a")), 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        const std::string& old = c.file;
        std::vector<Box> top;
        std::string error;
        ASSERT_TRUE(ReadBoxes(old, 0, old.size(), &top, &error)) << error;
        ASSERT_EQ(top.back().type, "moov");
        const Box oldMoov = top.back(), oldMdat = top[top.size() - 2];
        ASSERT_EQ(oldMdat.type, "mdat");

        StringSink sink;
        faststart::Result result = Rewrite(old, &sink);
        ASSERT_EQ(result.failure, faststart::Failure::kNone) << result.problem;
        const std::string& moved = sink.bytes;
        EXPECT_EQ(result.size, moved.size());
        std::vector<Box> now;
        ASSERT_TRUE(ReadBoxes(moved, 0, moved.size(), &now, &error)) << error;
        ASSERT_EQ(now.size(), 4u);
        EXPECT_EQ(now[0].type + " " + now[1].type + " " + now[2].type + " " + now[3].type,
                  "ftyp moov free mdat");
        EXPECT_EQ(moved.substr(0, size_t(now[0].size)), old.substr(0, size_t(top[0].size)));
        EXPECT_EQ(now[1].offset, result.moovOffset);
        EXPECT_EQ(now[2].size, faststart::kRoomBytes);
        EXPECT_EQ(now[3].offset, result.mdatOffset);
        EXPECT_EQ(moved.substr(size_t(now[3].Payload())),
                  old.substr(size_t(oldMdat.Payload()), size_t(oldMdat.size - 8)))
            << "the samples' bytes";

        const std::string path = "moov/trak/mdia/minf/stbl/";
        const bool wide = c.name == std::string("offsets in co64");
        EXPECT_FALSE(result.widened);
        std::vector<uint64_t> before = Offsets(old, path + (wide ? "co64" : "stco"), old.size()),
                              after = Offsets(moved, path + (wide ? "co64" : "stco"), moved.size());
        ASSERT_EQ(after.size(), before.size());
        ASSERT_EQ(before.empty(), c.samples == 0);
        for (size_t i = 0; i < before.size(); ++i)
            ASSERT_EQ(after[i], before[i] - oldMdat.Payload() + now[3].Payload()) << "chunk " << i;
        // Put the old offsets back: then moov is the old one.
        std::string restored = moved.substr(size_t(now[1].offset), size_t(now[1].size));
        Box table;
        ASSERT_TRUE(FindBox(restored, 0, restored.size(), path + (wide ? "co64" : "stco"), &table));
        Box oldTable;
        ASSERT_TRUE(FindBox(old, oldMoov.offset, oldMoov.End(), path + (wide ? "co64" : "stco"),
                            &oldTable));
        restored.replace(size_t(table.offset), size_t(table.size),
                         old.substr(size_t(oldTable.offset), size_t(oldTable.size)));
        EXPECT_TRUE(restored == old.substr(size_t(oldMoov.offset), size_t(oldMoov.size)))
            << "moov changed beyond its offsets";

        MemorySource source(moved);
        mp4_check::Result checked = mp4_check::Check(source.Source());
        EXPECT_EQ(checked.problem, nullptr) << checked.problem;
        EXPECT_EQ(checked.samples, c.samples);
        ASSERT_TRUE(WriteWholeFile(Path("moved.m4a"), moved));
        EXPECT_EQ(Joined(Check(ReadMp4File(Path("moved.m4a")))), "");

        StringSink again;
        ASSERT_EQ(Rewrite(moved, &again).failure, faststart::Failure::kNone);
        EXPECT_TRUE(again.bytes == moved) << "a file already moov first stays as it is";
    }
}

// Files it does not move: each one a kLayout failure with its reason, nothing claimed done.
TEST_F(Faststart, RefusesWhatItCannotMove) {
    const std::string good = WriterFile(100, true);
    ASSERT_FALSE(good.empty());
    std::vector<Box> top;
    std::string error;
    ASSERT_TRUE(ReadBoxes(good, 0, good.size(), &top, &error)) << error;
    ASSERT_EQ(top.size(), 4u);  // ftyp, free, mdat, moov
    const Box mdat = top[2], moov = top[3];
    Box stco;
    ASSERT_TRUE(FindBox(good, 0, good.size(), "moov/trak/mdia/minf/stbl/stco", &stco));
    std::string intoFtyp = good;
    intoFtyp.replace(size_t(stco.Payload() + 8), 4, Be32(8));
    std::string pastMdat = good;
    pastMdat.replace(size_t(stco.Payload() + 8), 4, Be32(uint32_t(mdat.End() + 1)));
    // An empty saio at the end of stbl, the sizes around it grown.
    const std::string plain = WriterFile(100, false);
    std::string withSaio = plain;
    const std::string saio = Be32(16) + "saio" + Be32(0) + Be32(0);
    Box stbl;
    ASSERT_TRUE(FindBox(plain, 0, plain.size(), "moov/trak/mdia/minf/stbl", &stbl));
    for (const char* p : {"moov", "moov/trak", "moov/trak/mdia", "moov/trak/mdia/minf",
                          "moov/trak/mdia/minf/stbl"}) {
        Box box;
        ASSERT_TRUE(FindBox(plain, 0, plain.size(), p, &box));
        withSaio.replace(size_t(box.offset), 4, Be32(uint32_t(box.size + saio.size())));
    }
    withSaio.insert(size_t(stbl.End()), saio);
    const struct {
        const char* name;
        std::string file;
        const char* problem;
    } cases[] = {
        {"an unknown top-level box", good + Be32(12) + "uuid" + "abcd",
         "it holds a top-level 'uuid' box, which is not moved"},
        {"two mdat boxes", good + Be32(9) + "mdat" + "x", "it holds more than one mdat box"},
        {"no moov", good.substr(0, size_t(moov.offset)), "it has no moov box"},
        {"no mdat", good.substr(0, size_t(mdat.offset)) + good.substr(size_t(moov.offset)),
         "it has no mdat box"},
        {"cut short", good.substr(0, good.size() - 1), "it is cut short (a box runs past its end)"},
        {"no ftyp first", good.substr(size_t(top[1].offset)), "it does not start with an ftyp box"},
        {"a chunk in ftyp", intoFtyp, "a chunk offset of its moov box points outside mdat"},
        {"a chunk past mdat", pastMdat, "a chunk offset of its moov box points outside mdat"},
        {"sample auxiliary offsets", withSaio,
         "its moov box holds sample auxiliary offsets (saio), which are not moved"},
        {"empty", "", "it is empty"},
    };
    for (const auto& c : cases) {
        StringSink sink;
        faststart::Result result = Rewrite(c.file, &sink);
        EXPECT_EQ(result.failure, faststart::Failure::kLayout) << c.name;
        EXPECT_STREQ(result.problem, c.problem) << c.name;
        EXPECT_EQ(sink.bytes, "") << c.name << ": nothing written before the plan stands";
    }
}

bool StopNow() { return true; }

// A sink that stops taking bytes at any of its writes, and a stop between blocks, are
// failures of their own kind.
TEST_F(Faststart, AFailedWriteOrAStopIsNoSuccess) {
    const std::string good = WriterFile(100, true);
    ASSERT_FALSE(good.empty());
    for (int failAt = 1; failAt <= 4; ++failAt) {  // ftyp, moov, room and header, samples
        StringSink sink;
        sink.failAt = failAt;
        EXPECT_EQ(Rewrite(good, &sink).failure, faststart::Failure::kWrite) << failAt;
        EXPECT_EQ(sink.writes, failAt) << "nothing written after the failure";
    }
    StringSink sink;
    EXPECT_EQ(Rewrite(good, &sink, StopNow).failure, faststart::Failure::kStopped);
}

// ---- Past 4 GiB --------------------------------------------------------------------------

// Each 8 bytes of the samples hold their own index, scrambled: a block copied from the wrong
// place, or twice, shows.
uint64_t Word(uint64_t index) { return (index + 1) * 0x9E3779B97F4A7C15ull; }
uint8_t PatternByte(uint64_t at) { return uint8_t(Word(at / 8) >> (8 * (at % 8))); }

// A file the writer laid out through its counting sink: its head and moov kept, the samples
// between them generated on reading.
struct GeneratedFile {
    std::string head;  // up to the samples
    std::string moov;
    uint64_t dataEnd = 0;

    byte_source::Source Source() { return {this, ReadAt, dataEnd + moov.size()}; }
    static bool ReadAt(void* context, uint64_t offset, void* buffer, uint32_t count) {
        const GeneratedFile* f = static_cast<const GeneratedFile*>(context);
        uint8_t* to = static_cast<uint8_t*>(buffer);
        const uint64_t dataStart = f->head.size();
        if (offset + count > f->dataEnd + f->moov.size()) return false;
        for (uint32_t i = 0; i < count;) {
            uint64_t at = offset + i;
            if (at < dataStart) {
                to[i++] = uint8_t(f->head[size_t(at)]);
            } else if (at >= f->dataEnd) {
                to[i++] = uint8_t(f->moov[size_t(at - f->dataEnd)]);
            } else if ((at - dataStart) % 8 == 0 && count - i >= 8 && f->dataEnd - at >= 8) {
                uint64_t word = Word((at - dataStart) / 8);
                memcpy(to + i, &word, 8);
                i += 8;
            } else {
                to[i++] = PatternByte(at - dataStart);
            }
        }
        return true;
    }
};

// Keeps the new file up to its samples and checks every sample byte against the pattern.
struct CheckingSink {
    std::string head;
    uint64_t dataFrom = UINT64_MAX;  // found once mdat's header is in
    uint64_t size = 0;
    uint64_t wrong = 0, firstWrong = UINT64_MAX;

    static bool Write(void* context, const void* data, uint32_t count) {
        CheckingSink* self = static_cast<CheckingSink*>(context);
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (self->dataFrom == UINT64_MAX) {
            self->head.append(reinterpret_cast<const char*>(bytes), count);
            self->size += count;
            self->FindSamples();
            return true;
        }
        self->Check(self->size - self->dataFrom, bytes, count);
        self->size += count;
        return true;
    }
    void FindSamples() {
        for (uint64_t at = 0; at + 8 <= head.size();) {
            uint64_t boxSize = ReadU32(head, at);
            uint32_t header = 8;
            if (boxSize == 1) {
                if (at + 16 > head.size()) return;
                boxSize = ReadU64(head, at + 8);
                header = 16;
            }
            if (head.compare(size_t(at + 4), 4, "mdat") == 0) {
                dataFrom = at + header;
                std::string extra = head.substr(size_t(dataFrom));
                head.resize(size_t(dataFrom));
                Check(0, reinterpret_cast<const uint8_t*>(extra.data()), uint32_t(extra.size()));
                return;
            }
            at += boxSize;
        }
    }
    void Check(uint64_t at, const uint8_t* bytes, uint32_t count) {
        for (uint32_t i = 0; i < count;) {
            bool same;
            if ((at + i) % 8 == 0 && count - i >= 8) {
                uint64_t word = Word((at + i) / 8);
                same = memcmp(bytes + i, &word, 8) == 0;
                if (same) {
                    i += 8;
                    continue;
                }
            }
            same = bytes[i] == PatternByte(at + i);
            if (!same && wrong++ == 0) firstWrong = at + i;
            ++i;
        }
    }
    faststart::Sink Sink() { return {this, Write}; }
};

// The last chunk starts just below 4 GiB: in 32 bits where it was, past them once moov and
// the room stand before it, so the rewrite turns stco into co64 (and keeps mdat's 64-bit
// header). The samples, 4 GiB of them, pass through memory once.
TEST_F(Faststart, AnOffsetMovedPastFourGibTurnsStcoIntoCo64) {
    constexpr uint32_t kSize = 65536, kPerChunk = 44, kChunks = 1490;
    constexpr uint64_t kDataStart = 44;  // ftyp, free and mdat's header, or its 64-bit header
    constexpr uint64_t kGap = 100000;    // below 4 GiB, for the last chunk's offset
    // The first sample's size puts the last chunk kGap below 4 GiB.
    constexpr uint64_t kLastChunk = (1ull << 32) - kGap;
    constexpr uint32_t kFirst = uint32_t(kLastChunk - kDataStart -
                                         uint64_t(kPerChunk * (kChunks - 1) - 1) * kSize);
    const uint32_t samples = kPerChunk * kChunks;

    mp4wtest::CountingSink counted;
    mp4w::Mp4Writer* w = mp4w::Create(&counted, 3600);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(mp4w::AddAudioTrack(w, 44100, 1024, 0x40), mp4w::kAudioTrackId);
    const uint8_t config[2] = {0x12, 0x10};
    ASSERT_TRUE(mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, config, 2));
    const std::string frame(kFirst, '\0');  // the writer's sink keeps none of it
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    ASSERT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, bytes, kFirst));
    for (uint32_t i = 1; i < samples; ++i)
        ASSERT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, bytes, kSize)) << i;
    ASSERT_TRUE(mp4w::SetGapless(w, 2048, uint64_t(samples) * 1024 - 2048 - 500));
    const uint64_t dataEnd = counted.size;
    counted.KeepFrom(dataEnd);
    ASSERT_TRUE(mp4w::Close(w));
    ASSERT_EQ(counted.error, "");

    GeneratedFile old;
    old.head = counted.head.substr(0, kDataStart);
    old.moov = counted.tail;
    old.dataEnd = dataEnd;
    ASSERT_EQ(ReadU32(old.head, 28), 1u) << "a 64-bit mdat header: the samples pass 4 GiB";
    const std::string path = "moov/trak/mdia/minf/stbl/";
    const std::vector<uint64_t> before = Offsets(old.moov, path + "stco", old.moov.size());
    ASSERT_EQ(before.size(), kChunks) << "the writer kept 32-bit offsets";
    ASSERT_EQ(before.back(), kLastChunk);

    CheckingSink sink;
    faststart::Result result = faststart::MoveMoovFirst(old.Source(), sink.Sink());
    ASSERT_EQ(result.failure, faststart::Failure::kNone) << result.problem;
    EXPECT_TRUE(result.widened);
    EXPECT_EQ(sink.size, result.size);
    ASSERT_EQ(sink.dataFrom, result.mdatOffset + 16) << "a 64-bit mdat header";
    EXPECT_EQ(sink.size - sink.dataFrom, dataEnd - kDataStart) << "every sample byte";
    EXPECT_EQ(sink.wrong, 0u) << "first wrong byte at sample offset " << sink.firstWrong;

    const std::string& now = sink.head;
    std::vector<Box> top;
    std::string error;
    ASSERT_TRUE(ReadBoxes(now, 0, result.mdatOffset, &top, &error)) << error;
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].type + " " + top[1].type + " " + top[2].type, "ftyp moov free");
    EXPECT_EQ(now.substr(0, 28), old.head.substr(0, 28));
    EXPECT_EQ(ReadU32(now, result.mdatOffset), 1u);
    EXPECT_EQ(now.substr(size_t(result.mdatOffset + 4), 4), "mdat");
    EXPECT_EQ(ReadU64(now, result.mdatOffset + 8), 16 + dataEnd - kDataStart);
    EXPECT_TRUE(Offsets(now, path + "stco", result.mdatOffset).empty());
    const std::vector<uint64_t> after = Offsets(now, path + "co64", result.mdatOffset);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(after[i], before[i] - kDataStart + sink.dataFrom) << "chunk " << i;
    EXPECT_LE(before.back(), 0xFFFFFFFFull);
    EXPECT_GT(after.back(), 0xFFFFFFFFull);

    // The rest of moov as it was: headers, sample table, the gapless boxes.
    for (const char* p : {"moov/mvhd", "moov/iods", "moov/udta", "moov/trak/tkhd", "moov/trak/edts",
                          "moov/trak/mdia/mdhd", "moov/trak/mdia/hdlr", "moov/trak/mdia/minf/smhd",
                          "moov/trak/mdia/minf/stbl/stsd", "moov/trak/mdia/minf/stbl/stts",
                          "moov/trak/mdia/minf/stbl/stsz", "moov/trak/mdia/minf/stbl/stsc",
                          "moov/trak/mdia/minf/stbl/sgpd", "moov/trak/mdia/minf/stbl/sbgp"}) {
        std::string was = BoxBytes(old.moov, old.moov.size(), p);
        EXPECT_FALSE(was.empty()) << p;
        EXPECT_TRUE(BoxBytes(now, result.mdatOffset, p) == was) << p;
    }
    // The whole-file check over the new head: box headers and moov are all it reads.
    struct Head {
        const std::string* bytes;
        static bool ReadAt(void* context, uint64_t offset, void* buffer, uint32_t count) {
            const std::string& b = *static_cast<const Head*>(context)->bytes;
            if (offset + count > b.size()) return false;
            memcpy(buffer, b.data() + offset, count);
            return true;
        }
    } head = {&now};
    mp4_check::Result checked = mp4_check::Check({&head, Head::ReadAt, result.size});
    EXPECT_EQ(checked.problem, nullptr) << checked.problem;
    EXPECT_EQ(checked.samples, samples);
}

}  // namespace
}  // namespace m4atest
