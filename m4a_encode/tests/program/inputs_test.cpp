// The input kinds libsndfile reads (AIFF, AIFF-C none/sowt/fl32/fl64, W64, CAF), with the real
// modules: files of the same samples as a WAV file give its AAC stream, a folder takes them in,
// and an AIFF file's tags (its ID3 chunk, its NAME/AUTH/ANNO/(c) chunks) reach the output.
#include <stdlib.h>

#include <map>

#include "m4a_encode/tests/program/program_fixture.h"

namespace m4atest {
namespace {

std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// An AIFF chunk, padded to an even size.
std::string AiffChunk(const std::string& id, const std::string& body) {
    return id + Be32(uint32_t(body.size())) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

// A mono 16-bit AIFF file at 44.1 kHz of `frames` samples of a ramp, with `extra` chunks.
std::string SmallAiff(uint32_t frames, const std::string& extra) {
    // COMM: channels, frames, bits, and 44100 as an 80-bit extended float.
    const std::string comm = std::string("\0\x01", 2) + Be32(frames) + std::string("\0\x10", 2) +
                             std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
    std::string samples;
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t v = int16_t((i * 97) % 20000 - 10000);
        samples += char(uint16_t(v) >> 8);
        samples += char(v & 0xFF);
    }
    const std::string body = "AIFF" + AiffChunk("COMM", comm) + extra +
                             AiffChunk("SSND", std::string(8, '\0') + samples);
    return "FORM" + Be32(uint32_t(body.size())) + body;
}

TEST_F(M4aEncodeFaults, AiffW64AndCafGiveTheStreamOfTheWavAndAiffTagsCarry) {
    ASSERT_TRUE(CreateDirectoryA(Path("in").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("out").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("in\\s16.wav"), ToneWav(2, 44100, 16, false, 1.5)));
    ASSERT_TRUE(WriteWholeFile(Path("in\\s24.wav"), ToneWav(2, 48000, 24, false, 0.8)));
    const std::string s16 = ShellPath(Path("in\\s16.wav")), s24 = ShellPath(Path("in\\s24.wav"));
    // From the WAV files: name, ffmpeg's output options.
    const struct {
        const char* name;
        const std::string* from;
        const char* options;
    } made[] = {
        {"none.aiff", &s16, "-c:a pcm_s16be -f aiff"},
        {"sowt.aifc", &s16, "-c:a pcm_s16le -f aiff"},
        {"none24.aif", &s24, "-c:a pcm_s24be -f aiff"},
        {"fl32.aifc", &s16, "-c:a pcm_f32be -f aiff"},
        {"f32.wav", &s16, "-c:a pcm_f32le -f wav"},
        {"fl64.aifc", &s24, "-c:a pcm_f64be -f aiff"},
        {"f64.wav", &s24, "-c:a pcm_f64le -f wav"},
        {"pcm16.w64", &s16, "-c:a pcm_s16le -f w64"},
        {"pcm24.w64", &s24, "-c:a pcm_s24le -f w64"},
        {"..\\s16.caf", &s16, "-c:a pcm_s16be -f caf"},  // beside the folder, alone
        {"id3.aiff", &s16,
         "-c:a pcm_s16be -write_id3v2 1 -metadata title=Id3Title -metadata artist=Id3Artist "
         "-metadata album=Alb -metadata track=3/9 -f aiff"},
    };
    std::vector<std::string> commands;
    for (const auto& m : made)
        commands.push_back("ffmpeg -v error -i " + *m.from + " " + m.options + " " +
                           ShellPath(Path(std::string("in\\") + m.name)));
    for (const NativeResult& r : RunNativeAll(Folder(), commands)) ASSERT_EQ(r.exitCode, 0) << r.err;
    // Text chunks as Mac programs write them, under an ID3 chunk that names the title too.
    ASSERT_TRUE(WriteWholeFile(
        Path("texts.aiff"),
        SmallAiff(20000, AiffChunk("NAME", "Chunk Title") + AiffChunk("AUTH", "Chunk Artist") +
                             AiffChunk("ANNO", "a note") + AiffChunk("(c) ", "2001 Someone"))));

    std::vector<Child> children;
    children.push_back(StartEncode("-q -o out in", real_));
    children.push_back(StartEncode("texts.aiff texts.m4a", real_));
    const std::vector<HostRun> runs = WaitAll(children);
    for (const HostRun& run : runs) {
        ASSERT_FALSE(run.hung);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }

    // Output, the output of the same samples as WAV.
    const std::vector<std::pair<std::string, std::string>> same = {
        {"none", "s16"},  {"sowt", "s16"},  {"none24", "s24"}, {"fl32", "f32"},
        {"fl64", "f64"}, {"pcm16", "s16"}, {"pcm24", "s24"},  {"id3", "s16"},
    };
    std::vector<std::string> outputs;
    for (const char* name : {"s16", "s24", "none", "sowt", "none24", "fl32", "f32", "fl64", "f64", "pcm16",
                             "pcm24", "id3"})
        outputs.push_back(Path(std::string("out\\") + name + ".m4a"));
    HostRun caf = Encode("s16.caf caf.m4a", real_);
    ASSERT_EQ(caf.exitCode, 0) << caf.err;
    outputs.push_back(Path("caf.m4a"));
    std::map<std::string, std::string> streams = AacStreams(Folder(), outputs);
    for (const auto& pair : same)
        EXPECT_TRUE(streams[Path("out\\" + pair.first + ".m4a")] ==
                    streams[Path("out\\" + pair.second + ".m4a")])
            << pair.first << " and " << pair.second << " differ";
    EXPECT_TRUE(streams[Path("caf.m4a")] == streams[Path("out\\s16.m4a")]) << "CAF";
    EXPECT_FALSE(streams[Path("out\\s16.m4a")] == streams[Path("out\\s24.m4a")]);
    NativeResult lengths = ProbeLengths(Folder(), {Path("out\\none24.m4a"), Path("caf.m4a")});
    EXPECT_EQ(Lines(lengths.out), (std::vector<std::string>{"38400", "66150"})) << lengths.err;

    const auto items = MutagenItems(Folder(), {Path("out\\id3.m4a"), Path("texts.m4a"),
                                               Path("out\\pcm16.m4a")});
    EXPECT_EQ(items[0].at("\xC2\xA9nam"), "Id3Title");
    EXPECT_EQ(items[0].at("\xC2\xA9" "ART"), "Id3Artist");
    EXPECT_EQ(items[0].at("\xC2\xA9" "alb"), "Alb");
    EXPECT_EQ(items[0].at("trkn"), "3/9");
    EXPECT_EQ(items[1].at("\xC2\xA9nam"), "Chunk Title");
    EXPECT_EQ(items[1].at("\xC2\xA9" "ART"), "Chunk Artist");
    EXPECT_EQ(items[1].at("\xC2\xA9" "cmt"), "a note");
    EXPECT_EQ(items[1].at("cprt"), "2001 Someone");
    EXPECT_EQ(items[2].count("\xC2\xA9nam"), 0u) << "W64 carries no tags";
}

// Inputs whose samples cannot be used: refused in a sentence, exit 1, and no output made, or
// the old one kept byte for byte. A FLAC file's MD5 signature is only checked once every sample
// was encoded, so that file fails at the very end, when an output is all but finished.
TEST_F(M4aEncodeFaults, InputsWhoseSamplesCannotBeUsedAreRefused) {
    const struct {
        const char* name;
        const char* file;
        const char* made;  // ffmpeg's options for the file, from a sine
        bool badMd5;       // one byte of STREAMINFO's MD5 signature flipped
        const char* message;
        const char* output;
        bool old;  // the output holds an old file, else none
    } rows[] = {
        // What libsndfile opens but is not PCM.
        {"A-law AIFF-C", "alaw.aifc", "-c:a pcm_alaw -f aiff", false,
         "alaw.aifc: its samples are compressed", "alaw.m4a", false},
        {"FLAC with a wrong MD5 signature", "md5.flac", "-ac 2 -ar 44100 -c:a flac -f flac", true,
         "the FLAC file's samples do not match its MD5 signature", "md5.m4a", true},
    };
    std::vector<Child> children;
    for (const auto& c : rows) {
        const std::string file = Path(c.file);
        NativeResult made = Native("ffmpeg -v error -f lavfi -i sine=d=0.5 " +
                                   std::string(c.made) + " " + ShellPath(file));
        ASSERT_EQ(made.exitCode, 0) << made.err;
        if (c.badMd5) {
            // "fLaC", the STREAMINFO block's header, then 18 bytes before the 16 of MD5.
            std::string flac;
            ASSERT_TRUE(ReadWholeFile(file, &flac));
            ASSERT_EQ(flac.compare(0, 4, "fLaC"), 0);
            ASSERT_NE(flac.substr(26, 16), std::string(16, '\0')) << "ffmpeg wrote no MD5";
            flac[30] = char(flac[30] ^ 0x40);
            ASSERT_TRUE(WriteWholeFile(file, flac));
        }
        if (c.old) {
            ASSERT_TRUE(WriteWholeFile(Path(c.output), kOld));
        }
        children.push_back(StartEncode(std::string(c.file) + " " + c.output, real_));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        if (!c.old) {
            ExpectOneLineFailure(runs[i], c.message, Path(c.output), c.name);
            continue;
        }
        EXPECT_FALSE(runs[i].hung) << c.name;
        EXPECT_EQ(runs[i].exitCode, 1) << c.name;
        EXPECT_EQ(runs[i].err, std::string("m4a-encode: ") + c.message + "\n") << c.name;
        ExpectOldOutputAndNothingOfOurs(c.name, Folder(), TempFolder(), c.output);
    }
}

}  // namespace
}  // namespace m4atest

namespace m4atest {
namespace {

// The rate an input is encoded at: a 192 kHz 24-bit FLAC at 48 kHz by default, its valid length
// (iTunSMPB) the input's duration at 48 kHz within a sample and the summary saying so; --rate
// HZ for any input; --rate keep leaves a rate the plug-in refuses to be refused; a rate it
// refuses is no --rate.
TEST_F(M4aEncodeFaults, InputsAreResampledToARateThePluginTakes) {
    const uint64_t frames = 576002;  // 3.00001 s at 192 kHz: 144000.5 frames at 48 kHz
    NativeResult made = Native(
        "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=192000 -af "
        "volume=-6dB,atrim=end_sample=" + std::to_string(frames) +
        " -ac 2 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 " + ShellPath(Path("hi.flac")) +
        " && ffmpeg -v error -f lavfi -i sine=sample_rate=7350:d=1 " + ShellPath(Path("low.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_TRUE(WriteWholeFile(Path("in48.wav"), ToneWav(2, 48000, 16, false, 1.0)));
    std::vector<Child> children;
    children.push_back(StartEncode("--progress hi.flac hi.m4a", real_));
    children.push_back(StartEncode("low.wav low.m4a", real_));
    children.push_back(StartEncode("--rate 44100 in48.wav to44.m4a", real_));
    children.push_back(StartEncode("--rate keep hi.flac kept.m4a", real_));
    children.push_back(StartEncode("--rate 7350 low.wav no.m4a", real_));
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(runs[i].exitCode, 0) << i << ": " << runs[i].err;
    EXPECT_TRUE(Contains(runs[0].err, "48000 Hz from 192000 Hz")) << runs[0].err;
    EXPECT_EQ(runs[3].exitCode, 1) << runs[3].err;
    EXPECT_TRUE(Contains(runs[3].err, "192000 Hz")) << runs[3].err;
    EXPECT_FALSE(FileExists(Path("kept.m4a")));
    EXPECT_EQ(runs[4].exitCode, 2) << runs[4].err;
    EXPECT_TRUE(Contains(runs[4].err, "--rate wants keep or a rate the plug-in takes"))
        << runs[4].err;

    NativeResult lengths =
        ProbeLengths(Folder(), {Path("hi.m4a"), Path("low.m4a"), Path("to44.m4a")});
    EXPECT_EQ(Lines(lengths.out), (std::vector<std::string>{"144001", "8000", "44100"}))
        << lengths.err;
    const auto items = MutagenItems(Folder(), {Path("hi.m4a")});
    // The valid length in iTunSMPB's fourth field, within a sample of 144000.5.
    const std::string smpb = items[0].at("----:com.apple.iTunes:iTunSMPB");
    const long long valid = strtoll(smpb.substr(28, 16).c_str(), nullptr, 16);
    EXPECT_LE(std::llabs(2 * valid - 288001), 2) << smpb;
    EXPECT_GE(Decode(Path("hi.m4a")).size() / 4, 144001u);  // decodes whole
}

}  // namespace
}  // namespace m4atest
