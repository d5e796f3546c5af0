// The writer on memory: small files compared byte for byte with the files in fixtures/, the
// offsets of files below and past 4 GiB through a sink that only counts, the header versions
// chosen from the values, the sticky error at every write a file makes, and each error kind.
#include <stdio.h>

#include <string>
#include <vector>

#include "mp4writer/mp4_writer.h"
#include "tests/support/writer_sinks.h"
#include "tests/support/mp4_boxes.h"
#include "tests/support/test_support.h"

namespace mp4wtest {
namespace {

using m4atest::Box;
using m4atest::FindBox;
using m4atest::ReadBoxes;
using m4atest::ReadU32;
using m4atest::ReadU64;
using m4atest::TestFolder;
using m4atest::WalkAll;

// 2024-01-01 00:00:00 UTC in seconds since 1904-01-01.
constexpr uint64_t kCreationTime = 3786912000ull;

// One file as the plug-in makes it: movie time scale 90000, one track of 1024-tick samples,
// audio profile 0x0F, then the samples and, when `valid` is set, the gapless numbers.
struct FileCase {
    const char* name;  // fixtures/<name>.hex
    uint32_t rate;
    std::vector<uint8_t> config;
    std::vector<uint32_t> sizes;  // sample i is `sizes[i]` bytes of 0xA0 + i
    uint32_t priming = 0;
    uint64_t valid = 0;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// What each call returned, whether the sink had failed by its end, and the writer's error
// kind after it (Close's own; kRefused once there is no writer).
struct Step {
    std::string call;
    bool ok;
    bool sinkFailed;
    mp4w::Error error;
};

template <typename SinkT>
std::vector<Step> Mux(SinkT* sink, const FileCase& c, bool (SinkT::*failed)() const = nullptr) {
    std::vector<Step> steps;
    mp4w::Mp4Writer* w = nullptr;
    auto note = [&](const std::string& call, bool ok) {
        steps.push_back({call, ok, failed && (sink->*failed)(), mp4w::LastError(w)});
    };
    w = mp4w::Create(sink, kCreationTime);
    note("Create", w != nullptr);
    note("SetTimeScale", mp4w::SetTimeScale(w, 90000));
    uint32_t track = mp4w::AddAudioTrack(w, c.rate, 1024, 0x40);
    note("AddAudioTrack", track == mp4w::kAudioTrackId);
    note("SetAudioProfileLevel", mp4w::SetAudioProfileLevel(w, 0x0F));
    note("SetEsConfiguration", mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, c.config.data(),
                                                        uint32_t(c.config.size())));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        std::string sample(c.sizes[i], char(0xA0 + i));
        note("WriteSample " + std::to_string(i),
             mp4w::WriteSample(w, mp4w::kAudioTrackId,
                               reinterpret_cast<const uint8_t*>(sample.data()),
                               uint32_t(sample.size())));
    }
    if (c.valid) note("SetGapless", mp4w::SetGapless(w, c.priming, c.valid));
    mp4w::Error why;
    bool closed = mp4w::Close(w, &why);
    steps.push_back({"Close", closed, failed && (sink->*failed)(), why});
    return steps;
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(byte, sizeof byte, "%02x", uint8_t(bytes[i]));
        text += byte;
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ";
    }
    return text;
}

// Hex digit pairs, whitespace between them ignored (`xxd -r -p` reads the same files).
bool Unhex(const std::string& text, std::string* bytes) {
    bytes->clear();
    int high = -1;
    for (char ch : text) {
        int v = ch >= '0' && ch <= '9' ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                : -1;
        if (v < 0) {
            if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes->push_back(char(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

const FileCase kFiles[] = {
    // 8000 Hz mono LC; one chunk of three equal samples (`stsz` still lists each size).
    {"three_samples", 8000, {0x15, 0x88}, {4, 4, 4}},
    // The third sample differs: the size table starts there, filled in for the first two.
    {"size_change", 8000, {0x15, 0x88}, {4, 4, 6}},
    // At 8000 Hz a chunk closes after 8 samples: two chunks, two `stsc` runs, and a busiest
    // second (the last 8 samples) above the average.
    {"chunk_boundary", 8000, {0x15, 0x88}, {2, 2, 2, 2, 2, 2, 2, 2, 5}},
    // Stereo with the explicit "no SBR" extension; 1024 priming and 1500 valid samples of
    // 3072: edit list, roll group, iTunSMPB.
    {"gapless", 8000, {0x15, 0x90, 0x56, 0xE5, 0x00}, {4, 4, 4}, 1024, 1500},
};

class Fixture : public TestFolder, public ::testing::WithParamInterface<FileCase> {};

TEST_P(Fixture, FileMatchesTheFixtureByteForByte) {
    const FileCase& c = GetParam();
    MemorySink sink;
    std::vector<Step> steps = Mux(&sink, c);
    for (const Step& s : steps) {
        EXPECT_TRUE(s.ok) << s.call;
        EXPECT_EQ(s.error, mp4w::Error::kNone) << s.call;
    }
    EXPECT_EQ(sink.error, "");

    std::string types;
    EXPECT_EQ(WalkAll(sink.bytes, 0, sink.bytes.size(), &types), "") << types;

    std::string path = m4atest::SourceDir() + "\\mp4writer\\tests\\fixtures\\" + c.name + ".hex";
    std::string text, expected;
    bool read = m4atest::ReadWholeFile(path, &text);
    bool parsed = read && Unhex(text, &expected);
    if (!parsed || sink.bytes != expected) {
        // What the writer made, for a look with xxd or for a deliberate layout change.
        ASSERT_TRUE(m4atest::WriteWholeFile(Path(std::string(c.name) + ".hex"), Hex(sink.bytes)));
        size_t at = 0;
        while (at < sink.bytes.size() && at < expected.size() && sink.bytes[at] == expected[at])
            ++at;
        ADD_FAILURE() << (read ? parsed ? "" : "not hex: " : "cannot read ") << path << "\n"
                      << sink.bytes.size() << " bytes written, " << expected.size()
                      << " expected; first difference at " << at << "; written bytes in "
                      << Path(std::string(c.name) + ".hex") << "\nboxes:\n" << types;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Fixture, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& p) {
                             return std::string(p.param.name);
                         });

// A write that fails at any point of a file: every call from then on returns false, nothing
// more reaches the sink, close reports it, and the kind says so from the failure on. Tried
// at every write the file makes.
TEST(StickyError, EveryWriteThatFailsStopsTheFile) {
    const FileCase& c = kFiles[3];  // the gapless file: every kind of box
    FailingSink counter(1 << 30);
    Mux(&counter, c);
    ASSERT_GT(counter.Calls(), 40);

    for (int failAt = 1; failAt <= counter.Calls(); ++failAt) {
        FailingSink sink(failAt);
        std::vector<Step> steps = Mux(&sink, c, &FailingSink::Failed);
        ASSERT_TRUE(sink.Failed()) << "write " << failAt;
        EXPECT_EQ(sink.CallsAfterFailure(), 0) << "write " << failAt;
        // The first write is Create's: no writer is left to ask.
        bool created = steps[0].ok;
        for (const Step& s : steps) {
            if (s.sinkFailed) EXPECT_FALSE(s.ok) << s.call << " after write " << failAt;
            else EXPECT_TRUE(s.ok) << s.call << " before write " << failAt;
            mp4w::Error kind = !created ? mp4w::Error::kRefused
                               : s.sinkFailed ? mp4w::Error::kWriteFailed
                                              : mp4w::Error::kNone;
            EXPECT_EQ(s.error, kind) << s.call << " at write " << failAt;
        }
    }
}

// Calls the file cannot honour: each returns false (0 for a track) and says kRefused, and
// the file goes on to close whole, with a sample.
struct RefusedCase {
    const char* what;
    bool withTrack;  // the call comes after AddAudioTrack
    bool (*call)(mp4w::Mp4Writer* w);
};

const uint8_t kByte = 0x5A;
const RefusedCase kRefusals[] = {
    {"sample_without_track", false,
     [](mp4w::Mp4Writer* w) { return mp4w::WriteSample(w, mp4w::kAudioTrackId, &kByte, 1); }},
    {"configuration_without_track", false,
     [](mp4w::Mp4Writer* w) {
         return mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, &kByte, 1);
     }},
    {"gapless_without_track", false, [](mp4w::Mp4Writer* w) { return mp4w::SetGapless(w, 0, 1); }},
    {"time_scale_0", true, [](mp4w::Mp4Writer* w) { return mp4w::SetTimeScale(w, 0); }},
    {"second_track", true,
     [](mp4w::Mp4Writer* w) { return mp4w::AddAudioTrack(w, 8000, 1024, 0x40) != 0; }},
    {"sample_duration_past_32_bits", false,
     [](mp4w::Mp4Writer* w) { return mp4w::AddAudioTrack(w, 8000, 0x100000000ull, 0x40) != 0; }},
    {"wrong_track", true, [](mp4w::Mp4Writer* w) { return mp4w::WriteSample(w, 2, &kByte, 1); }},
    {"sample_without_bytes", true,
     [](mp4w::Mp4Writer* w) { return mp4w::WriteSample(w, mp4w::kAudioTrackId, nullptr, 1); }},
    {"configuration_too_long", true,
     [](mp4w::Mp4Writer* w) {
         return mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, &kByte, 0x10000);
     }},
    {"gapless_past_the_samples", true,
     [](mp4w::Mp4Writer* w) { return mp4w::SetGapless(w, 0, 1); }},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class Refusals : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refusals, ARefusedCallSaysSoAndTheFileGoesOn) {
    const RefusedCase& c = GetParam();
    MemorySink sink;
    mp4w::Mp4Writer* w = mp4w::Create(&sink, kCreationTime);
    ASSERT_NE(w, nullptr);
    if (c.withTrack) {
        ASSERT_EQ(mp4w::AddAudioTrack(w, 8000, 1024, 0x40), mp4w::kAudioTrackId);
    }
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kNone);
    EXPECT_FALSE(c.call(w));
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kRefused);
    if (!c.withTrack) {
        ASSERT_EQ(mp4w::AddAudioTrack(w, 8000, 1024, 0x40), mp4w::kAudioTrackId);
    }
    EXPECT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, &kByte, 1));
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kRefused) << "a success does not clear it";
    mp4w::Error why;
    EXPECT_TRUE(mp4w::Close(w, &why));
    EXPECT_EQ(why, mp4w::Error::kNone) << "close reports the file, which is whole";
    EXPECT_EQ(sink.error, "");
    std::string types;
    EXPECT_EQ(WalkAll(sink.bytes, 0, sink.bytes.size(), &types), "") << types;
}

INSTANTIATE_TEST_SUITE_P(Calls, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusedCase>& p) {
                             return std::string(p.param.what);
                         });

TEST(NullWriter, IsRefused) {
    EXPECT_EQ(mp4w::LastError(nullptr), mp4w::Error::kRefused);
    mp4w::Error why = mp4w::Error::kNone;
    EXPECT_FALSE(mp4w::Close(nullptr, &why));
    EXPECT_EQ(why, mp4w::Error::kRefused);
    EXPECT_EQ(mp4w::Create(nullptr, kCreationTime), nullptr);
}

// Out of memory, under the writer's own cap: for a sample it stops the file (its table entry
// could not be kept); for the configuration the call fails and the file goes on without it.
struct MemoryCase {
    const char* what;
    size_t limit;
    std::vector<uint32_t> sizes;  // written under the cap; the last one fails
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.what; }

const MemoryCase kShortages[] = {
    // The first sample opens the chunk table.
    {"no_room_for_the_chunk_table", 0, {4}},
    // Room for the chunk table (16 block pointers, then one block of 4096 offsets), none for
    // the size table the third sample starts.
    {"no_room_for_the_size_table", 16 * sizeof(void*) + 4096 * 8, {4, 4, 6}},
};

class Shortages : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(Shortages, NoMemoryForASampleStopsTheFile) {
    const MemoryCase& c = GetParam();
    FailingSink sink(1 << 30);
    mp4w::Mp4Writer* w = mp4w::Create(&sink, kCreationTime);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(mp4w::AddAudioTrack(w, 8000, 1024, 0x40), mp4w::kAudioTrackId);
    EXPECT_FALSE(mp4w::SetTimeScale(w, 0)) << "a refusal first, which the shortage replaces";
    mp4w::SetMemoryLimit(w, c.limit);
    const std::string bytes(8, '\x5A');
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i + 1 < c.sizes.size(); ++i)
        ASSERT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, p, c.sizes[i])) << i;
    int writes = sink.Calls();
    EXPECT_FALSE(mp4w::WriteSample(w, mp4w::kAudioTrackId, p, c.sizes.back()));
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kNoMemory);
    mp4w::SetMemoryLimit(w, SIZE_MAX);
    EXPECT_FALSE(mp4w::WriteSample(w, mp4w::kAudioTrackId, p, 4)) << "sticky";
    EXPECT_FALSE(mp4w::SetTimeScale(w, 0));
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kNoMemory) << "a later bad call keeps the kind";
    mp4w::Error why;
    EXPECT_FALSE(mp4w::Close(w, &why));
    EXPECT_EQ(why, mp4w::Error::kNoMemory);
    EXPECT_EQ(sink.Calls(), writes) << "nothing more reached the sink";
}

INSTANTIATE_TEST_SUITE_P(Caps, Shortages, ::testing::ValuesIn(kShortages),
                         [](const ::testing::TestParamInfo<MemoryCase>& p) {
                             return std::string(p.param.what);
                         });

TEST(ConfigurationShortage, FailsTheCallAndLeavesTheFileGoing) {
    MemorySink sink;
    mp4w::Mp4Writer* w = mp4w::Create(&sink, kCreationTime);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(mp4w::AddAudioTrack(w, 8000, 1024, 0x40), mp4w::kAudioTrackId);
    const uint8_t config[2] = {0x15, 0x88};
    mp4w::SetMemoryLimit(w, 1);
    EXPECT_FALSE(mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, config, 2));
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kNoMemory);
    mp4w::SetMemoryLimit(w, SIZE_MAX);
    EXPECT_TRUE(mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, config, 2));
    EXPECT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, config, 2));
    EXPECT_TRUE(mp4w::Close(w));
    std::string types;
    EXPECT_EQ(WalkAll(sink.bytes, 0, sink.bytes.size(), &types), "") << types;
}

// The header versions follow the values: version 1 only where a time or duration needs more
// than 32 bits, each header deciding for itself.
struct VersionCase {
    const char* what;
    uint64_t creationTime;
    uint32_t movieScale;
    uint32_t trackScale;
    uint64_t sampleDuration;
    uint32_t priming;
    uint64_t valid;  // gapless when nonzero
    int mvhd, tkhd, mdhd, elst;  // expected versions; elst -1 = none
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }

const VersionCase kVersions[] = {
    // Every value at its 32-bit maximum: 3 x 0x55555555 ticks are 0xFFFFFFFF.
    {"all_at_32_bits", 0xFFFFFFFFull, 1000, 1000, 0x55555555, 0, 0, 0, 0, 0, -1},
    {"creation_time_past_32_bits", 0x100000000ull, 1000, 1000, 1024, 0, 0, 1, 1, 1, -1},
    // 3 x 2^31 media ticks, but at a movie time scale of 1 the movie stays small.
    {"media_duration_only", kCreationTime, 1, 1000, 0x80000000ull, 0, 0, 0, 0, 1, -1},
    {"every_duration", kCreationTime, 1000, 1000, 0x80000000ull, 0, 0, 1, 1, 1, -1},
    {"gapless_past_32_bits", kCreationTime, 1000, 1000, 0x80000000ull, 0, 0x100000001ull, 1, 1,
     1, 1},
    // The edit's media time is signed: priming past 2^31-1 needs the 64-bit form on its own.
    // mvhd spans the whole media (past 32 bits), tkhd only the edit.
    {"gapless_priming_past_31_bits", kCreationTime, 1000, 1000, 0x80000000ull, 0x80000000u, 1000,
     1, 0, 1, 1},
    // The whole media fits in 32 bits of movie ticks, the media's own ticks do not.
    {"gapless_media_only", kCreationTime, 1, 1000, 0x80000000ull, 0, 0x80000001ull, 0, 0, 1, 0},
};

class Versions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Versions, HeadersAreVersionOneOnlyWhereAValueNeedsIt) {
    const VersionCase& c = GetParam();
    MemorySink sink;
    mp4w::Mp4Writer* w = mp4w::Create(&sink, c.creationTime);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(mp4w::SetTimeScale(w, c.movieScale));
    ASSERT_EQ(mp4w::AddAudioTrack(w, c.trackScale, c.sampleDuration, 0x40), mp4w::kAudioTrackId);
    const uint8_t sample[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, sample, 3));
    if (c.valid) {
        ASSERT_TRUE(mp4w::SetGapless(w, c.priming, c.valid));
    }
    ASSERT_TRUE(mp4w::Close(w));
    ASSERT_EQ(sink.error, "");

    const uint64_t media = 3 * c.sampleDuration;
    // In the movie time scale: the whole media (mvhd) and what the track plays (tkhd, elst).
    const uint64_t movie = (media * c.movieScale + c.trackScale - 1) / c.trackScale;
    const uint64_t shown = c.valid ? c.valid : media;
    const uint64_t track = (shown * c.movieScale + c.trackScale - 1) / c.trackScale;
    const std::string& b = sink.bytes;
    Box mvhd, tkhd, mdhd, elst;
    ASSERT_TRUE(FindBox(b, 0, b.size(), "moov/mvhd", &mvhd));
    ASSERT_TRUE(FindBox(b, 0, b.size(), "moov/trak/tkhd", &tkhd));
    ASSERT_TRUE(FindBox(b, 0, b.size(), "moov/trak/mdia/mdhd", &mdhd));
    bool hasElst = FindBox(b, 0, b.size(), "moov/trak/edts/elst", &elst);

    // version, then creation and modification time, then (mvhd, mdhd) the time scale.
    struct Header {
        const char* name;
        const Box& box;
        int version;
        bool hasScale;  // tkhd has a track id and a reserved word instead
        uint32_t scale;
        uint64_t duration;
    };
    const Header headers[] = {{"mvhd", mvhd, c.mvhd, true, c.movieScale, movie},
                              {"tkhd", tkhd, c.tkhd, false, 0, track},
                              {"mdhd", mdhd, c.mdhd, true, c.trackScale, media}};
    for (const Header& h : headers) {
        uint64_t at = h.box.Payload();
        ASSERT_EQ(int(uint8_t(b[size_t(at)])), h.version) << h.name;
        bool wide = h.version == 1;
        at += 4;
        uint64_t created = wide ? ReadU64(b, at) : ReadU32(b, at);
        uint64_t modified = wide ? ReadU64(b, at + 8) : ReadU32(b, at + 4);
        EXPECT_EQ(created, c.creationTime) << h.name;
        EXPECT_EQ(modified, c.creationTime) << h.name;
        at += wide ? 16 : 8;
        if (h.hasScale) EXPECT_EQ(ReadU32(b, at), h.scale) << h.name;
        else EXPECT_EQ(ReadU32(b, at), mp4w::kAudioTrackId) << h.name;
        at += h.hasScale ? 4 : 8;
        EXPECT_EQ(wide ? ReadU64(b, at) : ReadU32(b, at), h.duration) << h.name;
    }
    ASSERT_EQ(hasElst, c.elst >= 0);
    if (hasElst) {
        uint64_t at = elst.Payload();
        ASSERT_EQ(int(uint8_t(b[size_t(at)])), c.elst);
        ASSERT_EQ(ReadU32(b, at + 4), 1u) << "one edit";
        bool wide = c.elst == 1;
        EXPECT_EQ(wide ? ReadU64(b, at + 8) : ReadU32(b, at + 8), track) << "segment duration";
        EXPECT_EQ(wide ? ReadU64(b, at + 16) : ReadU32(b, at + 12), c.priming) << "media time";
        EXPECT_EQ(ReadU32(b, at + (wide ? 24 : 16)), 0x00010000u) << "media rate 1.0";
    }
    Box stco;
    EXPECT_TRUE(FindBox(b, 0, b.size(), "moov/trak/mdia/minf/stbl/stco", &stco))
        << "small offsets stay 32-bit";
}

INSTANTIATE_TEST_SUITE_P(Values, Versions, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<VersionCase>& p) {
                             return std::string(p.param.what);
                         });

// A file of the real large test's shape (44100 Hz, one frame size, 90000 movie time scale)
// and about `target` bytes, laid out through a sink that keeps only the head and the end.
constexpr uint32_t kLargeSampleSize = 929;  // about one stereo frame at 320 kbit/s
constexpr uint64_t kLargeDataStart = 28 + 16;  // after `ftyp` and `free` + `mdat` header, or
                                               // the 64-bit `mdat` header in their place
struct CountedFile {
    CountingSink sink;
    uint64_t samples = 0;
    uint64_t dataEnd = 0;
    std::string moov;  // what follows the last sample
};

void LayOutThroughCountingSink(uint64_t target, CountedFile* f) {
    constexpr uint32_t kSize = kLargeSampleSize;
    f->samples = (target + kSize - 1) / kSize;
    CountingSink& sink = f->sink;
    mp4w::Mp4Writer* w = mp4w::Create(&sink, kCreationTime);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(mp4w::SetTimeScale(w, 90000));
    ASSERT_EQ(mp4w::AddAudioTrack(w, 44100, 1024, 0x40), mp4w::kAudioTrackId);
    const uint8_t config[2] = {0x12, 0x10};
    ASSERT_TRUE(mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, config, 2));
    const std::string frame(kSize, '\0');
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    for (uint64_t i = 0; i + 1 < f->samples; ++i)
        ASSERT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, bytes, kSize)) << i;
    const std::string last(kSize, '\x5A');
    sink.KeepFrom(sink.size);
    ASSERT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId,
                                  reinterpret_cast<const uint8_t*>(last.data()), kSize));
    ASSERT_TRUE(mp4w::Close(w));
    ASSERT_EQ(sink.error, "");

    f->dataEnd = kLargeDataStart + f->samples * kSize;
    ASSERT_EQ(sink.tailFrom, f->dataEnd - kSize);
    EXPECT_EQ(sink.tail.substr(0, kSize), last) << "the last sample, just before `moov`";
    f->moov = sink.tail.substr(kSize);
    std::vector<Box> top;
    std::string error;
    ASSERT_TRUE(ReadBoxes(f->moov, 0, f->moov.size(), &top, &error)) << error;
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].type, "moov");
    EXPECT_EQ(sink.size, f->dataEnd + f->moov.size()) << "the file ends with `moov`";
    std::string types;
    EXPECT_EQ(WalkAll(f->moov, 0, f->moov.size(), &types), "") << types;
}

// Just below 4 GiB every offset still fits 32 bits: `stco`, the 8-byte `free` and the 32-bit
// `mdat` header stay, with offsets past 2 GiB read back as written (unsigned).
TEST(SixtyFourBitLayout, FileBelowFourGibKeepsThirtyTwoBitOffsets) {
    constexpr uint32_t kSize = kLargeSampleSize;
    CountedFile f;
    LayOutThroughCountingSink(0xFFF00000ull, &f);
    if (HasFatalFailure()) return;
    ASSERT_LE(f.dataEnd, 0xFFFFFFFFull);

    const std::string& h = f.sink.head;
    EXPECT_EQ(ReadU32(h, 28), 8u);
    EXPECT_EQ(h.substr(32, 4), "free");
    EXPECT_EQ(ReadU32(h, 36), f.dataEnd - 36) << "32-bit mdat size";
    EXPECT_EQ(h.substr(40, 4), "mdat");

    const std::string& m = f.moov;
    Box box;
    ASSERT_FALSE(FindBox(m, 0, m.size(), "moov/trak/mdia/minf/stbl/co64", &box));
    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/trak/mdia/minf/stbl/stco", &box));
    const uint64_t chunks = (f.samples + 43) / 44;
    ASSERT_EQ(ReadU32(m, box.Payload() + 4), chunks);
    ASSERT_EQ(box.size, 16 + 4 * chunks);
    for (uint64_t i = 0; i < chunks; ++i) {
        uint64_t offset = ReadU32(m, box.Payload() + 8 + 4 * i);
        if (offset != kLargeDataStart + i * 44 * kSize) {
            ADD_FAILURE() << "chunk " << i << " at " << offset;
            break;
        }
    }
    const uint64_t lastChunk = ReadU32(m, box.End() - 4);
    EXPECT_GT(lastChunk, 0x80000000ull) << "offsets past 2 GiB, in 32 bits";
    EXPECT_EQ(lastChunk + (f.samples - 1 - (chunks - 1) * 44) * kSize, f.sink.tailFrom);
}

// The shape of the real 4.4 GB test through the counting sink: co64 from the largest offset,
// the reserved `free` turned into a 64-bit `mdat` header, 64-bit durations.
TEST(SixtyFourBitLayout, FilePastFourGibThroughACountingSink) {
    constexpr uint32_t kSize = kLargeSampleSize;
    CountedFile f;
    LayOutThroughCountingSink(4400000000ull, &f);
    if (HasFatalFailure()) return;
    const CountingSink& sink = f.sink;
    const uint64_t samples = f.samples;
    const uint64_t dataStart = kLargeDataStart;
    const uint64_t dataEnd = f.dataEnd;

    // ftyp, then the 16-byte `mdat` header where `free` and the 32-bit header were.
    const std::string& h = sink.head;
    ASSERT_EQ(h.size(), CountingSink::kHeadSize);
    EXPECT_EQ(ReadU32(h, 0), 28u);
    EXPECT_EQ(h.substr(4, 4), "ftyp");
    EXPECT_EQ(ReadU32(h, 28), 1u) << "64-bit size follows";
    EXPECT_EQ(h.substr(32, 4), "mdat");
    EXPECT_EQ(ReadU64(h, 36), dataEnd - 28);

    const std::string& m = f.moov;
    Box box;
    ASSERT_FALSE(FindBox(m, 0, m.size(), "moov/trak/mdia/minf/stbl/stco", &box));
    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/trak/mdia/minf/stbl/co64", &box));
    const uint64_t chunks = (samples + 43) / 44;
    ASSERT_EQ(ReadU32(m, box.Payload() + 4), chunks);
    ASSERT_EQ(box.size, 16 + 8 * chunks);
    for (uint64_t i = 0; i < chunks; ++i) {
        uint64_t offset = ReadU64(m, box.Payload() + 8 + 8 * i);
        if (offset != dataStart + i * 44 * kSize) {
            ADD_FAILURE() << "chunk " << i << " at " << offset;
            break;
        }
    }
    const uint64_t lastChunk = ReadU64(m, box.End() - 8);
    EXPECT_GT(lastChunk, 0xFFFFFFFFull);
    EXPECT_EQ(lastChunk + (samples - 1 - (chunks - 1) * 44) * kSize, sink.tailFrom)
        << "the table puts the last sample where it was written";

    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/trak/mdia/minf/stbl/stsz", &box));
    EXPECT_EQ(ReadU32(m, box.Payload() + 4), 0u) << "a table, also when all sizes agree";
    EXPECT_EQ(ReadU32(m, box.Payload() + 8), samples);
    ASSERT_EQ(box.size, 20 + 4 * samples);
    for (uint64_t i = 0; i < samples; ++i) {
        if (ReadU32(m, box.Payload() + 12 + 4 * i) != kSize) {
            ADD_FAILURE() << "sample " << i << " size " << ReadU32(m, box.Payload() + 12 + 4 * i);
            break;
        }
    }
    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/trak/mdia/minf/stbl/stsc", &box));
    ASSERT_EQ(ReadU32(m, box.Payload() + 4), 2u);
    EXPECT_EQ(ReadU32(m, box.Payload() + 8), 1u);
    EXPECT_EQ(ReadU32(m, box.Payload() + 12), 44u);
    EXPECT_EQ(ReadU32(m, box.Payload() + 20), chunks);
    EXPECT_EQ(ReadU32(m, box.Payload() + 24), samples - (chunks - 1) * 44);

    // 4.8 billion ticks: every duration is 64-bit, so every header is version 1.
    const uint64_t media = samples * 1024;
    ASSERT_GT(media, 0xFFFFFFFFull);
    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/trak/mdia/mdhd", &box));
    EXPECT_EQ(uint8_t(m[size_t(box.Payload())]), 1);
    EXPECT_EQ(ReadU32(m, box.Payload() + 20), 44100u);
    EXPECT_EQ(ReadU64(m, box.Payload() + 24), media);
    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/mvhd", &box));
    EXPECT_EQ(uint8_t(m[size_t(box.Payload())]), 1);
    EXPECT_EQ(ReadU64(m, box.Payload() + 24), (media * 90000 + 44099) / 44100);
    ASSERT_TRUE(FindBox(m, 0, m.size(), "moov/trak/tkhd", &box));
    EXPECT_EQ(uint8_t(m[size_t(box.Payload())]), 1);
}

}  // namespace
}  // namespace mp4wtest
