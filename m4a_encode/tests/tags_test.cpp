// Tags: read from WAV and FLAC files put together byte by byte, and written into a gapless
// file of the project's own writer, read back by mutagen with the audio and gapless boxes
// compared before and after.
#include <stdint.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "m4a_encode/input.h"
#include "m4a_encode/tags.h"
#include "m4a_encode/tests/tag_files.h"
#include "mp4writer/mp4_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/mp4_box_reader.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"
#include "tests/support/writer_sinks.h"

namespace m4atest {
namespace {

// Small images: the signatures a reader goes by, then bytes that tell them apart.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "front cover";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "back cover";
// A genuine GIF signature, so leaving it out shows that the kind is refused and not merely
// unreadable bytes.
const std::string kGif = "GIF89a a picture of no usable kind";

// Sets only the kind and the bytes; the other members keep their defaults.
tags::Picture Pic(tags::Picture::Kind kind, const std::string& bytes) {
    tags::Picture p;
    p.kind = kind;
    p.data.assign(bytes.begin(), bytes.end());
    return p;
}
std::string Bytes(const tags::Picture& p) { return std::string(p.data.begin(), p.data.end()); }

// Each test hands Read the bytes of a whole file and checks the TagSet that comes back, so the
// container has to be recognised from its content.
class Tags : public TestFolder {
protected:
    // Reads the tags of a file with these bytes as the inputs' table does, stored under a name
    // with letters beyond ASCII (the wide API) and an extension that says nothing of its kind.
    tags::TagSet Read(const std::string& bytes) {
        std::string plain = Path("input.bin");
        EXPECT_TRUE(WriteWholeFile(plain, bytes));
        std::wstring wide = Wide(plain) + L"-\u00E9t\u00E9 \u266B.dat";
        // The file is written under its plain name first and then renamed, because the helper that
        // writes it takes a narrow path.
        EXPECT_TRUE(MoveFileW(Wide(plain).c_str(), wide.c_str()));
        tags::TagSet t;
        std::string error;
        // EXPECT and not ASSERT: gtest's ASSERT returns without a value, which a function with a
        // result does not allow. After a failure the rename back still runs.
        EXPECT_TRUE(input::ReadTags(wide.c_str(), &t, &error)) << error;
        EXPECT_TRUE(MoveFileW(wide.c_str(), Wide(plain).c_str()));  // the clean-up is ANSI
        return t;
    }
};

TEST_F(Tags, WavInfoChunk) {
    tags::TagSet t = Read(WavWith(InfoList({
        {"INAM", "Caf\xC3\xA9 Song"},
        {"IART", "Lat\xEDn-1 Artist"},
        {"IPRD", "An Album"},
        {"IGNR", "Jazz"},
        {"ICRD", "1999-04-01"},
        {"ICMT", "said once"},
        {"ITRK", "3/12"},
        {"ISFT", "a recorder"},
    })));
    EXPECT_EQ(t.title, "Caf\xC3\xA9 Song");
    EXPECT_EQ(t.artist, "Lat\xC3\xADn-1 Artist") << "not UTF-8: the older writers' Latin-1";
    EXPECT_EQ(t.album, "An Album");
    EXPECT_EQ(t.genre, "Jazz");
    EXPECT_EQ(t.date, "1999-04-01");
    EXPECT_EQ(t.comment, "said once");
    // One text, "3/12", gives both the number and the total.
    EXPECT_EQ(t.track, 3u);
    EXPECT_EQ(t.trackTotal, 12u);
    // ISFT names the software that wrote the source, and it must not turn up as a free-form item
    // either.
    EXPECT_TRUE(t.freeform.empty());
    EXPECT_TRUE(t.covers.empty());
}

// ID3v2 wins where both chunks have an item; INFO fills the rest. The front cover comes
// first whatever the frames' order, a GIF is left out.
TEST_F(Tags, WavId3ChunkOverInfo) {
    // The comment described as iTunNORM comes before the real one, which has an empty description,
    // so taking the first COMM frame would fail the test. Lengths are explicit because the bodies
    // hold NULs: 1 encoding byte, 3 of language, 8 of description and the NUL make 13. The escapes
    // are octal since \x03e would swallow the "e" of "eng".
    std::string id3 = Id3(
        Text("TIT2", "ID3 Title") + Text("TPE2", "Band") + Text("TCOM", "Composer X") +
        Text("TRCK", "5/9") + Text("TPOS", "1/2") + Text("TDRC", "2001") +
        Frame("COMM", std::string("\3engiTunNORM\0", 13) + " 0000 0001") +
        Frame("COMM", std::string("\3eng\0", 5) + "the comment") +
        Frame("TXXX", std::string("\3MOOD\0", 6) + "calm") +
        Frame("TXXX", std::string("\3iTunSMPB\0", 10) + " 00000000 00000840") +
        Apic(4, "image/png", kPng) + Apic(8, "image/gif", kGif) + Apic(3, "image/jpeg", kJpeg));
    // INAM and ITRK compete with ID3 frames and lose. IART has no rival, as the ID3 tag holds no
    // TPE1.
    tags::TagSet t = Read(
        WavWith(InfoList({{"INAM", "Info Title"}, {"IART", "Info Artist"}, {"ITRK", "7"}}) +
                Chunk("id3 ", id3)));
    EXPECT_EQ(t.title, "ID3 Title");
    EXPECT_EQ(t.artist, "Info Artist");
    EXPECT_EQ(t.albumArtist, "Band");
    EXPECT_EQ(t.composer, "Composer X");
    EXPECT_EQ(t.date, "2001");
    EXPECT_EQ(t.comment, "the comment");
    EXPECT_EQ(t.track, 5u);
    // The 9 belongs to TRCK "5/9"; INFO's track 7 has no total and must not displace either
    // number.
    EXPECT_EQ(t.trackTotal, 9u);
    EXPECT_EQ(t.disc, 1u);
    EXPECT_EQ(t.discTotal, 2u);
    ASSERT_EQ(t.freeform.size(), 1u) << "a gapless item of the source is not carried";
    EXPECT_EQ(t.freeform[0].first, "MOOD");
    EXPECT_EQ(t.freeform[0].second, "calm");
    // Three pictures went in as back cover (type 4), GIF and front cover (type 3). Two come out,
    // the front one moved ahead of the back one.
    ASSERT_EQ(t.covers.size(), 2u);
    EXPECT_EQ(t.covers[0].kind, tags::Picture::Kind::Jpeg);
    EXPECT_EQ(Bytes(t.covers[0]), kJpeg);
    EXPECT_EQ(t.covers[1].kind, tags::Picture::Kind::Png);
    EXPECT_EQ(Bytes(t.covers[1]), kPng);
}

TEST_F(Tags, FlacComments) {
    // STREAMINFO has to be the first block, and only the last picture carries the end flag. The 16
    // zero bytes after it stand where the audio frames would begin, so a reader that overran the
    // blocks would meet them.
    std::string flac = "fLaC" + StreamInfo() +
                       Comments({"TITLE=Flac Title", "artist=Lower Case Key",
                                 "ARTIST=Second Artist", "ALBUM=Album", "ALBUMARTIST=Various",
                                 "GENRE=Ambient", "DATE=2010", "TRACKNUMBER=4", "TRACKTOTAL=10",
                                 "DISCNUMBER=2/3", "DESCRIPTION=described", "COMPOSER=Someone",
                                 "MOOD=happy", "ENCODER=flac 1.4",
                                 "REPLAYGAIN_TRACK_GAIN=-3.2 dB"}) +
                       FlacPicture(4, "image/png", kPng) + FlacPicture(8, "image/gif", kGif) +
                       FlacPicture(3, "image/jpeg", kJpeg, true) + std::string(16, '\0');
    tags::TagSet t = Read(flac);
    EXPECT_EQ(t.title, "Flac Title");
    // Field names match in any case, and repeated fields are joined with "; " in the order they
    // have in the file.
    EXPECT_EQ(t.artist, "Lower Case Key; Second Artist");
    EXPECT_EQ(t.album, "Album");
    EXPECT_EQ(t.albumArtist, "Various");
    EXPECT_EQ(t.genre, "Ambient");
    EXPECT_EQ(t.date, "2010");
    // DESCRIPTION is the source here, since the file has no COMMENT field.
    EXPECT_EQ(t.comment, "described");
    EXPECT_EQ(t.composer, "Someone");
    EXPECT_EQ(t.track, 4u);
    // The track's total comes from a field of its own, TRACKTOTAL, while the disc's comes from the
    // slash in "2/3". Both forms must work.
    EXPECT_EQ(t.trackTotal, 10u);
    EXPECT_EQ(t.disc, 2u);
    EXPECT_EQ(t.discTotal, 3u);
    // The encoder stays behind; ReplayGain comes under the name players read in MP4 files.
    const std::vector<std::pair<std::string, std::string>> freeform = {
        {"MOOD", "happy"}, {"replaygain_track_gain", "-3.2 dB"}};
    // The comparison is of the whole vector, so order counts and a leftover such as ENCODER or
    // TRACKTOTAL would fail it.
    EXPECT_EQ(t.freeform, freeform);
    ASSERT_EQ(t.covers.size(), 2u);
    // Picture type 3 is the front cover and sets the flag; type 4, the back cover, does not.
    EXPECT_TRUE(t.covers[0].front);
    EXPECT_FALSE(t.covers[1].front);
    EXPECT_EQ(Bytes(t.covers[0]), kJpeg);
    EXPECT_EQ(Bytes(t.covers[1]), kPng);
}

// Number and total each run from 1 to 65535, as MP4 keeps them in 16 bits. A missing total is
// given as 0, but a written "/0" is refused. The total is not held against the number, so "13/12"
// passes. Signs, blanks and a second slash fail, and "99999999999", too large for 32 bits, must
// fail and not wrap round to a number in range.
TEST(TagsNumbers, ParseNumberPair) {
    const struct {
        const char* text;
        bool ok;
        unsigned number, total;
    } cases[] = {
        {"7", true, 7, 0},
        {"3/12", true, 3, 12},
        {"03/09", true, 3, 9},
        {"65535/65535", true, 65535, 65535},
        {"13/12", true, 13, 12},
        {"", false, 0, 0},
        {"0", false, 0, 0},
        {"65536", false, 0, 0},
        {"3/0", false, 0, 0},
        {"3/", false, 0, 0},
        {"/3", false, 0, 0},
        {"-1", false, 0, 0},
        {"+1", false, 0, 0},
        {"1 ", false, 0, 0},
        {"A1", false, 0, 0},
        {"1/2/3", false, 0, 0},
        {"99999999999", false, 0, 0},
    };
    for (const auto& c : cases) {
        // No row expects 99, so a value left alone can be told from one that was written.
        unsigned number = 99, total = 99;
        EXPECT_EQ(tags::ParseNumberPair(c.text, &number, &total), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(number, c.number) << c.text;
            EXPECT_EQ(total, c.total) << c.text;
        } else {
            EXPECT_EQ(number, 99u) << "unchanged on failure: " << c.text;
        }
    }
}

// The kind comes from the file's first bytes and not from its extension: "named.png" holds JPEG
// bytes and loads as a JPEG. Two bytes of a JPEG signature are too few, and an empty file is
// refused like an unknown kind.
TEST_F(Tags, LoadCover) {
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
        tags::Picture::Kind kind;
    } cases[] = {
        {"a.jpg", kJpeg, true, tags::Picture::Kind::Jpeg},
        {"b.png", kPng, true, tags::Picture::Kind::Png},
        {"named.png", kJpeg, true, tags::Picture::Kind::Jpeg},  // the bytes decide
        {"c.gif", kGif, false, {}},
        {"short.jpg", "\xFF\xD8", false, {}},
        {"empty.png", "", false, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteWholeFile(Path(c.name), c.bytes));
        tags::Picture p;
        std::string error;
        std::wstring path = Wide(Path(c.name));
        EXPECT_EQ(tags::LoadCover(path.c_str(), &p, &error), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(p.kind, c.kind) << c.name;
            EXPECT_EQ(Bytes(p), c.bytes) << c.name;
        } else {
            // The message has to name the file, because a user may have given several.
            EXPECT_NE(error.find(c.name), std::string::npos) << c.name << ": " << error;
        }
    }
    tags::Picture p;
    std::string error;
    // A file that cannot be opened is reported in the same way as one with the wrong content, by
    // false and a message with its name.
    std::wstring missing = Wide(Path("none.jpg"));
    EXPECT_FALSE(tags::LoadCover(missing.c_str(), &p, &error));
    EXPECT_NE(error.find("none.jpg"), std::string::npos) << error;
}

// Items with no MP4 form are taken out by name; the rest stay in their order.
TEST(TagsOverlay, ItemsWithNoMp4FormAreDropped) {
    tags::TagSet t;
    // The value counts as well as the name: of the two BPM items "fast" goes and "120.6" stays.
    // The others fall for a colon in the name, a COMPILATION value of "yes", a name of 256
    // characters, the reserved gapless name in capitals, and a track number one above 65535.
    t.freeform = {{"MY:NAME", "v"},     {"MOOD", "calm"},       {"BPM", "fast"},
                  {"BPM", "120.6"},     {"COMPILATION", "yes"}, {std::string(256, 'N'), "v"},
                  {"MusicBrainz:Album Id", "x"}, {"ITUNSMPB", "0"}, {"TRACKNUMBER", "65536"}};
    std::vector<std::string> dropped;
    tags::DropUnwritable(&t, &dropped);
    const std::vector<std::pair<std::string, std::string>> kept = {{"MOOD", "calm"},
                                                                   {"BPM", "120.6"}};
    EXPECT_EQ(t.freeform, kept);
    // Names only, in the order the items had, so that a warning can list them as they came.
    EXPECT_EQ(dropped, (std::vector<std::string>{"MY:NAME", "BPM", "COMPILATION",
                                                 std::string(256, 'N'), "MusicBrainz:Album Id",
                                                 "ITUNSMPB", "TRACKNUMBER"}));
}

TEST(TagsOverlay, CommandLineOverInput) {
    tags::TagSet base;
    base.title = "input title";
    base.artist = "input artist";
    base.track = 3;
    base.trackTotal = 12;
    base.disc = 1;
    base.discTotal = 2;
    base.freeform = {{"MOOD", "calm"}, {"KEY", "C"}};
    base.covers = {Pic(tags::Picture::Kind::Jpeg, kJpeg), Pic(tags::Picture::Kind::Png, kPng)};
    tags::TagSet over;
    over.title = "given title";
    // A track without a total: the input's 12 must not survive beside the new 5, or the result
    // would read 5/12.
    over.track = 5;
    // "key" replaces the value of the input's "KEY", which keeps its own spelling and place. "NEW"
    // matches nothing and goes to the end.
    over.freeform = {{"key", "D"}, {"NEW", "x"}};  // names in any case
    over.covers = {Pic(tags::Picture::Kind::Png, kPng)};
    tags::Overlay(&base, over);
    EXPECT_EQ(base.title, "given title");
    EXPECT_EQ(base.artist, "input artist");
    EXPECT_EQ(base.track, 5u);
    EXPECT_EQ(base.trackTotal, 0u) << "number and total are one item";
    EXPECT_EQ(base.disc, 1u);
    EXPECT_EQ(base.discTotal, 2u);
    const std::vector<std::pair<std::string, std::string>> freeform = {{"MOOD", "calm"},
                                                                       {"KEY", "D"},
                                                                       {"NEW", "x"}};
    EXPECT_EQ(base.freeform, freeform);
    // The input's two covers keep their places and the new one follows as the third, even though
    // its bytes equal those of the second.
    ASSERT_EQ(base.covers.size(), 3u) << "the command line's covers are added";
    EXPECT_EQ(Bytes(base.covers[2]), kPng);

    EXPECT_TRUE(tags::TagSet().empty());
    tags::TagSet one;
    // A single number makes a set non-empty, even a total without its disc number.
    one.discTotal = 1;
    EXPECT_FALSE(one.empty());
}

// A gapless file as the MP4 module writes it: frames of varied sizes over several chunks.
std::string GaplessMp4() {
    mp4wtest::MemorySink sink;
    mp4w::Mp4Writer* writer = mp4w::Create(&sink, 0);
    // An empty string stands for failure, here and after Close; the tests assert that the result
    // is not empty before they use it.
    if (!writer) return "";
    uint32_t track = mp4w::AddAudioTrack(writer, 44100, 1024, 0x40);
    const uint8_t config[2] = {0x12, 0x10};
    mp4w::SetEsConfiguration(writer, track, config, 2);
    std::string frame(400, '\0');
    for (uint32_t i = 0; i < 200; ++i) {
        // Each frame starts at another byte value, 0, 31, 62 and so on. As 31 is odd, the first
        // bytes of all 200 frames differ, so samples that were swapped or shifted cannot compare
        // equal.
        for (size_t b = 0; b < frame.size(); ++b) frame[b] = char(i * 31 + b);
        // Sizes go from 100 to 100 + 12 x 23 = 376 bytes, within the 400-byte buffer, and repeat
        // every 13 frames.
        mp4w::WriteSample(writer, track, reinterpret_cast<const uint8_t*>(frame.data()),
                          100 + i % 13 * 23);
    }
    // Of the 200 x 1024 = 204800 samples, 2048 at the start and 300 at the end do not count, which
    // leaves 202452.
    mp4w::SetGapless(writer, 2048, 200 * 1024 - 2048 - 300);
    if (!mp4w::Close(writer)) return "";
    return sink.bytes;
}

// The samples in order, by the file's own tables.
std::vector<std::string> SampleBytes(const Mp4FileInfo& info, const std::string& file) {
    std::vector<std::string> samples;
    std::vector<uint32_t> perChunk = info.ChunkSampleCounts();
    uint32_t index = 0;
    // Stops at the shorter of the two tables, so a file whose tables disagree gives too few
    // samples and no read out of bounds.
    for (size_t c = 0; c < info.chunkOffsets.size() && c < perChunk.size(); ++c) {
        uint64_t at = info.chunkOffsets[c];
        // index runs on through the whole file, since sample sizes are numbered across chunks,
        // while the position starts afresh at each chunk's offset.
        for (uint32_t s = 0; s < perChunk[c] && index < info.sampleCount; ++s, ++index) {
            uint32_t size = info.SampleSize(index);
            // A sample that reaches past the end of the file becomes an empty string. It then
            // fails the comparison, where substr could throw or quietly return fewer bytes.
            samples.push_back(at + size <= file.size() ? file.substr(size_t(at), size) : "");
            at += size;
        }
    }
    return samples;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char shifted right would index before the start of digits.
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// What mutagen reads: one line per item, "key=value", sorted. Keys as the file's bytes (mutagen
// gives them as Latin-1), values in UTF-8.
const char kMutagenScript[] = R"(import sys, mutagen.mp4
f = mutagen.mp4.MP4(sys.argv[1])
lines = []
for key, values in f.tags.items():
    shown = []
    for v in values:
        if isinstance(v, mutagen.mp4.MP4Cover):
            png = v.imageformat == mutagen.mp4.MP4Cover.FORMAT_PNG
            shown.append(('png:' if png else 'jpeg:') + bytes(v).hex())
        elif isinstance(v, mutagen.mp4.MP4FreeForm):
            shown.append(bytes(v).decode('utf-8'))
        elif isinstance(v, tuple):
            shown.append('%d/%d' % v)
        else:
            shown.append(str(v))
    lines.append(key.encode('latin-1') + b'=' + ' | '.join(shown).encode('utf-8'))
sys.stdout.buffer.write(b'\n'.join(sorted(lines)) + b'\n')
)";

// The written files are read back by mutagen, a library independent of the one that writes them,
// so a mistake shared by writer and reader cannot hide.
class TagsMp4 : public TestFolder {
protected:
    std::string Mutagen(const std::string& m4a) {
        std::string script = Path("read_tags.py");
        EXPECT_TRUE(WriteWholeFile(script, kMutagenScript));
        // Python runs as a native program, so both paths go through ShellPath first.
        NativeResult r = Native("/usr/bin/python3 " + ShellPath(script) + " " + ShellPath(m4a));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
};

// std::string compares bytes as unsigned, and so does Python for its bytes objects. Keys that
// start with \251 therefore sort behind the ASCII ones on both sides.
std::string SortedLines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return Joined(lines);
}

TEST_F(TagsMp4, WritesEveryItemAndLeavesAudioAndGaplessAlone) {
    const std::string original = GaplessMp4();
    ASSERT_FALSE(original.empty());
    std::string m4a = Path("track.m4a");
    ASSERT_TRUE(WriteWholeFile(m4a, original));
    const Mp4FileInfo before = ReadMp4File(m4a);
    // The untagged file has to pass the box checks itself, otherwise a problem found after tagging
    // would say nothing about the tagging.
    ASSERT_EQ(Joined(Check(before)), "");
    ASSERT_EQ(before.edits.size(), 1u);
    ASSERT_EQ(before.rollDistances.size(), 1u);
    const Mp4FileInfo::Freeform* smpb = before.FindFreeform("iTunSMPB");
    ASSERT_NE(smpb, nullptr);
    // A copy of the text the project's own writer made, to be compared after each tagging.
    const std::string smpbText = smpb->text;
    const std::vector<std::string> samplesBefore = SampleBytes(before, original);
    ASSERT_EQ(samplesBefore.size(), 200u);

    tags::TagSet t;
    t.title = "Titl\xC3\xA9";
    t.artist = "Artist";
    t.album = "Album";
    t.albumArtist = "Album Artist";
    t.genre = "Jazz";
    t.date = "2024-01-02";
    t.comment = "A comment";
    t.composer = "Composer";
    t.track = 4;
    t.trackTotal = 12;
    t.disc = 2;
    t.discTotal = 3;
    // One name and one value go beyond ASCII, to show that both reach the file as UTF-8.
    t.freeform = {{"MOOD", "calm"}, {"S\u00E9ance", "\xE2\x99\xAB"}};
    t.covers = {Pic(tags::Picture::Kind::Jpeg, kJpeg), Pic(tags::Picture::Kind::Png, kPng)};
    const std::string encoder = "m4a-encode 1.2, plug-in 3.4, FDK-AAC 2.0.2";

    // Tagged under a wide name, as the host hands over its temporary file.
    std::wstring wide = Wide(m4a) + L".\u00E9\u266B";
    ASSERT_TRUE(MoveFileW(Wide(m4a).c_str(), wide.c_str()));
    std::string error;
    ASSERT_TRUE(tags::WriteToMp4(wide.c_str(), t, encoder, &error)) << error;
    ASSERT_TRUE(MoveFileW(wide.c_str(), Wide(m4a).c_str()));

    std::string tagged;
    ASSERT_TRUE(ReadWholeFile(m4a, &tagged));
    const Mp4FileInfo after = ReadMp4File(m4a);
    EXPECT_EQ(Joined(Check(after)), "");
    // The samples are looked up through the tagged file's own tables, so this covers the chunk
    // offsets as well as the audio bytes.
    EXPECT_TRUE(SampleBytes(after, tagged) == samplesBefore) << "the samples' bytes changed";
    // The audio must neither move nor change its size; new tags have to find their room elsewhere
    // in the file.
    EXPECT_EQ(after.mdat.offset, before.mdat.offset);
    EXPECT_EQ(after.mdat.size, before.mdat.size);
    ASSERT_EQ(after.edits.size(), 1u);
    EXPECT_EQ(after.elstVersion, before.elstVersion);
    EXPECT_EQ(after.edits[0].segmentDuration, before.edits[0].segmentDuration);
    // The edit's start and length are what players trim by, so a change here would bring the
    // padding back into playback.
    EXPECT_EQ(after.edits[0].mediaTime, before.edits[0].mediaTime);
    EXPECT_EQ(after.edits[0].rateInteger, before.edits[0].rateInteger);
    EXPECT_EQ(after.sgpdGroupingType, "roll");
    EXPECT_EQ(after.sgpdVersion, before.sgpdVersion);
    EXPECT_EQ(after.rollDistances, before.rollDistances);
    EXPECT_EQ(after.sbgpGroupingType, "roll");
    ASSERT_EQ(after.sbgpRuns.size(), before.sbgpRuns.size());
    EXPECT_EQ(after.sbgpRuns[0].sampleCount, before.sbgpRuns[0].sampleCount);
    EXPECT_EQ(after.sbgpRuns[0].descriptionIndex, before.sbgpRuns[0].descriptionIndex);
    ASSERT_NE(after.FindFreeform("iTunSMPB"), nullptr);
    EXPECT_EQ(after.FindFreeform("iTunSMPB")->text, smpbText);
    // The handler type by which readers know an iTunes-style item list.
    EXPECT_EQ(after.metaHandlerType, "mdir");

    // The lines may stand in any order, as SortedLines sorts them. The escape \251 is octal
    // because it ends after three digits, where \xA9 would take the "A" of "ART" as a further hex
    // digit. Both covers share one covr item, in the order given, and the encoder text is the
    // "too" item.
    std::vector<std::string> want = {
        "----:com.apple.iTunes:MOOD=calm",
        "----:com.apple.iTunes:S\u00E9ance=\xE2\x99\xAB",
        "----:com.apple.iTunes:iTunSMPB=" + smpbText,
        "aART=Album Artist",
        "covr=jpeg:" + Hex(kJpeg) + " | png:" + Hex(kPng),
        "disk=2/3",
        "trkn=4/12",
        "\251ART=Artist",
        "\251alb=Album",
        "\251cmt=A comment",
        "\251day=2024-01-02",
        "\251gen=Jazz",
        "\251nam=Titl\xC3\xA9",
        "\251too=" + encoder,
        "\251wrt=Composer",
    };
    EXPECT_EQ(Mutagen(m4a), SortedLines(want));

    // Tagged again (the host's re-runs, a tagger after us): an item replaced, the rest kept.
    tags::TagSet again;
    // Only title and track are set. The empty members must leave the file's items as they are and
    // not delete them: artist, covers and free-form items are all expected again.
    again.title = "Second";
    again.track = 5;
    ASSERT_TRUE(tags::WriteToMp4(Wide(m4a).c_str(), again, encoder, &error)) << error;
    std::string retagged;
    ASSERT_TRUE(ReadWholeFile(m4a, &retagged));
    const Mp4FileInfo third = ReadMp4File(m4a);
    EXPECT_EQ(Joined(Check(third)), "");
    EXPECT_TRUE(SampleBytes(third, retagged) == samplesBefore);
    ASSERT_NE(third.FindFreeform("iTunSMPB"), nullptr);
    EXPECT_EQ(third.FindFreeform("iTunSMPB")->text, smpbText);
    for (std::string& line : want) {
        if (line.find("\251nam=") == 0) line = "\251nam=Second";
        // Number and total are replaced together, so the earlier total of 12 becomes 0.
        if (line.find("trkn=") == 0) line = "trkn=5/0";
    }
    EXPECT_EQ(Mutagen(m4a), SortedLines(want));
}

TEST_F(TagsMp4, RefusalsLeaveTheFileAsItWas) {
    const std::string original = GaplessMp4();
    ASSERT_FALSE(original.empty());
    std::string m4a = Path("track.m4a");
    std::string notMp4 = Path("not.m4a");
    ASSERT_TRUE(WriteWholeFile(notMp4, "RIFF\x04\0\0\0WAVE"));
    tags::TagSet gapless, colon, plain;
    // Lower case on purpose: the gapless item is reserved however its name is written.
    gapless.freeform = {{"itunsmpb", " 00000000"}};
    colon.freeform = {{"a:b", "x"}};
    plain.title = "x";
    const struct {
        const char* name;
        std::string path;
        const tags::TagSet* tags;
        // What the message has to mention: the offending item's name for refused tags, the file's
        // name for a file that cannot be tagged.
        std::string errorHolds;
    } cases[] = {
        {"the gapless item", m4a, &gapless, "itunsmpb"},
        {"a name with a colon", m4a, &colon, "a:b"},
        {"not an MP4 file", notMp4, &plain, "not.m4a"},
        {"no file", Path("missing.m4a"), &plain, "missing.m4a"},
    };
    for (const auto& c : cases) {
        // Written afresh for each case, so that damage done by one cannot show up in the next.
        ASSERT_TRUE(WriteWholeFile(m4a, original));
        std::string error;
        EXPECT_FALSE(tags::WriteToMp4(Wide(c.path).c_str(), *c.tags, "enc", &error)) << c.name;
        EXPECT_NE(error.find(c.errorHolds), std::string::npos) << c.name << ": " << error;
        std::string now;
        ASSERT_TRUE(ReadWholeFile(m4a, &now));
        // A refusal must come before the first byte is written; a file half tagged and then given
        // up would differ here.
        EXPECT_TRUE(now == original) << c.name;
    }
}

// TagLib does not report a write that fails; the tagging must.
TEST_F(TagsMp4, AFullDiskIsAFailure) {
    const std::string original = GaplessMp4();
    ASSERT_FALSE(original.empty());
    // Room for the file and at most 8 KiB more. The frames alone take 47140 bytes, so the limit is
    // at least 46 + 8 = 54 KiB.
    ScopedTmpfs disk(Folder(), "size=" + std::to_string(original.size() / 1024 + 8) + "k");
    // Mounting may not be possible where the tests run, and without the size limit the write would
    // succeed.
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs: " << disk.Error();
    std::string m4a = disk.Path() + "\\track.m4a";
    ASSERT_TRUE(WriteWholeFile(m4a, original));
    tags::TagSet t;
    t.title = "Title";
    // A cover of more than 64 KiB cannot fit into the 8 KiB left, so the write runs out of space
    // after the file has been opened.
    t.covers = {Pic(tags::Picture::Kind::Jpeg, kJpeg + std::string(64 * 1024, 'j'))};
    std::string error;
    EXPECT_FALSE(tags::WriteToMp4(Wide(m4a).c_str(), t, "enc", &error));
    EXPECT_NE(error.find("track.m4a"), std::string::npos) << error;
}

// A batch tags its files on threads of their own, each reading an input and tagging an output
// at the same time as the others.
TEST_F(TagsMp4, ThreadsSideBySide) {
    const std::string original = GaplessMp4();
    ASSERT_FALSE(original.empty());
    constexpr int kThreads = 8;
    // One slot per thread, sized before the threads start: no two threads touch the same string,
    // so no lock is needed.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(WriteWholeFile(Path("in" + n + ".wav"),
                                   WavWith(InfoList({{"INAM", "Title " + n}, {"ITRK", n + "1"}}))));
        ASSERT_TRUE(WriteWholeFile(Path("out" + n + ".m4a"), original));
    }
    // Threads start only once all files exist. A failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the whole program.
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            // Five rounds make it likelier that the threads overlap. Each round tags the same
            // output again, and the first error ends that thread's work.
            for (int round = 0; round < 5 && errors[i].empty(); ++round) {
                tags::TagSet t;
                std::string error;
                // The output is tagged only if the input was read; either call leaves its reason
                // in error.
                if (!input::ReadTags(Wide(Path("in" + n + ".wav")).c_str(), &t, &error) ||
                    !tags::WriteToMp4(Wide(Path("out" + n + ".m4a")).c_str(), t, "enc " + n,
                                      &error))
                    errors[i] = error;
                else if (t.title != "Title " + n || t.track != unsigned(i * 10 + 1))
                    errors[i] = "read " + t.title + " / " + std::to_string(t.track);
            }
        });
    }
    // All threads are joined before their errors and files are looked at.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "") << "thread " << i;
        const Mp4FileInfo info = ReadMp4File(Path("out" + std::to_string(i) + ".m4a"));
        EXPECT_EQ(Joined(Check(info)), "") << "thread " << i;
        // The gapless item has to outlast all five taggings.
        EXPECT_NE(info.FindFreeform("iTunSMPB"), nullptr) << "thread " << i;
    }
}

}  // namespace
}  // namespace m4atest
