// The whole-MP4 check on small files built box by box in memory: what it accepts, and each way
// a file can fall short of the frames that went into it.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "m4a_encode/mp4_check.h"
#include "mp4writer/mp4_writer.h"
#include "tests/support/memory_source.h"
#include "tests/support/test_support.h"
#include "tests/support/writer_sinks.h"

namespace m4atest {
namespace {

std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }

// A box: size, type, body; `size` overrides the size field.
std::string Box(const std::string& type, const std::string& body, int64_t size = -1) {
    return Be32(size < 0 ? uint32_t(8 + body.size()) : uint32_t(size)) + type + body;
}
// A full box: version 0, flags 0.
std::string FullBox(const std::string& type, const std::string& body) {
    return Box(type, std::string(4, '\0') + body);
}

// The parts of a one-track file, each right unless a case changes it.
struct Layout {
    std::vector<uint32_t> frames = {10, 7, 12, 9, 8};  // the frames in mdat, in order
    std::vector<uint32_t> chunks = {3, 2};             // samples per chunk
    int64_t listedSizes = -1;   // samples stsz lists (-1: every frame)
    int64_t timedSamples = -1;  // samples stts covers (-1: what stsz lists)
    int64_t chunkShift = 0;     // added to every chunk offset after the first
    int64_t allShift = 0;       // added to every chunk offset of the last track
    int tracks = 1;             // each with the same table
    bool wide = false;          // co64 rather than stco
    int64_t moovSizeExtra = 0;  // added to moov's size field
    bool moovFirst = false;
};

// ftyp, mdat and moov (or moov before mdat), with offsets pointing at the frames.
std::string Build(const Layout& l) {
    std::string ftyp = Box("ftyp", "M4A " + Be32(0) + "isomM4A ");
    size_t listed = l.listedSizes < 0 ? l.frames.size() : size_t(l.listedSizes);
    uint64_t timed = l.timedSamples < 0 ? listed : uint64_t(l.timedSamples);

    std::string media;
    for (size_t i = 0; i < l.frames.size(); ++i) media += std::string(l.frames[i], char('a' + i));

    auto trakWith = [&](uint64_t mdatBody, int64_t shift) {
        std::string sizes;
        for (size_t i = 0; i < listed; ++i) sizes += Be32(l.frames[i]);
        std::string stsz = FullBox("stsz", Be32(0) + Be32(uint32_t(listed)) + sizes);
        std::string stts = FullBox("stts", Be32(1) + Be32(uint32_t(timed)) + Be32(1024));
        // One stsc entry per run of equal chunks.
        std::string entries;
        uint32_t runs = 0;
        for (size_t c = 0; c < l.chunks.size(); ++c) {
            if (c > 0 && l.chunks[c] == l.chunks[c - 1]) continue;
            entries += Be32(uint32_t(c + 1)) + Be32(l.chunks[c]) + Be32(1);
            ++runs;
        }
        std::string stsc = FullBox("stsc", Be32(runs) + entries);
        std::string offsets;
        uint64_t at = mdatBody;
        size_t sample = 0;
        for (size_t c = 0; c < l.chunks.size(); ++c) {
            uint64_t offset = at + (c > 0 ? l.chunkShift : 0) + shift;
            offsets += l.wide ? Be64(offset) : Be32(uint32_t(offset));
            for (uint32_t s = 0; s < l.chunks[c] && sample < l.frames.size(); ++s)
                at += l.frames[sample++];
        }
        std::string stco = FullBox(l.wide ? "co64" : "stco",
                                   Be32(uint32_t(l.chunks.size())) + offsets);
        std::string stbl = Box("stbl", stsz + stts + stsc + stco);
        return Box("trak", Box("mdia", Box("minf", stbl)));
    };
    auto moovWith = [&](uint64_t mdatBody) {
        std::string body;
        for (int t = 0; t < l.tracks; ++t)
            body += trakWith(mdatBody, t + 1 == l.tracks ? l.allShift : 0);
        return Box("moov", body, int64_t(8 + body.size()) + l.moovSizeExtra);
    };
    std::string mdat = Box("mdat", media);
    if (!l.moovFirst) return ftyp + mdat + moovWith(ftyp.size() + 8);
    // moov's own size does not depend on where the frames are.
    size_t moovSize = moovWith(0).size();
    return ftyp + moovWith(ftyp.size() + moovSize + 8) + mdat;
}

mp4_check::Result Check(const std::string& bytes) {
    MemorySource memory(bytes);
    return mp4_check::Check(memory.Source());
}

std::string Problem(const mp4_check::Result& result) {
    return result.problem ? result.problem : "(none)";
}

TEST(Mp4Check, AcceptsWholeFilesAndCountsTheirSamples) {
    Layout plain;
    Layout wide;
    wide.wide = true;
    Layout moovFirst;
    moovFirst.moovFirst = true;
    Layout oneChunkEach;
    oneChunkEach.chunks = {1, 1, 1, 1, 1};
    Layout twoTracks;
    twoTracks.tracks = 2;
    const struct {
        const char* name;
        Layout layout;
    } cases[] = {
        {"mdat then moov", plain},
        {"64-bit chunk offsets", wide},
        {"moov before mdat", moovFirst},
        {"a chunk per sample", oneChunkEach},
        {"two tracks", twoTracks},
    };
    for (const auto& c : cases) {
        mp4_check::Result result = Check(Build(c.layout));
        EXPECT_EQ(result.problem, nullptr) << c.name << ": " << Problem(result);
        EXPECT_EQ(result.samples, 5u) << c.name;
    }
}

// The project's own writer, as the MP4 module uses it: several chunks and the gapless boxes.
TEST(Mp4Check, AcceptsWhatTheWriterWrites) {
    mp4wtest::MemorySink sink;
    mp4w::Mp4Writer* writer = mp4w::Create(&sink, 0);
    ASSERT_NE(writer, nullptr);
    uint32_t track = mp4w::AddAudioTrack(writer, 44100, 1024, 0x40);
    ASSERT_NE(track, 0u);
    const uint8_t config[2] = {0x12, 0x10};
    ASSERT_TRUE(mp4w::SetEsConfiguration(writer, track, config, 2));
    std::string frame(300, 'x');
    for (uint32_t i = 0; i < 120; ++i)
        ASSERT_TRUE(mp4w::WriteSample(writer, track, reinterpret_cast<const uint8_t*>(frame.data()),
                                      100 + i % 7 * 30));
    ASSERT_TRUE(mp4w::SetGapless(writer, 1600, 118 * 1024));
    ASSERT_TRUE(mp4w::Close(writer));
    mp4_check::Result result = Check(sink.bytes);
    EXPECT_EQ(result.problem, nullptr) << Problem(result);
    EXPECT_EQ(result.samples, 120u);
}

// What was encoded, as the writer states it: the average bitrate it measured at close, and
// the profile by the AudioSpecificConfig, explicit or behind LC by sync extensions. A track
// without an esds is whole and says neither.
TEST(Mp4Check, ReadsTheProfileAndTheAverageBitrate) {
    const struct {
        const char* name;
        std::vector<uint8_t> config;
        const char* profile;
    } cases[] = {
        {"LC", {0x12, 0x10}, "AAC LC"},
        {"LC stating no SBR", {0x12, 0x10, 0x56, 0xE5, 0x00}, "AAC LC"},
        {"LC with SBR by sync extension", {0x13, 0x10, 0x56, 0xE5, 0x98}, "HE-AAC"},
        {"LC with SBR and PS by sync extensions", {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80},
         "HE-AAC v2"},
        {"explicit SBR", {0x2B, 0x11, 0x88, 0x00}, "HE-AAC"},
        {"explicit SBR and PS", {0xEB, 0x09, 0x88, 0x00}, "HE-AAC v2"},
        {"cut inside the first byte", {0x12}, nullptr},
        {"another object type (Main)", {0x0A, 0x10}, nullptr},
    };
    for (const auto& c : cases) {
        mp4wtest::MemorySink sink;
        mp4w::Mp4Writer* writer = mp4w::Create(&sink, 0);
        ASSERT_NE(writer, nullptr);
        uint32_t track = mp4w::AddAudioTrack(writer, 44100, 1024, 0x40);
        ASSERT_TRUE(mp4w::SetEsConfiguration(writer, track, c.config.data(),
                                             uint32_t(c.config.size())));
        std::string frame(400, 'x');
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < 100; ++i) {
            uint32_t size = 200 + i % 5 * 50;
            bytes += size;
            ASSERT_TRUE(mp4w::WriteSample(
                writer, track, reinterpret_cast<const uint8_t*>(frame.data()), size));
        }
        ASSERT_TRUE(mp4w::Close(writer));
        mp4_check::Result result = Check(sink.bytes);
        EXPECT_EQ(result.problem, nullptr) << c.name << ": " << Problem(result);
        EXPECT_STREQ(result.profile, c.profile) << c.name;
        // Rounded up, as the writer measures it.
        EXPECT_EQ(result.averageBitrate, (bytes * 8 * 44100 + 100 * 1024 - 1) / (100 * 1024))
            << c.name;
    }
    mp4_check::Result bare = Check(Build(Layout()));
    EXPECT_EQ(bare.problem, nullptr) << Problem(bare);
    EXPECT_EQ(bare.profile, nullptr);
    EXPECT_EQ(bare.averageBitrate, 0u);
}

// Files that are one frame short of what was encoded: either the tables agree on fewer
// samples (the caller compares the count) or they disagree among themselves.
TEST(Mp4Check, AFrameMissingShowsInTheCountOrIsRefused) {
    Layout agreedShort;  // the last frame never reached the file
    agreedShort.frames = {10, 7, 12, 9};
    agreedShort.chunks = {3, 1};
    mp4_check::Result result = Check(Build(agreedShort));
    EXPECT_EQ(result.problem, nullptr) << Problem(result);
    EXPECT_EQ(result.samples, 4u) << "the count a caller compares with the frames encoded";

    Layout chunksShort;  // stsz lists five, the chunks hold four
    chunksShort.chunks = {3, 1};
    Layout durationsShort;  // stts covers four of five
    durationsShort.timedSamples = 4;
    Layout sizesShort;  // stsz lists four, the chunks claim five
    sizesShort.listedSizes = 4;
    const struct {
        const char* name;
        Layout layout;
        const char* problem;
    } cases[] = {
        {"chunks hold one sample fewer", chunksShort, "the chunks do not hold every sample"},
        {"durations cover one sample fewer", durationsShort,
         "the sample durations do not cover the samples"},
        {"sizes list one sample fewer", sizesShort, "the chunks claim more samples than exist"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Problem(Check(Build(c.layout))), c.problem) << c.name;
}

TEST(Mp4Check, RefusesSampleBytesOutsideMdat) {
    Layout lastChunkOneOver;  // the second chunk starts inside mdat, its last byte lies past it
    lastChunkOneOver.chunkShift = 1;
    // stsz says 9 bytes for the last frame, mdat holds 8.
    std::string larger = Build(Layout());
    // The last stsz entry is the 4 bytes before "stts"'s box header.
    size_t stts = larger.find("stts");
    ASSERT_NE(stts, std::string::npos);
    ASSERT_EQ(larger.substr(stts - 8, 4), Be32(8));
    larger.replace(stts - 8, 4, Be32(9));
    Layout beforeMdat;  // a chunk offset pointing back into ftyp
    beforeMdat.chunkShift = -40;
    Layout wideOver;
    wideOver.wide = true;
    wideOver.chunkShift = 1;
    // moov moved before mdat without its offsets: they point into moov.
    Layout notMoved;
    notMoved.moovFirst = true;
    notMoved.allShift = -int64_t(Build(notMoved).find("mdat") - 4 - 28);
    Layout movedOneTooFar;
    movedOneTooFar.moovFirst = true;
    movedOneTooFar.allShift = 1;
    Layout secondTrackOver;  // the first track is fine
    secondTrackOver.tracks = 2;
    secondTrackOver.allShift = 1;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"last chunk one byte past mdat", Build(lastChunkOneOver)},
        {"last frame one byte larger than mdat holds", larger},
        {"a chunk before mdat", Build(beforeMdat)},
        {"64-bit offset one byte past mdat", Build(wideOver)},
        {"moov first, offsets not moved", Build(notMoved)},
        {"moov first, offsets moved one byte too far", Build(movedOneTooFar)},
        {"the second track's last chunk past mdat", Build(secondTrackOver)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Problem(Check(c.bytes)), "samples lie outside the media data") << c.name;
}

// Offsets inside mdat that do not follow one another (some moved further than others),
// wherever moov stands.
TEST(Mp4Check, RefusesChunksThatOverlap) {
    Layout plain;
    plain.chunkShift = -1;
    Layout moovFirst = plain;
    moovFirst.moovFirst = true;
    Layout wide = plain;
    wide.wide = true;
    for (const Layout& layout : {plain, moovFirst, wide})
        EXPECT_EQ(Problem(Check(Build(layout))), "chunks overlap or are out of order");
}

TEST(Mp4Check, RefusesAMoovThatDoesNotFit) {
    Layout pastTheEnd;  // moov last, its size one byte more than the file holds
    pastTheEnd.moovSizeExtra = 1;
    Layout overMdat;  // moov first, its size running into mdat's header
    overMdat.moovFirst = true;
    overMdat.moovSizeExtra = 4;
    std::string good = Build(Layout());
    std::string trakOver = good;  // trak claims one byte more than moov holds
    size_t trak = trakOver.find("trak");
    ASSERT_NE(trak, std::string::npos);
    uint32_t trakSize = uint32_t(uint8_t(good[trak - 1])) | uint32_t(uint8_t(good[trak - 2])) << 8;
    trakOver.replace(trak - 4, 4, Be32(trakSize + 1));
    std::string cut = good.substr(0, good.size() - 1);
    const struct {
        const char* name;
        std::string bytes;
        const char* problem;
    } cases[] = {
        {"moov past the end of the file", Build(pastTheEnd),
         "it is cut short (a box runs past the end of the file)"},
        {"file cut inside moov", cut, "it is cut short (a box runs past the end of the file)"},
        // The walk then lands inside mdat's header and reads sample bytes as a size.
        {"moov over the next box", Build(overMdat),
         "it is cut short (a box runs past the end of the file)"},
        {"trak past the end of moov", trakOver, "no track with a sample table"},
    };
    for (const auto& c : cases) EXPECT_EQ(Problem(Check(c.bytes)), c.problem) << c.name;
}

}  // namespace
}  // namespace m4atest
