// One file encoded: what reaches the encoder, what the output holds, the inputs that cannot
// be encoded, the destinations that cannot be written, the modules that fail midway.
#include <math.h>
#include <string.h>

#include <map>

#include "m4a_encode/tests/program/program_fixture.h"

namespace m4atest {
namespace {

TEST_F(M4aEncode, RealAudioComesOutAsAnM4aHoldingExactlyTheAacStream) {
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=3 -ac 2 -ar 44100";
    NativeResult made =
        Native("ffmpeg -v error -y " + tone + " -c:a pcm_s16le " + ShellPath(Path("in.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    made = FfmpegAdts(Folder(), tone, Path("in.aac"), "-b:a 128k");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    AacControl("rate=44100\nchannels=2\nadts=" + Path("in.aac") + "\n");

    // A configuration file named without a folder lands in the working folder.
    HostRun run = Run("--bitrate 192 --config cfg.ini --plugin \"" + plugin_ +
                      "\\enc_m4a.dll\" in.wav out.m4a");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The frames are ffmpeg's at 128 kbit/s: the rate the file holds is what gets told.
    EXPECT_EQ(run.err,
              "m4a-encode: 192 kbit/s is beyond what AAC LC carries at 44100 Hz stereo; encoded "
              "at 127 kbit/s\n");
    std::string stored;
    EXPECT_TRUE(ReadWholeFile(Path("cfg.ini"), &stored));
    EXPECT_EQ(stored, "") << "--bitrate leaves the stored setting alone";

    ExpectValidMp4(Path("out.m4a"));
    std::string fromM4a = Decode(Path("out.m4a"));
    std::string fromAdts = Decode(Path("in.aac"));
    EXPECT_GT(fromAdts.size(), 44100u * 4 * 2);
    EXPECT_TRUE(fromM4a == fromAdts) << fromM4a.size() << " vs " << fromAdts.size() << " bytes";

    // The encoder got the WAV's format and all its samples (three seconds, as ffmpeg made
    // them), then the flush calls.
    std::vector<LogLine> create = AacLog("create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_TRUE(Contains(create[0].raw, "channels=2 rate=44100 bits=16")) << create[0].raw;
    EXPECT_TRUE(Contains(create[0].raw, "conf=conf:192000")) << create[0].raw;
    std::vector<LogLine> encode = AacLog("encode");
    ASSERT_GE(encode.size(), 2u);
    EXPECT_EQ(AacFed(), 3u * 44100 * 4);
    EXPECT_EQ(encode.back().Text("inputBytes"), "0");
    EXPECT_EQ(encode.back().Text("result"), "0");
    EXPECT_EQ(AacLog("destroy").size(), 1u) << "the plug-in's encoder was destroyed";
    EXPECT_EQ(ListFolder(TempFolder()).size(), 0u) << "temporary file left";
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
}

// Every form of WAV file, whole or damaged, as tools write it or as it breaks, run through the
// whole program: each either gives a whole MP4 of every sample frame it holds or fails with
// the reason it calls for, on one line, and no output. The outcomes are worked out from the
// file's layout (tests/support/wav_builder.h) and the generators' own counts, not asked of the
// reader the program uses.
TEST_F(M4aEncode, WavsGiveEveryFrameOrFailWithTheReason) {
    NativeResult made = Native(
        "set -e; ffmpeg -v error -y -f lavfi -i sine=duration=0.5 -ar 44100 -ac 2 -c:a aac -f "
        "adts " + ShellPath(Path("frames.aac")) +
        "; ffmpeg -v error -y -f lavfi -i sine=duration=1.5 -ac 2 -ar 44100 -c:a pcm_s16le "
        "-f wav - | cat > " + ShellPath(Path("piped.wav")) +
        "; ffmpeg -v error -y -f lavfi -i sine=duration=1.5 -ac 2 -ar 44100 -c:a pcm_s16le "
        "-rf64 always " + ShellPath(Path("rf64.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string piped, rf64;
    ASSERT_TRUE(ReadWholeFile(Path("piped.wav"), &piped));
    ASSERT_TRUE(ReadWholeFile(Path("rf64.wav"), &rf64));
    ASSERT_EQ(piped.compare(0, 4, "RIFF"), 0);
    ASSERT_EQ(rf64.compare(0, 4, "RF64"), 0);
    // The fake reports its own stream format, so every WAV it is given is encodable.
    const std::string replay = "rate=44100\nchannels=2\nadts=" + Path("frames.aac") + "\n";
    // Rows whose refusal is the plug-in's or the encoder's, not the reader's.
    const std::string plain = "results=380,380\n", noEncoder = "create_fails=1\n" + plain;

    // 16-bit stereo, 2000 frames.
    const std::string base = PcmWav(2, 44100, 16, 2000);
    using namespace pcm_wav;
    auto put = [&](size_t at, const std::string& with) { return Patched(base, at, with); };
    auto cut = [&](size_t size) { return base.substr(0, size); };
    const std::string data = Chunk("data", Samples(4410, 2, 16));
    const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
    const std::string rf64Head = "RF64" + Le32(0xFFFFFFFF) + "WAVE";
    std::string truncated = PcmWav(2, 44100, 16, 4410);
    truncated.resize(truncated.size() / 2);
    const char* const kTruncated =
        "truncated or damaged (a chunk declares more bytes than the file holds)";
    const char* const kBitsRefused =
        "bits per sample not 8, 16, 24 or 32 (32 or 64 for floating point)";
    const struct {
        const char* name;
        std::string bytes;
        uint64_t frames;      // sample frames encoded; 0: refused
        const char* message;  // the reason after "m4a-encode: NAME.wav: " (`whole`) or a part
        bool whole = true;
        const std::string* control = nullptr;  // the fake AAC module's; default `replay`
        bool noFile = false;
    } rows[] = {
        {"whole", base, 2000, nullptr},
        {"riff-size", put(kRiffSize, Le32(12345)), 2000, nullptr},  // ignored
        {"byte-rate", put(kByteRate, Le32(1)), 2000, nullptr},      // and so is this
        // One frame; the rest is no chunk, which the run warns of.
        {"data-size-4", put(kDataSize, Le32(4)), 1,
         "its data chunk says 4 bytes, and 7996 more bytes that are no chunk follow; "
         "--ignore-length reads them as samples"},
        {"data-size-0", put(kDataSize, Le32(0)), 2000, nullptr},  // the rest of the file
        {"data-size-ones", put(kDataSize, Le32(0xFFFFFFFF)), 2000, nullptr},
        // As tools write them: to a pipe (sizes left open), RF64, an empty data chunk's size
        // before samples that run to the end.
        {"piped", piped, 66150, nullptr},
        {"rf64", rf64, 66150, nullptr},
        {"zero", Riff(fmt + Chunk("data", Samples(44100, 2, 16), 0), 0), 44100, nullptr},
        {"riff-cut", cut(7), 0, "not a RIFF/WAVE file"},
        {"wave-id", put(kWaveId, "WAVF"), 0, "not a RIFF/WAVE file"},
        {"rf64-id", put(0, "RF64"), 0, "RF64 file without a ds64 chunk"},
        {"fmt-cut", cut(30), 0, kTruncated},
        {"samples-cut", cut(5000), 0, kTruncated},
        {"data-size-past-end", put(kDataSize, Le32(8001)), 0, kTruncated},
        {"fmt-id", put(kFmtId, "fmx "), 0, "no fmt chunk"},
        {"fmt-size", put(kFmtSize, Le32(14)), 0, "fmt chunk too short"},
        {"data-header-cut", cut(kDataSize), 0, "no data chunk"},
        {"data-id", put(kDataId, "dat "), 0, "no data chunk"},
        {"tag-float", put(kFormatTag, Le16(3)), 0, kBitsRefused},
        {"channels-0", put(kChannels, Le16(0)), 0, "zero channels"},
        {"channels-9", put(kChannels, Le16(9)), 0, "more than 8 channels"},
        {"rate-0", put(kRate, Le32(0)), 0, "sample rate out of range"},
        {"block-align", put(kBlockAlign, Le16(3)), 0,
         "block align does not match channels and bits per sample"},
        {"bits-12", put(kBits, Le16(12)), 0, kBitsRefused},
        {"data-size-odd", put(kDataSize, Le32(7999)), 0, "data chunk ends inside a sample frame"},
        {"two-data", Riff(fmt + Chunk("data", "") + Chunk("data", Samples(44100, 2, 16))), 0,
         "an empty data chunk comes before another data chunk"},
        {"stray",
         Riff(Chunk("data", Samples(2, 2, 16)) + fmt + Chunk("data", Samples(22050, 2, 16))), 0,
         "the data chunk comes before the fmt chunk"},
        {"wrap",
         rf64Head + Chunk("ds64", std::string(8, '\0') + Le32(0xFFFFFFF0) + Le32(0xFFFFFFFF) +
                                      std::string(12, '\0')) +
             fmt + Chunk("data", Samples(22050, 2, 16), 0xFFFFFFFF),
         0, kTruncated},
        {"nothing", rf64Head + Chunk("ds64", std::string(28, '\0')) + fmt +
                        Chunk("data", "ab", 0xFFFFFFFF),
         0, "the data chunk holds no whole sample frame"},
        {"mp3", "ID3\x03 an mp3 perhaps, long enough", 0, "not a RIFF/WAVE file", false, &plain},
        {"truncated", truncated, 0, "truncated", false, &plain},
        {"no-fmt", Riff(data), 0, "no fmt chunk", false, &plain},
        {"no-data", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16))), 0, "no data chunk", false,
         &plain},
        {"compressed", Riff(Chunk("fmt ", FmtBody(2, 2, 44100, 4, 2048)) + data), 0, "not PCM",
         false, &plain},
        {"zero-channels", Riff(Chunk("fmt ", FmtBody(1, 0, 44100, 16, 4)) + data), 0,
         "zero channels", false, &plain},
        {"rate-refused", PcmWav(1, 7350, 16, 100), 0,
         "the encoder refused the input (7350 Hz, 1 channel, 16 bits)", false, &plain},
        {"no-encoder", PcmWav(2, 44100, 16, 100), 0, "refused", false, &noEncoder},
        {"missing", "", 0, "no such file", false, &plain, true},
    };
    // All at once: each run has files of its own, and the runs take most of the time.
    std::vector<Child> children;
    for (const auto& row : rows) {
        const std::string name = row.name;
        if (!row.noFile) {
            ASSERT_TRUE(WriteWholeFile(Path(name + ".wav"), row.bytes));
        }
        AacControl(row.control ? *row.control : replay, name);
        // At the input's own rate: a rate the plug-in refuses is the plug-in's to refuse.
        children.push_back(StartEncode("--rate keep " + name + ".wav " + name + ".m4a"));
    }
    std::vector<HostRun> runs = WaitAll(children);
    std::vector<std::string> encoded;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& row = rows[i];
        const std::string name = row.name;
        const HostRun& run = runs[i];
        EXPECT_FALSE(run.hung) << name;
        if (run.hung) continue;  // and the others are still looked at
        if (row.frames == 0) {
            ExpectOneLineFailure(run, row.message, Path(name + ".m4a"), name);
            if (row.whole) {
                EXPECT_EQ(run.err, "m4a-encode: " + name + ".wav: " + row.message + "\n") << name;
            }
            EXPECT_EQ(AacFed(name), 0u) << name;
        } else {
            EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
            EXPECT_EQ(run.err, row.message ? "m4a-encode: " + name + ".wav: " + row.message + "\n"
                                           : std::string())
                << name;
            EXPECT_EQ(AacFed(name), row.frames * 4) << name << ": every sample frame";
            ExpectWholeOutput(Path(name + ".m4a"));
            encoded.push_back(Path(name + ".m4a"));
        }
    }
    std::vector<std::string> probes;
    for (const std::string& m4a : encoded) probes.push_back(ProbeCommand(m4a));
    const std::vector<NativeResult> probed = RunNativeAll(Folder(), probes);
    for (size_t i = 0; i < encoded.size(); ++i)
        EXPECT_EQ(ProbeComplaintsIn(probed[i]), "") << encoded[i];
    // Both outcomes, each more than a few times, as the table grows or shrinks.
    EXPECT_GT(encoded.size(), 5u);
    EXPECT_GT(runs.size() - encoded.size(), 5u);
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// RF64 written to a pipe (its ds64 sizes left 0), through the whole chain with the real
// modules: the file states every input sample.
TEST_F(M4aEncodeFaults, StreamedRf64IsEncodedWhole) {
    NativeResult made = Native(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1.5 -ac 2 -ar 44100 "
        "-c:a pcm_s16le -rf64 always -f wav - | cat > " + ShellPath(Path("streamed.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string streamed;
    ASSERT_TRUE(ReadWholeFile(Path("streamed.wav"), &streamed));
    ASSERT_EQ(streamed.compare(0, 4, "RF64"), 0);
    ASSERT_EQ(streamed.compare(20, 24, std::string(24, '\0')), 0) << "ds64's sizes are not 0";
    HostRun run = Encode("streamed.wav old.m4a", real_);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectValidMp4(Path("old.m4a"));
    ExpectWholeOutput(Path("old.m4a"));
    NativeResult probe = ProbeLengths(Folder(), {Path("old.m4a")});
    EXPECT_EQ(probe.out, "66150\n") << probe.err;
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// Each destination that cannot work is refused before any encoder exists, with its own
// message; an existing file stays as it was.
TEST_F(M4aEncodeFaults, DestinationsThatCannotBeWrittenAreRefusedBeforeEncoding) {
    const std::string wav = PcmWav(2, 44100, 16, 4410);
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), wav));
    ASSERT_TRUE(WriteWholeFile(Path("self.m4a"), wav));
    ASSERT_TRUE(CreateDirectoryA(Path("a-folder.m4a").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("locked.m4a"), kOld));
    ASSERT_TRUE(WriteWholeFile(Path("ro.m4a"), kOld));
    ASSERT_TRUE(SetFileAttributesA(Path("ro.m4a").c_str(), FILE_ATTRIBUTE_READONLY));
    // Held as a player holds what it plays: shared for reading and writing, not for removal.
    HANDLE player = CreateFileA(Path("locked.m4a").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(player, INVALID_HANDLE_VALUE);
    const std::string longName(300, 'x');
    // Within 255 characters, past 255 bytes of UTF-8 (the limit where Wine keeps files).
    std::string accents;
    for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";  // é
    const struct {
        std::string output, message;
    } rows[] = {
        {"-o \"\"", "the output file's name is empty"},
        {"NUL.mp4", "NUL.mp4: that is the name of a device, not of a file"},
        {"CON.M4B", "CON.M4B: that is the name of a device, not of a file"},
        {"aux.m4a", "aux.m4a: that is the name of a device, not of a file"},
        {"com1.m4a", "com1.m4a: that is the name of a device, not of a file"},
        {"\"out*.m4a\"", "out*.m4a: a file name cannot hold the wildcards * or ?"},
        {"\"a?.m4a\"", "a?.m4a: a file name cannot hold the wildcards * or ?"},
        {"\"bad|name.m4a\"", "bad|name.m4a: a file name cannot hold < > : \" | or control "
                              "characters"},
        {longName + ".m4a", longName + ".m4a: the file name is too long (304 characters, 304 "
                                       "bytes; at most 255)"},
        {accents + ".m4a", accents + ".m4a: the file name is too long (134 characters, 264 "
                                     "bytes; at most 255)"},
        {"a-folder.m4a", "cannot replace a-folder.m4a: it is a folder"},
        {"locked.m4a", "cannot replace locked.m4a: another program has it open"},
        {"ro.m4a", "cannot replace ro.m4a: it is read-only"},
        {"missing\\out.m4a", "cannot create missing\\out.m4a: no such folder"},
        {"self.m4a", "cannot replace self.m4a: it is the input"},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        AacControl("results=380,380\n", "name" + std::to_string(i));
        // The input named as an output, to be refused as the input itself.
        const std::string input = rows[i].output == "self.m4a" ? "self.m4a " : "in.wav ";
        children.push_back(StartEncode(input + rows[i].output));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    CloseHandle(player);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        EXPECT_EQ(runs[i].exitCode, 1) << c.output;
        EXPECT_EQ(runs[i].err, "m4a-encode: " + c.message + "\n") << c.output;
        EXPECT_EQ(AacLog("create", "name" + std::to_string(i)).size(), 0u)
            << c.output << ": found only after set-up";
    }
    for (const char* kept : {"locked.m4a", "ro.m4a"}) {
        std::string bytes;
        EXPECT_TRUE(ReadWholeFile(Path(kept), &bytes));
        EXPECT_EQ(bytes, kOld) << kept;
    }
    std::string input;
    for (const char* name : {"in.wav", "self.m4a"}) {
        ASSERT_TRUE(ReadWholeFile(Path(name), &input));
        EXPECT_TRUE(input == wav) << name << ": the input was overwritten";
    }
    EXPECT_FALSE(FileExists(Path("missing"))) << "a folder was made for the output";
    SetFileAttributesA(Path("ro.m4a").c_str(), FILE_ATTRIBUTE_NORMAL);
    ExpectOldOutputAndNothingOfOurs("names", Folder(), TempFolder());
}

// A module failing midway: the AAC module's -1, the MP4 module refusing a sample or failing at
// close. The plug-in's box, then the MP4 module's own word on why, asked of the module the
// plug-in loaded; a module without "getMP4LastError" leaves the box alone (its temporary folder
// has room, so nothing points at a full disk). No output, no temporary file.
TEST_F(M4aEncode, AModuleFailingMidwayIsReportedAsTheModuleSaysWhy) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    const std::string box =
        "m4a-encode: the plug-in showed a message box: Error: Can't write temporary file!\n";
    const std::string sample = "write_fails_at=2\n", close = "close_fails=1\n";
    const std::string fake = FakeMp4Dll(), noGapless = FakeMp4NoGaplessDll();
    const struct {
        const char* name;
        const std::string* module;  // the fake MP4 module in the plug-in's folder; null: real
        std::string mp4Control;
        std::string aacControl;
        std::string said;  // all of stderr, or (no module) the one line's part
    } rows[] = {
        {"aac-minus-1", nullptr, "", "results=380,380,-1\n", "EncodeChunk returned -1"},
        {"no-memory", &fake, sample + "last_error=2", "results=380,380,380,380\n",
         box + "m4a-encode: the MP4 module ran out of memory\n"},
        {"refused", &fake, sample + "last_error=1", "results=380,380,380,380\n",
         box + "m4a-encode: the MP4 module refused a call of the plug-in\n"},
        {"write-failed", &fake, sample + "last_error=3", "results=380,380,380,380\n",
         box + "m4a-encode: the MP4 module could not write its file in the temporary folder " +
             TempFolder() + "\\\n"},
        {"module-cannot-say", &noGapless, sample + "last_error=3", "results=380,380,380,380\n",
         box},
        {"no-memory-at-close", &fake, close + "last_error=2", "results=380,380,380,380\n",
         box + "m4a-encode: the MP4 module ran out of memory\n"},
        {"cannot-say-at-close", &noGapless, close + "last_error=2", "results=380,380,380,380\n",
         box},
    };
    std::vector<Child> children;
    for (const auto& row : rows) {
        const std::string name = row.name;
        std::string folder;
        if (row.module) folder = PluginWithMp4Module(name, *row.module);
        ASSERT_TRUE(WriteWholeFile(Path(name + ".mp4-control.txt"), row.mp4Control));
        SetEnvironmentVariableA("FAKE_MP4_CONTROL", Path(name + ".mp4-control.txt").c_str());
        AacControl(row.aacControl, name);
        children.push_back(StartEncode("in.wav " + name + ".m4a", folder));
    }
    SetEnvironmentVariableA("FAKE_MP4_CONTROL", nullptr);
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& row = rows[i];
        const std::string name = row.name;
        const HostRun& run = runs[i];
        if (!row.module) {
            ExpectOneLineFailure(run, row.said, Path(name + ".m4a"), name);
            EXPECT_EQ(AacLog("encode", name).size(), 3u) << "stops at the failure";
            continue;
        }
        EXPECT_FALSE(run.hung) << name;
        EXPECT_EQ(run.exitCode, 1) << name;
        EXPECT_EQ(run.err, row.said) << name;
        EXPECT_FALSE(FileExists(Path(name + ".m4a"))) << name;
    }
    EXPECT_EQ(ListFolder(TempFolder()), std::vector<std::string>{}) << "temporary files left";
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
}

// Floating-point WAVs reach the encoder as the same samples in 32-bit integers would: the
// real AAC module's stream is byte for byte the one from the integer file, clipped samples
// included, and the clipped ones are counted.
TEST_F(M4aEncodeFaults, FloatWavsGiveTheStreamOfTheSameIntegerSamples) {
    const uint32_t frames = 44100;
    std::string ints, floats, doubles;
    std::string clippedInts, clippedFloats;
    uint32_t clips = 0;
    for (uint32_t i = 0; i < frames * 2; ++i) {
        // Multiples of 2^16: exact as floats.
        double phase = (i / 2) * 2 * 3.141592653589793 * 440 / 44100.0;
        int32_t v = int32_t(lround(20000 * sin(phase))) * 65536;
        double x = v / 2147483648.0;
        float f = float(x);
        uint32_t f32;
        memcpy(&f32, &f, 4);
        uint64_t f64;
        memcpy(&f64, &x, 8);
        ints += Le32(uint32_t(v));
        floats += Le32(f32);
        doubles += Le32(uint32_t(f64)) + Le32(uint32_t(f64 >> 32));
        // Every 100th sample far beyond full scale, either way, for the clipping pair.
        double loud = i % 100 ? x : (i % 200 ? 1.5 : -3.0);
        int32_t clipped = i % 100 ? v : (i % 200 ? INT32_MAX : INT32_MIN);
        clips += i % 100 == 0;
        float lf = float(loud);
        memcpy(&f32, &lf, 4);
        clippedFloats += Le32(f32);
        clippedInts += Le32(uint32_t(clipped));
    }
    const struct {
        const char* name;
        std::string wav;
        std::string message;  // "" for none
    } files[] = {
        {"int", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 32)) + Chunk("data", ints)), ""},
        {"float", Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + Chunk("data", floats)), ""},
        {"double",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 64, 64, FloatSubtype())) +
              Chunk("data", doubles)),
         ""},
        {"clipped-int",
         Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 32)) + Chunk("data", clippedInts)), ""},
        {"clipped-float",
         Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + Chunk("data", clippedFloats)),
         "m4a-encode: " + std::to_string(clips) + " of " + std::to_string(frames * 2) +
             " samples were beyond full scale and clipped\n"},
    };
    std::vector<Child> children;
    for (const auto& f : files) {
        ASSERT_TRUE(WriteWholeFile(Path(std::string(f.name) + ".wav"), f.wav));
        children.push_back(StartEncode(std::string(f.name) + ".wav", real_));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    std::vector<std::string> commands;
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string name = files[i].name;
        EXPECT_EQ(runs[i].exitCode, 0) << name << ": " << runs[i].err;
        EXPECT_EQ(runs[i].err, files[i].message) << name;
        commands.push_back("ffmpeg -v error -i " + ShellPath(Path(name + ".m4a")) +
                           " -c:a copy -f adts -");
    }
    const std::vector<NativeResult> copied = RunNativeAll(Folder(), commands);
    std::map<std::string, std::string> streams;
    for (size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(copied[i].exitCode, 0) << files[i].name << ": " << copied[i].err;
        EXPECT_GT(copied[i].out.size(), 10000u) << files[i].name;
        streams[files[i].name] = copied[i].out;
    }
    EXPECT_TRUE(streams["float"] == streams["int"]);
    EXPECT_TRUE(streams["double"] == streams["int"]);
    EXPECT_TRUE(streams["clipped-float"] == streams["clipped-int"]);
    EXPECT_FALSE(streams["clipped-int"] == streams["int"]) << "the clipped samples are heard";
}

// Names the 8-bit code page cannot hold reach the right files; nothing is mapped to a
// look-alike (an existing "cafe.m4a" stays as it was).
TEST_F(M4aEncodeFaults, NamesOutsideTheCodePageReachTheRightFiles) {
    const std::string wav = PcmWav(2, 44100, 16, 4410);
    NativeCleanUp removeWideNames{Folder(), "LC_ALL=C find . -mindepth 1 -maxdepth 1 "
                                            "-name '*[! -~]*' -exec rm -rf {} +"};
    const std::string folder = Path("\xE5\x87\xBA\xE5\x8A\x9B");  // 出力
    ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
    const struct {
        std::string input, output;
    } rows[] = {
        {"caf\xC3\xA9.wav", "caf\xC3\xA9.m4a"},                                       // café
        // 日本 → 音 ♪ 🎵
        {"\xE6\x97\xA5\xE6\x9C\xAC.wav", "\xE9\x9F\xB3 \xE2\x99\xAA \xF0\x9F\x8E\xB5.m4a"},
        {"in.wav", folder + "\\\xE9\x9F\xB3.m4a"},                                    // 出力\音
    };
    ASSERT_TRUE(WriteWholeFile(Path("cafe.m4a"), kOld));
    ASSERT_TRUE(WriteWholeFile(Path("cafe.wav"), "not a wav"));
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        ASSERT_TRUE(WriteWide(Path(rows[i].input), wav)) << rows[i].input;
        AacControl("results=380,380,380\n", "wide" + std::to_string(i));
        children.push_back(StartEncode("\"" + rows[i].input + "\" \"" + rows[i].output + "\""));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        EXPECT_EQ(runs[i].exitCode, 0) << c.output << ": " << runs[i].err;
        std::string output = c.output.find('\\') == std::string::npos ? Path(c.output) : c.output;
        std::string bytes;
        EXPECT_TRUE(ReadWide(output, &bytes)) << c.output;
        ExpectWholeOutput(output, 3);
    }
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(Path("cafe.m4a"), &kept));
    EXPECT_EQ(kept, kOld) << "a look-alike name was written";
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace m4atest
