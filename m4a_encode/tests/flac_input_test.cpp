// The FLAC input on files made here with libFLAC's encoder: every depth and channel count comes
// out as the WAV layout of that depth, byte for byte; files of unknown length are counted;
// damage of every kind fails with a sentence instead of passing silently.
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "m4a_encode/flac_input.h"
#include "m4a_encode/tests/flac_files.h"
#include "tests/support/memory_source.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

// STREAMINFO is the first block, after "fLaC" and its 4-byte block header.
constexpr size_t kStreamInfo = 8;
void ClearTotalSamples(std::string* flac) {  // 36 bits, from the low half of byte 13 on
    (*flac)[kStreamInfo + 13] = char((*flac)[kStreamInfo + 13] & 0xF0);
    for (size_t i = 14; i < 18; ++i) (*flac)[kStreamInfo + i] = 0;
}
void SetTotalSamples(std::string* flac, uint32_t total) {
    ClearTotalSamples(flac);
    for (size_t i = 0; i < 4; ++i) (*flac)[kStreamInfo + 17 - i] = char(total >> (8 * i));
}

std::wstring Wide(const std::string& text) {
    std::wstring out(text.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], int(out.size()));
    out.resize(n > 0 ? n - 1 : 0);
    return out;
}

// Every sample of the input, read in pieces of `chunkFrames` frames; false with the error on
// a failure. The last piece is short, and a read after it gives nothing.
bool ReadAll(pcm_input::Input* pcm, uint32_t chunkFrames, std::string* bytes,
             std::string* error) {
    const uint32_t chunk = chunkFrames * pcm->format().blockAlign;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        uint32_t got = 12345;
        if (!pcm->Read(buffer.data(), chunk, &got, error)) return false;
        EXPECT_EQ(got % pcm->format().blockAlign, 0u);
        bytes->append(reinterpret_cast<const char*>(buffer.data()), got);
        if (got < chunk) break;
    }
    uint32_t got = 1;
    if (!pcm->Read(buffer.data(), chunk, &got, error)) return false;
    EXPECT_EQ(got, 0u) << "samples after the end";
    return true;
}

// The FLAC kind's opener as the inputs' table calls it: the file open, and its name.
std::unique_ptr<pcm_input::Input> OpenFlac(const std::wstring& path, std::string* error) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return flac_input::Open(file, path.c_str(), L"in.flac", error);
}

class FlacInput : public TestFolder {
protected:
    std::wstring Write(const std::string& name, const std::string& bytes) {
        EXPECT_TRUE(WriteWholeFile(Path(name), bytes));
        return Wide(Path(name));
    }
};

TEST_F(FlacInput, EveryDepthAndChannelCountComesOutAsTheWavLayout) {
    for (unsigned bits : {8u, 12u, 16u, 20u, 24u, 32u}) {
        for (unsigned channels : {1u, 2u, 6u, 8u}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(channels) + " channels");
            const uint32_t frames = 3001;
            const std::vector<int32_t> samples = Signal(channels, bits, frames);
            const std::wstring path = Write("in.flac", EncodeFlac(samples, channels, bits));
            std::string error;
            std::unique_ptr<pcm_input::Input> pcm = OpenFlac(path, &error);
            ASSERT_NE(pcm, nullptr) << error;
            const pcm_input::Format& format = pcm->format();
            const unsigned container = (bits + 7) / 8 * 8;
            EXPECT_EQ(format.channels, channels);
            EXPECT_EQ(format.sampleRate, kRate);
            EXPECT_EQ(format.bitsPerSample, container);
            EXPECT_FALSE(format.isFloat);
            EXPECT_EQ(format.blockAlign, channels * container / 8);
            EXPECT_EQ(format.dataBytes, uint64_t(frames) * format.blockAlign);
            std::string bytes;
            ASSERT_TRUE(ReadAll(pcm.get(), 1000, &bytes, &error)) << error;
            EXPECT_TRUE(bytes == WavBytes(samples, bits)) << "the samples differ";
        }
    }
}

// Another encoder's files, against another decoder's output in the WAV layout.
TEST_F(FlacInput, ReadsWhatNativeFfmpegWritesAsFfmpegDecodesIt) {
    struct Case {
        const char* name;
        int channels;
        const char* sampleFormat;  // what ffmpeg encodes from
        const char* raw;           // the WAV layout, as ffmpeg writes it
    };
    const Case cases[] = {{"16-bit stereo", 2, "s16", "s16le"}, {"24-bit 5.1", 6, "s32", "s24le"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flac = Path("ffmpeg.flac"), raw = Path("ffmpeg.raw");
        // A tone of its own in each channel, to show the order.
        std::string tones;
        for (int k = 0; k < c.channels; ++k)
            tones += (k ? "|" : "") + std::string("sin(") + std::to_string(300 + 110 * k) +
                     "*2*PI*t)*" + std::to_string(0.95 - 0.1 * k);
        NativeResult made = Native("ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + tones +
                                   ":s=44100:d=0.5:c=" + (c.channels == 2 ? "stereo" : "5.1") +
                                   "' -sample_fmt " + c.sampleFormat +
                                   (c.channels == 6 ? " -bits_per_raw_sample 24" : "") +
                                   " -c:a flac " + ShellPath(flac) + " && ffmpeg -v error -y -i " +
                                   ShellPath(flac) + " -f " + c.raw + " " + ShellPath(raw));
        ASSERT_EQ(made.exitCode, 0) << made.err;
        std::string expected, bytes, error;
        ASSERT_TRUE(ReadWholeFile(raw, &expected));
        std::unique_ptr<pcm_input::Input> pcm = OpenFlac(Wide(flac), &error);
        ASSERT_NE(pcm, nullptr) << error;
        EXPECT_EQ(pcm->format().channels, c.channels);
        ASSERT_TRUE(ReadAll(pcm.get(), 1000, &bytes, &error)) << error;
        EXPECT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(bytes == expected) << "the samples differ";
    }
}

TEST_F(FlacInput, CountsTheSamplesWhenTheHeaderDoesNotSay) {
    const std::vector<int32_t> samples = Signal(2, 16, 2500);
    std::string flac = EncodeFlac(samples, 2, 16);
    ClearTotalSamples(&flac);
    const std::wstring path = Write("unknown.flac", flac);
    std::string error;
    std::unique_ptr<pcm_input::Input> pcm = OpenFlac(path, &error);
    ASSERT_NE(pcm, nullptr) << error;
    EXPECT_EQ(pcm->format().dataBytes, 2500u * 4);
    std::string bytes;
    // One frame at a time, and a piece larger than what is left at the end.
    ASSERT_TRUE(ReadAll(pcm.get(), 1, &bytes, &error)) << error;
    EXPECT_TRUE(bytes == WavBytes(samples, 16));
}

// Some taggers put an ID3v2 tag before the stream marker; libFLAC skips it.
TEST_F(FlacInput, ReadsAFileWithAnId3TagInFront) {
    const std::vector<int32_t> samples = Signal(1, 16, 1200);
    const std::string id3 = std::string("ID3\x03\0\0\0\0\0\x0A", 10) + std::string(10, '\0');
    const std::wstring path = Write("id3.flac", id3 + EncodeFlac(samples, 1, 16));
    std::string error, bytes;
    std::unique_ptr<pcm_input::Input> pcm = OpenFlac(path, &error);
    ASSERT_NE(pcm, nullptr) << error;
    ASSERT_TRUE(ReadAll(pcm.get(), 1000, &bytes, &error)) << error;
    EXPECT_TRUE(bytes == WavBytes(samples, 16));
}

TEST_F(FlacInput, DamageFailsWithASentence) {
    const std::vector<int32_t> samples = Signal(2, 16, 4000);
    const std::string good = EncodeFlac(samples, 2, 16);
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    std::string flipped = good, md5 = good, shorter = good, longer = good, oneMore = good;
    flipped[good.size() * 2 / 3] ^= 0x10;
    md5[kStreamInfo + 18 + 5] ^= 0x01;  // inside the signature, after the 18 bytes before it
    SetTotalSamples(&shorter, 3000);
    SetTotalSamples(&longer, 4500);
    SetTotalSamples(&oneMore, 4001);
    const Case cases[] = {
        {"a flipped byte in a frame", flipped, "damaged"},
        {"a wrong MD5 signature", md5, "do not match its MD5 signature"},
        {"cut in the middle of a frame", good.substr(0, good.size() - 700), "damaged near"},
        {"fewer samples in the header than in the file", shorter, "more samples than its header"},
        {"more samples in the header than in the file", longer, "ends early"},
        // Seconds would read 0.091 s of 0.091 s.
        {"one sample more in the header", oneMore, "ends early, at sample 4000 of 4001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Write("damaged.flac", c.bytes);
        std::string error;
        std::unique_ptr<pcm_input::Input> pcm = OpenFlac(path, &error);
        if (pcm) {
            std::string bytes;
            EXPECT_FALSE(ReadAll(pcm.get(), 1000, &bytes, &error));
        }
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // The good file passes the same reading.
    const std::wstring path = Write("good.flac", good);
    std::string error, bytes;
    std::unique_ptr<pcm_input::Input> pcm = OpenFlac(path, &error);
    ASSERT_NE(pcm, nullptr) << error;
    EXPECT_TRUE(ReadAll(pcm.get(), 1000, &bytes, &error)) << error;
}

TEST_F(FlacInput, RefusesWhatIsNotFlac) {
    const std::string flac = EncodeFlac(Signal(1, 16, 100), 1, 16);
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"a WAV file", "RIFF\x24\0\0\0WAVEfmt " + std::string(28, '\0'), "not a FLAC file"},
        {"shorter than the marker", "fLa", "not a FLAC file"},
        {"the marker and no stream information", "fLaC" + std::string(64, '\x55'),
         "not a FLAC file"},
        {"cut inside the stream information", flac.substr(0, 20), "not a FLAC file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Write("not.flac", c.bytes);
        std::string error;
        EXPECT_EQ(OpenFlac(path, &error), nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find("in.flac: "), 0u) << "named: " << error;
    }
    auto sniff = [](const std::string& bytes) {
        MemorySource memory(bytes);
        return flac_input::Sniff(memory.Source());
    };
    EXPECT_TRUE(sniff(flac));
    EXPECT_FALSE(sniff("RIFF"));
    EXPECT_FALSE(sniff("flac"));
    uint64_t at = 0;
    const std::string junkFirst = "junk" + flac;
    MemorySource junk(junkFirst);
    EXPECT_TRUE(flac_input::MarkerAfterJunk(junk.Source(), &at));
    EXPECT_EQ(at, 4u);
    MemorySource none(std::string(100, 'x'));
    EXPECT_FALSE(flac_input::MarkerAfterJunk(none.Source(), &at));
}

// Where each frame starts in a file of EncodeFlac's.
std::vector<size_t> FrameStarts(const std::string& flac) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 1 < flac.size(); ++i)
        if (uint8_t(flac[i]) == 0xFF && (uint8_t(flac[i + 1]) & 0xFE) == 0xF8 &&
            (starts.empty() || i > starts.back() + 16))
            starts.push_back(i);
    return starts;
}

// Small streams cut at each region, with a frame missing and with flipped bits, with and
// without a total length and MD5 signature (as a streaming writer leaves them), judged against
// the verdict of `flac -t` and, where both take one, the samples of `flac -d`. The rows where
// this reader refuses what flac -t takes say why.
TEST_F(FlacInput, FuzzedStreamsAsFlacJudgesThem) {
    const std::vector<int32_t> samples = Signal(2, 16, 4000);
    const std::string whole = EncodeFlac(samples, 2, 16, {"TITLE=fuzz"});
    std::string streamed = whole;
    ClearTotalSamples(&streamed);
    for (size_t i = 18; i < 34; ++i) streamed[kStreamInfo + i] = 0;  // the MD5 signature
    const std::vector<size_t> frames = FrameStarts(whole);
    ASSERT_GE(frames.size(), 6u);
    const size_t first = frames[0], middle = frames[3], last = frames.back();
    struct Case {
        std::string name;
        std::string bytes;
        const char* ours;               // null: taken; else the sentence's part
        const char* differs = nullptr;  // why flac -t's verdict is not ours
    };
    std::vector<Case> cases;
    for (const bool isStreamed : {false, true}) {
        const std::string& good = isStreamed ? streamed : whole;
        const std::string kind = isStreamed ? "streamed, " : "";
        auto flip = [&](size_t at, int bit) {
            std::string b = good;
            b[at] = char(b[at] ^ (1 << bit));
            return b;
        };
        cases.push_back({kind + "whole", good, nullptr});
        cases.push_back({kind + "cut inside the stream information", good.substr(0, 30),
                         "not a FLAC file"});
        cases.push_back({kind + "cut inside the comments", good.substr(0, first - 10),
                         "metadata"});
        cases.push_back({kind + "cut before the first frame", good.substr(0, first),
                         "holds no audio frame",
                         isStreamed ? "flac -t takes a stream of no frames; it would encode "
                                      "to a silent empty file"
                                    : nullptr});
        cases.push_back({kind + "cut inside the first frame", good.substr(0, first + 40),
                         "damaged near 0.000 s"});
        cases.push_back({kind + "cut inside a middle frame", good.substr(0, middle + 100),
                         "damaged near"});
        cases.push_back({kind + "cut one byte short", good.substr(0, good.size() - 1),
                         "damaged near"});
        cases.push_back({kind + "a frame missing", good.substr(0, middle) + good.substr(frames[4]),
                         isStreamed ? nullptr : "MD5 signature"});
        cases.push_back({kind + "a bit flipped in a frame's samples", flip(middle + 200, 3),
                         "damaged near"});
        cases.push_back({kind + "a bit flipped in a frame header", flip(middle + 2, 4),
                         "damaged near"});
        cases.push_back({kind + "a bit flipped in the last frame", flip(last + 30, 0),
                         "damaged near"});
        // The comment block's vendor length, little-endian, after STREAMINFO's 38 bytes.
        cases.push_back({kind + "a bit flipped in the comments' length",
                         flip(kStreamInfo + 34 + 4 + 3, 6), "metadata block is broken"});
        // Without a length to miss, a stream cut between frames is a whole one.
        cases.push_back({kind + "cut at a frame boundary", good.substr(0, middle),
                         isStreamed ? nullptr : "ends early"});
    }
    std::vector<std::string> commands;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "fuzz" + std::to_string(i) + ".flac";
        ASSERT_TRUE(WriteWholeFile(Path(name), cases[i].bytes));
        const std::string file = ShellPath(Path(name));
        commands.push_back("flac -s -t " + file + " 2>/dev/null; echo $?; flac -s -f -d "
                           "--force-raw-format --endian=little --sign=signed -o " + file +
                           ".raw " + file + " 2>/dev/null");
    }
    const std::vector<NativeResult> verdicts = RunNativeAll(Folder(), commands);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (verdicts[i].out.empty()) {
            GTEST_SKIP() << "flac is not installed: " << verdicts[i].err;
        }
        const bool flacTakes = verdicts[i].out.substr(0, 2) == "0\n";
        std::string error, bytes;
        std::unique_ptr<pcm_input::Input> pcm =
            OpenFlac(Wide(Path("fuzz" + std::to_string(i) + ".flac")), &error);
        const bool weTake = pcm && ReadAll(pcm.get(), 1000, &bytes, &error);
        EXPECT_EQ(weTake, c.ours == nullptr) << error;
        if (c.ours) {
            EXPECT_NE(error.find(c.ours), std::string::npos) << error;
        }
        EXPECT_EQ(weTake != flacTakes, c.differs != nullptr)
            << "flac -t " << (flacTakes ? "takes" : "refuses") << " it";
        if (weTake && flacTakes) {
            std::string decoded;
            ASSERT_TRUE(ReadWholeFile(Path("fuzz" + std::to_string(i) + ".flac.raw"), &decoded));
            EXPECT_EQ(bytes.size(), decoded.size());
            EXPECT_TRUE(bytes == decoded) << "not the samples of flac -d";
        }
    }
}


TEST_F(FlacInput, OpensAWideFileName) {
    const std::vector<int32_t> samples = Signal(2, 24, 1500);
    const std::string flac = EncodeFlac(samples, 2, 24);
    const std::wstring path = Wide(Folder()) + L"\\caf\u00e9 \u65e5\u672c \u0436.flac";
    FILE* file = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(flac.data(), 1, flac.size(), file), flac.size());
    fclose(file);
    std::string error, bytes;
    {
        std::unique_ptr<pcm_input::Input> pcm = OpenFlac(path, &error);
        ASSERT_NE(pcm, nullptr) << error;
        ASSERT_TRUE(ReadAll(pcm.get(), 700, &bytes, &error)) << error;
    }
    EXPECT_TRUE(bytes == WavBytes(samples, 24));
    EXPECT_EQ(_wremove(path.c_str()), 0);
}

}  // namespace
}  // namespace m4atest
