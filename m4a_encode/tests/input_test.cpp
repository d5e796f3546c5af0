// The inputs' table: one table of files, each opened for its samples and read for its tags, by
// name and given as stdin, so the kind one path sees is the kind the other sees; and the float
// stage that stands over any input.
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "m4a_encode/float_to_int.h"
#include "m4a_encode/input.h"
#include "m4a_encode/tests/flac_files.h"
#include "m4a_encode/tests/tag_files.h"
#include "tests/support/child_process.h"
#include "tests/support/memory_source.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

// Every sample, in pieces of 1000 frames; false with the error on a failure.
bool ReadAll(pcm_input::Input* pcm, std::string* error) {
    const uint32_t piece = 1000 * pcm->format().blockAlign;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        uint32_t got = 0;
        if (!pcm->Read(buffer.data(), piece, &got, error)) return false;
        if (got < piece) return true;
    }
}

// ---- One table through both paths --------------------------------------------------------

// What both paths make of one file.
struct Row {
    const char* name;
    std::string bytes;
    const char* kind;     // the kind that claims it; null: none does
    const char* refused;  // in the sample path's sentence; null: it opens
    uint16_t channels;    // as it opens
    uint64_t frames;
    bool whole;          // every sample reads, the checks at the end passed
    const char* title;   // what the tag path finds; "": an empty set
};

// An ID3v2.4 tag of one title; with a footer; saying it is a byte longer than it is; with the
// high bit of every size byte set (no valid tag, but libFLAC and TagLib find the stream
// behind it).
std::string Id3Title(const std::string& title) { return Id3(Text("TIT2", title)); }
std::string Id3WithFooter(const std::string& title) {
    std::string tag = Id3Title(title);
    tag[5] = 0x10;
    return tag + "3DI" + tag.substr(3, 7);
}
std::string Id3OneByteLonger(const std::string& title) {
    std::string tag = Id3Title(title);
    return tag.replace(6, 4, SyncSafe(uint32_t(tag.size() - 10 + 1)));
}
std::string Id3HighBits(const std::string& title) {
    std::string tag = Id3Title(title);
    for (size_t i = 6; i < 10; ++i) tag[i] = char(tag[i] | 0x80);
    return tag;
}

std::string Rf64(const char* magic, const std::string& extraChunks) {
    const std::string samples = Samples(64, 2, 16);
    return magic + Le32(0xFFFFFFFF) + "WAVE" +
           Chunk("ds64", std::string(8, '\0') + Le32(uint32_t(samples.size())) + Le32(0) +
                             std::string(12, '\0')) +
           Chunk("fmt ", FmtBody(1, 2, 44100, 16)) + Chunk("data", samples, 0xFFFFFFFF) +
           extraChunks;
}

class Inputs : public TestFolder {
protected:
    // Everything one row says, of the file at `path` and of the same file given as stdin.
    void ExpectRow(const Row& r, const std::string& path) {
        SCOPED_TRACE(r.name);
        MemorySource memory(r.bytes);
        const input::Kind* kind = input::KindOf(memory.Source(), false);
        EXPECT_STREQ(kind ? kind->name : nullptr, r.kind);
        const std::wstring wide = Wide(path);
        std::string error;
        ExpectSamples(r, input::Open(wide.c_str(), L"in.wav", &error), error, "in.wav");
        tags::TagSet tags;
        EXPECT_TRUE(input::ReadTags(wide.c_str(), &tags, &error)) << error;
        ExpectTags(r, tags);

        // Stdin takes only the kinds that may come on it: the rest are no kind there.
        const bool onStdin = kind && kind->onStdin;
        EXPECT_EQ(input::KindOf(memory.Source(), true), onStdin ? kind : nullptr);
        Row asStdin = r;
        if (kind && !onStdin) {
            asStdin.refused = "not a RIFF/WAVE file";
            asStdin.title = "";
        }
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        HANDLE stdinWas = GetStdHandle(STD_INPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, file);
        EXPECT_TRUE(input::StdinIsFile());
        std::unique_ptr<pcm_input::Input> pcm =
            input::OpenStdin(L"", [] { return false; }, &error);
        SetStdHandle(STD_INPUT_HANDLE, stdinWas);
        ExpectSamples(asStdin, std::move(pcm), error, "stdin");
        EXPECT_TRUE(input::ReadStdinTags(file, &tags, &error)) << error;
        ExpectTags(asStdin, tags);
        CloseHandle(file);
    }

    static void ExpectSamples(const Row& r, std::unique_ptr<pcm_input::Input> pcm,
                              const std::string& error, const std::string& name) {
        if (r.refused) {
            EXPECT_EQ(pcm, nullptr) << name;
            EXPECT_EQ(error.find(name + ": "), 0u) << error;
            EXPECT_NE(error.find(r.refused), std::string::npos) << name << ": " << error;
            return;
        }
        ASSERT_NE(pcm, nullptr) << name << ": " << error;
        const pcm_input::Format& format = pcm->format();
        EXPECT_EQ(format.channels, r.channels) << name;
        EXPECT_EQ(format.dataBytes / format.blockAlign, r.frames) << name;
        std::string why;
        EXPECT_EQ(ReadAll(pcm.get(), &why), r.whole) << name << ": " << why;
    }

    static void ExpectTags(const Row& r, const tags::TagSet& tags) {
        if (*r.title) EXPECT_EQ(tags.title, r.title);
        else EXPECT_TRUE(tags.empty()) << tags.title;
    }
};

// Every kind, and what the sniffers might tell apart differently: a FLAC stream behind ID3v2
// tags of every shape, tags with other things or nothing behind them, files cut to their first
// bytes. Named .wav, all of them: the bytes decide.
TEST_F(Inputs, BothPathsSeeTheSameKind) {
    const std::string wavTitled = WavWith(InfoList({{"INAM", "wav title"}}));
    const std::vector<int32_t> mono = Signal(1, 16, 1200);
    const std::string flac = EncodeFlac(mono, 1, 16, {"TITLE=flac title"});
    const std::string bare = EncodeFlac(mono, 1, 16);
    // Hand-made metadata and no frames: it opens, and ends before its 64 samples.
    const std::string titled =
        "fLaC" + StreamInfo() + Comments({"TITLE=T"}).replace(0, 1, "\x84");
    const std::string info = InfoList({{"INAM", "rf64 title"}});
    const Row rows[] = {
        {"WAV", wavTitled, "WAV", nullptr, 2, 64, true, "wav title"},
        {"WAV without tags", WavWith(""), "WAV", nullptr, 2, 64, true, ""},
        // TagLib reads no RF64 file: its tag chunks are walked to and parsed from memory.
        {"RF64", Rf64("RF64", info), "WAV", nullptr, 2, 64, true, "rf64 title"},
        {"BW64", Rf64("BW64", info), "WAV", nullptr, 2, 64, true, "rf64 title"},
        {"RIFF/WAVE and no fmt chunk", Riff(Chunk("data", Samples(4, 2, 16))), "WAV",
         "no fmt chunk", 0, 0, false, ""},
        {"FLAC", flac, "FLAC", nullptr, 1, 1200, true, "flac title"},
        {"FLAC without comments", bare, "FLAC", nullptr, 1, 1200, true, ""},
        {"FLAC behind ID3v2", Id3Title("id3 title") + flac, "FLAC", nullptr, 1, 1200, true,
         "flac title"},
        {"FLAC behind ID3v2 with a footer", Id3WithFooter("id3 title") + flac, "FLAC", nullptr,
         1, 1200, true, "flac title"},
        {"FLAC behind ID3v2 with its size's high bits set", Id3HighBits("id3 title") + flac,
         "FLAC", nullptr, 1, 1200, true, "flac title"},
        {"FLAC metadata, no comments, no frames", "fLaC" + StreamInfo().replace(0, 1, "\x80"),
         "FLAC", nullptr, 2, 64, false, ""},
        {"FLAC metadata behind ID3v2, no frames", Id3Title("before the stream") + titled,
         "FLAC", nullptr, 2, 64, false, "T"},
        {"the FLAC marker alone", "fLaC", "FLAC", "not a FLAC file", 0, 0, false, ""},
        {"ID3v2, then an MP3 frame", Id3Title("id3 title") + "\xFF\xFB\x90\x64" + bare, nullptr,
         "bytes of something else come before its FLAC stream marker", 0, 0, false, ""},
        {"ID3v2 one byte longer than its tag", Id3OneByteLonger("id3 title") + bare, nullptr,
         "bytes of something else come before its FLAC stream marker", 0, 0, false, ""},
        {"ID3v2 past the end", Id3Title("id3 title").substr(0, 12), nullptr,
         "not a RIFF/WAVE file", 0, 0, false, ""},
        {"ID3 and less than a header", "ID3\x04", nullptr, "not a RIFF/WAVE file", 0, 0, false,
         ""},
        {"RIFF of another form", "RIFF" + Le32(4) + "AVI " + Chunk("data", "abcd"), nullptr,
         "not a RIFF/WAVE file", 0, 0, false, ""},
        {"neither kind of file, but readable", "neither kind of file, but readable", nullptr,
         "not a RIFF/WAVE file", 0, 0, false, ""},
        {"empty", "", nullptr, "not a RIFF/WAVE file", 0, 0, false, ""},
    };
    int number = 0;
    for (const Row& r : rows) {
        const std::string path = Path(std::to_string(number++) + ".wav");
        ASSERT_TRUE(WriteWholeFile(path, r.bytes));
        ExpectRow(r, path);
    }

    // A file that is not there: both paths say so, naming it.
    const std::wstring missing = Wide(Path("missing.wav"));
    std::string error;
    EXPECT_EQ(input::Open(missing.c_str(), L"missing.wav", &error), nullptr);
    EXPECT_EQ(error, "missing.wav: no such file");
    tags::TagSet t;
    t.title = "left from before";
    EXPECT_FALSE(input::ReadTags(missing.c_str(), &t, &error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos) << error;
}

// A WAV past 2 GiB (TagLib's offsets end there) with its INFO and id3 chunks after the
// samples: both read, by the chunk walk. Sparse: only the headers and the tags take room.
TEST_F(Inputs, TagsBehindSamplesPastTwoGibAreRead) {
    const uint32_t dataBytes = 2700000000u;
    const std::string head = Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16)) +
                                  "data" + std::string(4, '\0'));
    const std::string tail = InfoList({{"INAM", "big title"}, {"IART", "big artist"}});
    std::string bytes = head;
    const uint32_t riff = uint32_t(head.size() - 8 + dataBytes + tail.size());
    memcpy(&bytes[4], &riff, 4);
    memcpy(&bytes[bytes.size() - 4], &dataBytes, 4);
    const std::wstring path = Wide(Path("big.wav"));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &put, nullptr));
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(bytes.size()) + dataBytes;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(file, tail.data(), DWORD(tail.size()), &put, nullptr));
    CloseHandle(file);

    tags::TagSet tags;
    std::string error;
    EXPECT_TRUE(input::ReadTags(path.c_str(), &tags, &error)) << error;
    EXPECT_EQ(tags.title, "big title");
    EXPECT_EQ(tags.artist, "big artist");
    DeleteFileW(path.c_str());
}

// The names a folder's inputs go by, and the sentences naming them.
TEST(InputKinds, NamesComeFromTheTable) {
    for (const wchar_t* name :
         {L"a.wav", L"B.WAV", L"c.d.Flac", L"x\\y.flac", L"m.AIF", L"n.aifc", L"o.w64", L"p.caf"})
        EXPECT_TRUE(input::IsInputName(name)) << name;
    for (const wchar_t* name : {L"a.wave", L"wav", L".wav", L"b.flac.m4a", L"c.fla", L""})
        EXPECT_FALSE(input::IsInputName(name)) << name;
    EXPECT_EQ(input::Extensions("or"), ".wav, .flac, .aiff, .aif, .aifc, .w64 or .caf");
    const std::string usage = input::UsageText();
    std::string flat = usage;  // the parts whatever the line breaks
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_EQ(flat.find("INPUT is a WAV file (RIFF or RF64), a FLAC file, "), 0u) << usage;
    for (const char* part : {"a FLAC file, an AIFF or AIFF-C file (.aiff, .aif, .aifc), a W64 "
                             "file, a CAF file, - (a WAV or FLAC file on stdin; then OUTPUT is "
                             "needed), or a folder, whose .wav, .flac, .aiff, .aif, .aifc, .w64 "
                             "and .caf files are taken",
                             "IEEE floating point of 32 or 64 bits",
                             "a FLAC file holds samples of 4 to 32 bits",
                             "a W64 or CAF file holds PCM of 8 to 32 bits"})
        EXPECT_NE(flat.find(part), std::string::npos) << part << " in\n" << usage;
    size_t from = 0, longest = 0;
    for (size_t end; (end = usage.find('\n', from)) != std::string::npos; from = end + 1)
        longest = std::max(longest, end - from);
    EXPECT_EQ(from, usage.size()) << "it ends with a line's end";
    EXPECT_LE(longest, 92u);
}

// ---- The float stage ---------------------------------------------------------------------

// Full scale +-1.0 maps onto the integer range; beyond it clips, and only that is counted.
TEST(FloatToInt, SamplesBecome32BitIntegersClippedAtFullScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double in;
        int32_t out;
        bool clipped;
    } cases[] = {
        {0.0, 0, false},
        {0.5, 1 << 30, false},
        {-0.5, -(1 << 30), false},
        {-1.0, INT32_MIN, false},
        {1.0, INT32_MAX, false},  // one step past the largest integer: full scale
        {1.0 - 1.0 / 2147483648.0, INT32_MAX, false},
        {1.0000001, INT32_MAX, true},
        {-1.0000001, INT32_MIN, true},
        {3.5, INT32_MAX, true},
        {-1e300, INT32_MIN, true},
        {std::numeric_limits<double>::infinity(), INT32_MAX, true},
        {nan, 0, false},
        {1.5 / 2147483648.0, 2, false},   // halves away from zero
        {-1.5 / 2147483648.0, -2, false},
        {1.25 / 2147483648.0, 1, false},
        {-123456789.0 / 2147483648.0, -123456789, false},
    };
    for (uint16_t bits : {uint16_t(32), uint16_t(64)}) {
        std::string bytes;
        std::vector<int32_t> expected;
        uint32_t expectedClips = 0;
        for (const auto& c : cases) {
            // Float only where a float holds the value: the double rows of fine steps.
            float f = float(c.in);
            if (bits == 32 && double(f) != c.in && c.in == c.in) continue;
            uint64_t raw;
            if (bits == 32) {
                uint32_t r32;
                memcpy(&r32, &f, 4);
                bytes += Le32(r32);
            } else {
                memcpy(&raw, &c.in, 8);
                bytes += Le32(uint32_t(raw)) + Le32(uint32_t(raw >> 32));
            }
            expected.push_back(c.out);
            expectedClips += c.clipped;
        }
        std::vector<int32_t> out(expected.size(), 12345);
        uint32_t clips = float_to_int::Convert(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bits, uint32_t(expected.size()), out.data());
        EXPECT_EQ(out, expected) << bits << " bits";
        EXPECT_EQ(clips, expectedClips) << bits << " bits";
    }
}

// Samples in memory as an input, checking that it is asked for whole frames.
class MemoryInput : public pcm_input::Input {
public:
    MemoryInput(const pcm_input::Format& format, std::string bytes, uint64_t failAt)
        : format_(format), bytes_(std::move(bytes)), failAt_(failAt) {}
    const pcm_input::Format& format() const override { return format_; }
    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        EXPECT_EQ(bytes % format_.blockAlign, 0u);
        *got = uint32_t(std::min<uint64_t>(bytes, bytes_.size() - done_));
        if (done_ + *got > failAt_) {
            *error = "the input broke";
            return false;
        }
        memcpy(out, bytes_.data() + done_, *got);
        done_ += *got;
        return true;
    }

private:
    pcm_input::Format format_;
    std::string bytes_;
    uint64_t failAt_;
    uint64_t done_ = 0;
};

// Over any input, in pieces of any size, the stage gives what Convert gives for the whole,
// counts every clipped sample once, and passes a failure on; integers need no stage.
TEST(FloatToInt, TheStageStandsOverAnyInput) {
    for (uint16_t bits : {uint16_t(32), uint16_t(64)}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const uint16_t channels = 6;
        const uint32_t samples = 6 * 12000;  // past the stage's own block of 64 KiB
        std::string bytes;
        for (uint32_t i = 0; i < samples; ++i) {
            const double x = (i % 7 == 0 ? 1.5 : 0.9) * (i % 2 ? 1 : -1) * (i % 1000) / 999.0;
            uint64_t raw;
            if (bits == 32) {
                float f = float(x);
                uint32_t r32;
                memcpy(&r32, &f, 4);
                bytes += Le32(r32);
            } else {
                memcpy(&raw, &x, 8);
                bytes += Le32(uint32_t(raw)) + Le32(uint32_t(raw >> 32));
            }
        }
        std::vector<int32_t> expected(samples);
        const uint32_t clips = float_to_int::Convert(
            reinterpret_cast<const uint8_t*>(bytes.data()), bits, samples, expected.data());
        ASSERT_GT(clips, 0u);
        pcm_input::Format format;
        format.channels = channels;
        format.sampleRate = 48000;
        format.bitsPerSample = bits;
        format.isFloat = true;
        format.blockAlign = uint16_t(channels * bits / 8);
        format.dataBytes = bytes.size();

        for (uint32_t frames : {1u, 7u, 5000u, 20000u}) {
            SCOPED_TRACE(std::to_string(frames) + " frames a read");
            uint64_t clipped = 5;
            std::unique_ptr<pcm_input::Input> stage = float_to_int::Over(
                std::unique_ptr<pcm_input::Input>(new MemoryInput(format, bytes, ~0ull)),
                &clipped);
            const pcm_input::Format& out = stage->format();
            EXPECT_EQ(out.channels, channels);
            EXPECT_EQ(out.sampleRate, 48000u);
            EXPECT_EQ(out.bitsPerSample, 32u);
            EXPECT_FALSE(out.isFloat);
            EXPECT_EQ(out.blockAlign, channels * 4u);
            EXPECT_EQ(out.dataBytes, uint64_t(samples) * 4);
            std::vector<int32_t> got(samples + frames * channels);
            uint32_t at = 0, n = 0;
            std::string error;
            do {
                ASSERT_TRUE(stage->Read(reinterpret_cast<uint8_t*>(got.data()) + at,
                                        frames * out.blockAlign, &n, &error))
                    << error;
                at += n;
            } while (n == frames * out.blockAlign);
            EXPECT_EQ(at, out.dataBytes) << "short only at the end";
            got.resize(samples);
            EXPECT_TRUE(got == expected);
            EXPECT_EQ(clipped, 5u + clips) << "added to what was counted before";
        }

        uint64_t clipped = 0;
        std::unique_ptr<pcm_input::Input> broken = float_to_int::Over(
            std::unique_ptr<pcm_input::Input>(new MemoryInput(format, bytes, 1000 * bits / 8)),
            &clipped);
        std::vector<uint8_t> buffer(64 * 1024);
        uint32_t n = 0;
        std::string error;
        EXPECT_FALSE(broken->Read(buffer.data(), 4 * 1024 * channels, &n, &error));
        EXPECT_EQ(error, "the input broke");
    }

    pcm_input::Format ints;
    ints.channels = 2;
    ints.bitsPerSample = 24;
    ints.blockAlign = 6;
    ints.dataBytes = 6;
    pcm_input::Input* plain = new MemoryInput(ints, "abcdef", ~0ull);
    uint64_t clipped = 0;
    EXPECT_EQ(float_to_int::Over(std::unique_ptr<pcm_input::Input>(plain), &clipped).get(),
              plain);
}

}  // namespace
}  // namespace m4atest
