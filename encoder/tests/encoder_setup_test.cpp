// CreateAudio3 and the encoder's destroy, against the fake companions: what is loaded, called
// and unloaded, in which order, and what the MP4 track is set up with.
#include <string.h>

#include "tests/support/encoder_fixture.h"

namespace m4atest {
namespace {

using Names = std::vector<std::string>;

// Adds nothing to the shared fixture. The separate suite name matters because each test's work
// folder is named after its suite and test.
class EncoderSetUp : public EncoderTest {};

// Counts the plug-in's configuration reads, to show that a wrong format reads nothing.
int g_profileReads;
// Takes the place of GetPrivateProfileStructA, so its parameters and calling convention must match
// that function. FALSE is that function's answer for "no such record", and the buffer stays
// unwritten, so the plug-in has to go on without a stored bitrate.
BOOL WINAPI CountProfileRead(LPCSTR, LPCSTR, LPVOID, UINT, LPCSTR) {
    ++g_profileReads;
    return FALSE;
}
// Takes the place of GetPrivateProfileStringA and answers like an entry that is present but empty:
// a terminated empty text and length 0. The caller's default text is ignored, and a buffer of size
// 0 is not written to.
DWORD WINAPI CountProfileTextRead(LPCSTR, LPCSTR, LPCSTR, LPSTR text, DWORD size, LPCSTR) {
    ++g_profileReads;
    if (size) text[0] = '\0';
    return 0;
}

// Refused calls come first and one accepted call last. The checks for no reads, no log and no
// temporary file must stand between them, because the accepted call does all three.
TEST_F(EncoderSetUp, WrongFormatsTouchNothing) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    // The hooks go into the import table of this one module, so it must be loaded by now. Profile
    // calls made by the test program itself are not counted.
    ASSERT_TRUE(PatchImport(plugin_.module, "kernel32.dll", "GetPrivateProfileStructA",
                            reinterpret_cast<void*>(&CountProfileRead)));
    ASSERT_TRUE(PatchImport(plugin_.module, "kernel32.dll", "GetPrivateProfileStringA",
                            reinterpret_cast<void*>(&CountProfileTextRead)));
    std::string ini = Path("host.ini");
    // A readable record is in place, so the zero count below cannot be put down to a missing file
    // or entry.
    ASSERT_TRUE(WriteWholeFile(ini, "[audio_mp4]\nconf=00EE0200F0\n"));

    // A wrong input format returns before the output format is even read: the pointer is bad.
    uint32_t* unreadable = reinterpret_cast<uint32_t*>(8);
    for (uint32_t input : {kFormatAac, kFormatM4a, 0u, 0x206D6370u /* "pcm " */})
        EXPECT_EQ(plugin_.createAudio3(2, 44100, 16, input, unreadable, ini.c_str()), nullptr);

    // The input format is right this time, so the output format alone decides. Each value goes in
    // through a fresh copy, which shows that a refusal does not write the supported format back to
    // the host.
    for (uint32_t output : {kFormatAac, kFormatPcm, 0u, 0x2061346Du /* "m4a " */}) {
        uint32_t format = output;
        EXPECT_EQ(plugin_.createAudio3(2, 44100, 16, kFormatPcm, &format, ini.c_str()), nullptr);
        EXPECT_EQ(format, output) << "left as it was";
    }
    EXPECT_EQ(g_profileReads, 0);
    EXPECT_TRUE(Log().empty()) << "no companion loaded";
    EXPECT_TRUE(TempFiles().empty());

    // The counter sees reads when there are any.
    uint32_t format = kFormatM4a;
    AudioEncoder* encoder = plugin_.createAudio3(2, 44100, 16, kFormatPcm, &format, ini.c_str());
    ASSERT_NE(encoder, nullptr);
    // One read comes through the struct hook and two through the text hook. Both report nothing
    // stored, yet the encoder is made: absent settings are no reason to fail.
    EXPECT_EQ(g_profileReads, 3) << "the bitrate, the profile and the mode";
    encoder->Destroy(kDestroyFreeMemory);
}

// One way for set-up to fail. The flags `aac` and `mp4` say whether that companion is put beside
// the plug-in at all; `noChannelInfo` and `mp4NoExport` choose a variant lacking one export and
// count only when the matching companion is there.
struct FailureCase {
    const char* what;
    bool aac, noChannelInfo, mp4, mp4NoExport;
    const char* aacControl;
    const char* mp4Control;
    Names events;  // everything the fakes saw, in order
    bool longTempFolder = false;  // one the platform cannot report in 259 characters
};

// The events of each row are compared as a whole list, so a missing release, an extra one or a
// wrong order all fail. Nothing may be released that was not obtained: a row without "aac create"
// has no "aac destroy" either.
TEST_F(EncoderSetUp, FailedSetUpReleasesWhatItLoadedInReverse) {
    const Names head = {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create"};
    // The point of failure shows in the last event before the releases. A missing
    // GetDestChannelInfo is noticed before any object is made, so "aac create" is absent. Both
    // refused rates and the overlong temporary folder stop after "aac channelinfo", before "mp4
    // create". When the MP4 file cannot be made, "mp4 create" is logged but no "mp4 close"
    // follows, as there is no file to close.
    const FailureCase cases[] = {
        {"no libmp4v2.dll", true, false, false, false, "", "", {}},
        {"no getMP4Lib", true, false, true, true, "", "", {"mp4 attach", "mp4 detach"}},
        {"getMP4Lib gives null", true, false, true, false, "", "null_interface=1\n",
         {"mp4 attach", "mp4 getMP4Lib", "mp4 detach"}},
        {"no enc_aac.dll", false, false, true, false, "", "",
         {"mp4 attach", "mp4 getMP4Lib", "mp4 detach"}},
        {"no GetDestChannelInfo", true, true, true, false, "", "",
         {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac detach", "mp4 detach"}},
        {"AAC object not made", true, false, true, false, "create_fails=1\n", "",
         {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create", "aac detach",
          "mp4 detach"}},
        {"rate 7350", true, false, true, false, "rate=7350\n", "",
         {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create", "aac channelinfo",
          "aac destroy", "aac detach", "mp4 detach"}},
        {"rate 22000", true, false, true, false, "rate=22000\n", "",
         {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create", "aac channelinfo",
          "aac destroy", "aac detach", "mp4 detach"}},
        {"MP4 file not made", true, false, true, false, "", "create_fails=1\n",
         {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create", "aac channelinfo",
          "mp4 create", "aac destroy", "aac detach", "mp4 detach"}},
        {"temporary folder path too long", true, false, true, false, "", "",
         {"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create", "aac channelinfo",
          "aac destroy", "aac detach", "mp4 detach"},
         true},
    };
    int round = 0;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A plug-in folder of its own per case; the fakes of the right name sit in the current
        // directory too, and must never be picked up from there.
        std::string folder = MakeFolderWith("plugin" + std::to_string(++round), DistDir(),
                                            {"enc_m4a.dll"});
        if (c.aac)
            MakeFolderWith("plugin" + std::to_string(round),
                           c.noChannelInfo ? FakeAacNoChannelInfoFolder() : FakeAacFolder(),
                           {"enc_aac.dll"});
        if (c.mp4)
            MakeFolderWith("plugin" + std::to_string(round),
                           c.mp4NoExport ? FakeMp4NoExportFolder() : FakeMp4Folder(),
                           {"libmp4v2.dll"});
        std::string decoys = MakeFolderWith("decoys", FakeMp4Folder(), {"libmp4v2.dll"});
        MakeFolderWith("decoys", FakeAacFolder(), {"enc_aac.dll"});
        ASSERT_TRUE(SetCurrentDirectoryA(decoys.c_str()));
        AacControl(c.aacControl);
        Mp4Control(c.mp4Control);
        // The log also holds the events of the case before, and the comparison below wants this
        // case's alone.
        DeleteFileA(Path("events.log").c_str());
        std::string temp = TempFolder() + "\\";
        // GetTempPath looks at TMP first. With 300 more characters the folder's path cannot fit in
        // 259, whatever the length of the test folder before it.
        if (c.longTempFolder) temp += std::string(300, 'x') + "\\";
        SetEnvironmentVariableA("TMP", temp.c_str());

        PluginExports plugin = LoadPlugin(folder + "\\enc_m4a.dll");
        ASSERT_TRUE(plugin.Complete());
        uint32_t format = kFormatM4a;
        EXPECT_EQ(plugin.createAudio3(2, 44100, 16, kFormatPcm, &format, nullptr), nullptr);
        EXPECT_EQ(format, kFormatM4a);
        EXPECT_EQ(EventNames(), c.events);
        // The loop runs zero times where no AAC object was made; the list comparison above already
        // settles whether a destroy belongs there.
        for (const LogLine& line : Events("aac destroy")) EXPECT_EQ(line.Number("flags"), 1u);
        // The streamed part is evaluated only when the check fails, which means the list has an
        // entry, so front() is never called on an empty list.
        EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
        // Each round loads its own copy of the plug-in from its own folder, so the round must also
        // let go of it.
        FreeLibrary(plugin.module);
    }
}

// Set-up and destroy are checked as two separate event lists, with the log deleted in between. The
// companions are unloaded in the reverse of the order they were loaded.
TEST_F(EncoderSetUp, LoadsMp4ThenAacAndUnloadsAacThenMp4) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(EventNames(),
              (Names{"mp4 attach", "mp4 getMP4Lib", "aac attach", "aac create", "aac channelinfo",
                     "mp4 create", "mp4 timescale", "mp4 addtrack", "mp4 profile",
                     "mp4 esconfig"}));
    std::string temp = LastTempPath();
    EXPECT_TRUE(FileExists(temp));

    DeleteFileA(Path("events.log").c_str());
    encoder->Destroy(kDestroyFreeMemory);
    // Never finished: the AAC object goes back to its module and the MP4 file is closed while
    // both modules are still there; nothing is left in the temporary folder.
    EXPECT_EQ(EventNames(), (Names{"aac destroy", "mp4 close", "aac detach", "mp4 detach"}));
    // The flag given to the encoder's own Destroy is not what is tested alone: the AAC object must
    // get flag 1 as well, as it does in the failed set-ups above.
    EXPECT_EQ(Events("aac destroy")[0].Number("flags"), 1u);
    EXPECT_TRUE(TempFiles().empty());
}

// Host values for one set-up, with the configuration file's whole text and the configuration
// string the AAC module should be created with.
struct ArgumentCase {
    int32_t channels, rate, bits;
    const char* ini;  // null: no configuration file
    const char* conf;
};

TEST_F(EncoderSetUp, PassesTheHostValuesAndTheBitrateToTheAacModule) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    // The stored record is four little-endian bytes and a checksum byte, their sum modulo 256. In
    // 00EE0200F0 the bytes 00 EE 02 00 give 0x0002EE00, which is 192000, and EE + 02 is F0. In
    // 0006FFFF04 the value is 0xFFFF0600, or -64000, and the sum 0x204 leaves 04. Zero and
    // negative bitrates go out unchanged; 128000 stands in only when there is no file or no record
    // in the right section.
    const ArgumentCase cases[] = {
        {2, 44100, 16, nullptr, "conf:128000"},
        {6, 22050, 24, "[audio_mp4]\nconf=00EE0200F0\n", "conf:192000"},
        {1, 8000, 8, "[audio_mp4]\nconf=0000000000\n", "conf:0"},
        {2, 48000, 32, "[audio_mp4]\nconf=0006FFFF04\n", "conf:-64000"},
        {2, 44100, 16, "[other]\nconf=0000000000\n", "conf:128000"},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.conf);
        DeleteFileA(Path("events.log").c_str());
        std::string ini = Path("host.ini");
        // Without a text nothing is written, and the call below then gets a null path, so a file
        // left by another case could not be read.
        if (c.ini) {
            ASSERT_TRUE(WriteWholeFile(ini, c.ini));
        }
        AudioEncoder* encoder = Create(c.channels, c.rate, c.bits, c.ini ? ini.c_str() : nullptr);
        ASSERT_NE(encoder, nullptr);
        std::vector<LogLine> create = Events("aac create");
        ASSERT_EQ(create.size(), 1u);
        EXPECT_EQ(create[0].Text("conf"), c.conf);
        EXPECT_EQ(int32_t(create[0].Number("channels")), c.channels);
        EXPECT_EQ(int32_t(create[0].Number("rate")), c.rate);
        EXPECT_EQ(int32_t(create[0].Number("bits")), c.bits);
        EXPECT_EQ(create[0].Pointer("input"), kFormatPcm);
        EXPECT_EQ(create[0].Pointer("output"), kFormatAac);
        // GetDestChannelInfo starts from the host's values.
        std::vector<LogLine> info = Events("aac channelinfo");
        ASSERT_EQ(info.size(), 1u);
        // The channel query must go to the very object that was just created.
        EXPECT_EQ(info[0].Pointer("obj"), create[0].Pointer("obj"));
        EXPECT_EQ(int32_t(info[0].Number("rate")), c.rate);
        EXPECT_EQ(int32_t(info[0].Number("channels")), c.channels);
        encoder->Destroy(kDestroyFreeMemory);
    }
}

// `reported` is control text for the fake AAC module. `config` is the decoder configuration
// expected on the track, in hexadecimal.
struct TrackCase {
    int32_t hostChannels, hostRate;
    const char* reported;  // what GetDestChannelInfo writes
    uint32_t timeScale;
    const char* config;
};

TEST_F(EncoderSetUp, TrackTakesTheReportedRateAndChannels) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    // At 24000 Hz and below: the explicit "no SBR" extension (sync 0x2B7, SBR, flag 0).
#define kNoSbr "56E500"
    // The first two bytes pack object type (5 bits), rate index (4), channel configuration (4) and
    // three zero bits. For 44100 Hz stereo that is 2, 4 and 2: 00010 0100 0010 000, or 1210. A
    // reported value wins over the host's, as where 6 host channels become 2; a value not reported
    // stays the host's, so "rate=96000" alone keeps 2 channels and gives 1010.
    const TrackCase cases[] = {
        {2, 44100, "rate=44100\nchannels=2\n", 44100, "1210"},
        {1, 48000, "rate=48000\nchannels=1\n", 48000, "1188"},
        {2, 8000, "rate=8000\nchannels=2\n", 8000, "1590" kNoSbr},
        {2, 48000, "rate=48000\nchannels=16\n", 48000, "1100"},
        {6, 44100, "rate=44100\nchannels=2\n", 44100, "1210"},
        {2, 32000, "", 32000, "1290"},  // writes nothing: the host's values stand
        {2, 44100, "rate=96000\n", 96000, "1010"},
        {1, 88200, "channels=1\n", 88200, "1088"},
        {2, 64000, "channels=3\n", 64000, "1118"},
        {2, 24000, "", 24000, "1310" kNoSbr},
        {2, 22050, "channels=17\n", 22050, "1308" kNoSbr},  // 17: the 16 falls out with the carry
        {1, 16000, "", 16000, "1408" kNoSbr},
        {2, 12000, "", 12000, "1490" kNoSbr},
        {8, 11025, "", 11025, "1538" kNoSbr},  // 7.1 is configuration 7
        {2, 48000, "rate=48000\nchannels=8\n", 48000, "11B8"},
        {8, 48000, "rate=48000\nchannels=7\n", 48000, "11B8"},
    };
#undef kNoSbr
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.hostRate) + " " + c.reported);
        DeleteFileA(Path("events.log").c_str());
        // Written for empty texts too; otherwise the rate and channels of the row before would
        // still be reported.
        AacControl(c.reported);
        AudioEncoder* encoder = Create(c.hostChannels, c.hostRate);
        ASSERT_NE(encoder, nullptr);
        std::vector<LogLine> track = Events("mp4 addtrack");
        std::vector<LogLine> config = Events("mp4 esconfig");
        ASSERT_EQ(track.size(), 1u);
        ASSERT_EQ(config.size(), 1u);
        EXPECT_EQ(track[0].Number("timescale"), c.timeScale);
        EXPECT_EQ(config[0].Text("bytes"), c.config);
        // The configuration must be set on the track that was just added, by the number the MP4
        // module gave it.
        EXPECT_EQ(config[0].Number("track"), track[0].Number("track"));
        encoder->Destroy(kDestroyFreeMemory);
    }
}

// Two encoders of one plug-in are alive at once. Finishing the first must leave the second's file
// and interface alone, and neither may take over a file that was there before.
TEST_F(EncoderSetUp, EachEncoderHasItsOwnTemporaryFileAndInterface) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    AacControl("results=20,30\n");
    // Files already there, under names an encoder of this process might pick: kept as they are.
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(WriteWholeFile(TempFolder() + "\\qz_mp4_" + [] {
            // The process id goes in as unpadded lower-case hexadecimal, the form the plug-in's
            // names have. The numbers 1 to 3 that follow read the same in decimal and hexadecimal.
            char pid[16];
            wsprintfA(pid, "%lx", GetCurrentProcessId());
            return std::string(pid);
        }() + "_" + std::to_string(n) + ".tmp", "keep"));
    ASSERT_TRUE(WriteWholeFile(TempFolder() + "\\qz_mp4.tmp", "keep"));

    AudioEncoder* first = Create(2, 44100);
    ASSERT_NE(first, nullptr);
    std::string firstPath = LastTempPath();
    AudioEncoder* second = Create(2, 44100);
    ASSERT_NE(second, nullptr);
    std::string secondPath = LastTempPath();
    EXPECT_NE(firstPath, secondPath);
    for (const std::string& path : {firstPath, secondPath}) {
        EXPECT_EQ(path.rfind(TempFolder() + "\\qz_mp4", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 4), ".tmp") << path;
    }
    std::vector<LogLine> libs = Events("mp4 getMP4Lib");
    ASSERT_EQ(libs.size(), 2u);
    // Stops the test here if both encoders share one interface, since the pointer comparisons
    // below could then not tell whose call was logged.
    ASSERT_NE(libs[0].Pointer("self"), libs[1].Pointer("self"));

    char output[64];
    int32_t used;
    // Both calls return 20, the first entry of the list, so each AAC object walks through the
    // results on its own; with a shared position the second call would give 30.
    EXPECT_EQ(first->EncodeChunk(0, output, 0, &used, output, 64), 20);
    EXPECT_EQ(second->EncodeChunk(0, output, 0, &used, output, 64), 20);
    plugin_.finishAudio3(Path("first.m4a").c_str(), first);
    std::vector<LogLine> writes = Events("mp4 write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].Pointer("self"), libs[0].Pointer("self")) << "first encoder";
    EXPECT_EQ(writes[1].Pointer("self"), libs[1].Pointer("self")) << "second encoder";
    std::vector<LogLine> closes = Events("mp4 close");
    // Exactly one close: finishing the first encoder must not close the MP4 file the second is
    // still writing.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].Pointer("self"), libs[0].Pointer("self"));

    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(Path("first.m4a"), &bytes));
    // The track gets the frame without its first seven bytes, so the bytes expected here are those
    // after them.
    EXPECT_EQ(bytes, FakeFrame(0, 20).substr(7));
    EXPECT_TRUE(FileExists(secondPath)) << "the second encoding is untouched";
    // Finishing does not free an encoder, so the first still needs its Destroy. The second was
    // never finished, and its Destroy has to remove its temporary file.
    second->Destroy(kDestroyFreeMemory);
    first->Destroy(kDestroyFreeMemory);

    for (const std::string& name : TempFiles()) {
        ASSERT_TRUE(ReadWholeFile(TempFolder() + "\\" + name, &bytes));
        EXPECT_EQ(bytes, "keep") << name;
    }
    // The loop above checks only files that exist, so a deleted one would go unnoticed without
    // this count: the three numbered files and qz_mp4.tmp.
    EXPECT_EQ(TempFiles().size(), 4u);
}

}  // namespace
}  // namespace m4atest
