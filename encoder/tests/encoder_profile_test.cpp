// The AAC profile from the configuration file to the AAC module and into the track, against the
// fakes: the profile field reaches only a module with GetStreamConfig, and the track takes the
// stream as that module states it.
#include <string.h>

#include "contracts/config_file.h"
#include "tests/support/encoder_fixture.h"
#include "tests/support/mp4_box_reader.h"

namespace m4atest {
namespace {

class EncoderProfile : public EncoderTest {
protected:
    // The host's configuration file with a bitrate record and, unless null, a profile entry and
    // a mode entry.
    std::string Ini(int32_t bitrate, const char* profile, const char* mode = nullptr) {
        const std::string ini = Path("host.ini");
        DeleteFileA(ini.c_str());
        EXPECT_TRUE(WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey, &bitrate, sizeof bitrate,
                                               ini.c_str()));
        if (profile) {
            EXPECT_TRUE(WritePrivateProfileStringA(config_file::kSection, config_file::kProfileKey, profile, ini.c_str()));
        }
        if (mode) {
            EXPECT_TRUE(WritePrivateProfileStringA(config_file::kSection, config_file::kModeKey,
                                                   mode, ini.c_str()));
        }
        return ini;
    }
    // The configuration text the module was created with; "" when there was no create.
    std::string ConfText() const {
        std::vector<LogLine> create = Events("aac create");
        return create.size() == 1 ? create[0].Text("conf") : "";
    }
};

struct ConfCase {
    int32_t channels, bitrate;
    const char* profile;  // stored text; null: no entry
    const char* conf;     // what the module gets
    int32_t rate = 44100;
    const char* mode = nullptr;  // stored text; null: no entry
};

// Stored profiles, Automatic at both sides of each boundary, and text that means AAC LC.
TEST_F(EncoderProfile, ModuleWithStreamConfigGetsTheProfileField) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    AacControl("stream_config=1210\nstream_aot=2\nstream_frame=1024\n");
    const ConfCase cases[] = {
        {2, 128000, nullptr, "conf:128000"},
        {2, 128000, "lc", "conf:128000"},
        {2, 128000, "he", "conf:128000;he"},
        {2, 128000, "HE", "conf:128000;he"},
        {2, 128000, "hev2", "conf:128000;hev2"},
        {1, 32000, "HeV2", "conf:32000;hev2"},  // the module makes HE of it
        {2, 128000, "he-aac", "conf:128000"},
        {2, 128000, "", "conf:128000"},
        {2, 128000, "h", "conf:128000"},
        {2, 128000, "hev2hev2hev2hev2hev2", "conf:128000"},
        {2, 48000, "auto", "conf:48000;hev2"},
        {2, 48001, "Auto", "conf:48001;he"},
        {2, 64000, "auto", "conf:64000;he"},
        {2, 64001, "auto", "conf:64001"},
        {2, 8000, "auto", "conf:8000;hev2"},
        {1, 40000, "auto", "conf:40000;he"},
        {1, 40001, "auto", "conf:40001"},
        {3, 96000, "auto", "conf:96000;he"},
        {6, 192000, "auto", "conf:192000;he"},
        {6, 192006, "auto", "conf:192006"},
        {8, 256000, "auto", "conf:256000;he"},
        {8, 256008, "auto", "conf:256008"},
        {9, 64000, "auto", "conf:64000"},
        // Above 48 kHz Automatic is LC; an explicit HE goes out, and the module makes LC of it.
        {2, 48000, "auto", "conf:48000", 96000},
        {6, 128000, "auto", "conf:128000", 64000},
        {2, 48000, "auto", "conf:48000;hev2", 48000},
        {2, 48000, "he", "conf:48000;he", 96000},
    };
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " Hz " +
                     std::to_string(c.bitrate) + " " +
                     (c.profile ? c.profile : "(none)"));
        DeleteFileA(Path("events.log").c_str());
        const std::string ini = Ini(c.bitrate, c.profile);
        AudioEncoder* encoder = Create(c.channels, c.rate, 16, ini.c_str());
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(ConfText(), c.conf);
        // Asked only when a profile other than LC went out.
        EXPECT_EQ(Events("aac streamconfig").size(), strchr(c.conf, ';') ? 1u : 0u);
        encoder->Destroy(kDestroyFreeMemory);
    }
}

TEST_F(EncoderProfile, ModuleWithoutStreamConfigGetsThePlainTextAndAnLcTrack) {
    InstallPlugin(FakeAacNoDelayFolder(), FakeMp4Folder());
    const ConfCase cases[] = {
        {2, 128000, "he", "conf:128000"},
        {2, 128000, "hev2", "conf:128000"},
        {2, 32000, "auto", "conf:32000"},
        {2, 128000, "he", "conf:128000;vbr4", 44100, "vbr4"},  // the mode goes to any module
    };
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(c.profile);
        DeleteFileA(Path("events.log").c_str());
        const std::string ini = Ini(c.bitrate, c.profile, c.mode);
        AudioEncoder* encoder = Create(c.channels, 44100, 16, ini.c_str());
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(ConfText(), c.conf);
        ASSERT_EQ(Events("mp4 addtrack").size(), 1u);
        EXPECT_EQ(Events("mp4 addtrack")[0].Number("duration_lo"), 1024u);
        EXPECT_EQ(Events("mp4 profile")[0].Number("level"), 0x0Fu);
        EXPECT_EQ(Events("mp4 esconfig")[0].Text("bytes"), "1210");
        encoder->Destroy(kDestroyFreeMemory);
    }
}

// The stored mode goes out after the profile field (to a module without GetStreamConfig too,
// below: one that does not know the field encodes LC at the bitrate); no entry or an unknown
// text sends none, as before.
TEST_F(EncoderProfile, StoredModeReachesTheModuleAfterTheProfileField) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    AacControl("stream_config=1210\nstream_aot=2\nstream_frame=1024\n");
    const struct {
        int32_t bitrate;
        const char *profile, *mode, *conf;
    } cases[] = {
        {128000, nullptr, nullptr, "conf:128000"},
        {128000, "he", "cbr", "conf:128000;he"},
        {128000, nullptr, "vbr1", "conf:128000;vbr1"},
        {96000, "he", "vbr3", "conf:96000;he;vbr3"},
        {128000, "hev2", "VBR5", "conf:128000;hev2;vbr5"},
        {48000, "auto", "vbr2", "conf:48000;hev2;vbr2"},  // Automatic by the bitrate
        {128000, "lc", "vbr6", "conf:128000"},
        {128000, "lc", "3", "conf:128000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile ? c.profile : "(none)") + " " +
                     (c.mode ? c.mode : "(none)"));
        DeleteFileA(Path("events.log").c_str());
        const std::string ini = Ini(c.bitrate, c.profile, c.mode);
        AudioEncoder* encoder = Create(2, 44100, 16, ini.c_str());
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(ConfText(), c.conf);
        encoder->Destroy(kDestroyFreeMemory);
    }
}

struct TrackCase {
    const char* what;
    const char* profile;
    int32_t channels, hostRate;
    const char* control;  // the fake's statement
    uint32_t timeScale, frame, level;
    const char* config;
};

// An SBR track runs at the core's rate: half the output's, half the stated frame. The profile
// level by channels (the LFE not counted) and output rate: HE levels 2, 4, 5 are 0x2C, 0x2E,
// 0x2F, HE v2's 0x30-0x33; none carries 7.1 (0xFE, no profile specified).
TEST_F(EncoderProfile, TrackTakesTheStreamTheModuleStates) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    const char* he = "stream_config=1390\nstream_aot=5\n";
    const char* heV2 = "stream_config=1390\nstream_aot=29\n";
    const TrackCase cases[] = {
        {"HE", "he", 2, 44100, "stream_config=2B920800\nstream_aot=5\n", 22050, 1024, 0x2C,
         "2B920800"},
        {"HE v2", "hev2", 2, 48000, "stream_config=EB090800\nstream_aot=29\n", 24000, 1024,
         0x30, "EB090800"},
        {"HE over a half-rate core", "he", 2, 96000,
         "rate=96000\nstream_config=2B000000AABB\nstream_aot=5\n", 48000, 1024, 0x2F,
         "2B000000AABB"},
        {"the frame length as stated", "he", 2, 44100,
         "stream_config=2B920800\nstream_aot=5\nstream_frame=1920\n", 22050, 960, 0x2C,
         "2B920800"},
        {"HE mono", "he", 1, 44100, he, 22050, 1024, 0x2C, "1390"},
        {"HE 3 channels", "he", 3, 48000, he, 24000, 1024, 0x2E, "1390"},
        {"HE 5.1", "he", 6, 48000, he, 24000, 1024, 0x2E, "1390"},
        {"HE 5.1 at 96 kHz", "he", 6, 96000, he, 48000, 1024, 0x2F, "1390"},
        {"HE 7.1", "he", 8, 44100, he, 22050, 1024, 0xFE, "1390"},
        {"HE v2 at 88.2 kHz", "hev2", 2, 88200, heV2, 44100, 1024, 0x33, "1390"},
        // A profile the library refused: LC, and the track as ever (the module's own bytes
        // would say the same; the plug-in's form is the one LC files always had).
        {"refused, LC", "he", 2, 44100, "stream_config=1210\nstream_aot=2\nstream_frame=1024\n",
         44100, 1024, 0x0F, "1210"},
        {"refused at 22050 Hz", "hev2", 2, 22050,
         "stream_config=1390\nstream_aot=2\nstream_frame=1024\n", 22050, 1024, 0x0F,
         "139056E500"},
        {"LC never asks", "lc", 2, 44100, "stream_config=2B920800\nstream_aot=5\n", 44100,
         1024, 0x0F, "1210"},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(Path("events.log").c_str());
        AacControl(c.control);
        const std::string ini = Ini(64000, c.profile);
        AudioEncoder* encoder = Create(c.channels, c.hostRate, 16, ini.c_str());
        ASSERT_NE(encoder, nullptr);
        std::vector<LogLine> track = Events("mp4 addtrack");
        ASSERT_EQ(track.size(), 1u);
        EXPECT_EQ(track[0].Number("timescale"), c.timeScale);
        EXPECT_EQ(track[0].Number("duration_lo"), c.frame);
        EXPECT_EQ(track[0].Number("duration_hi"), 0u);
        ASSERT_EQ(Events("mp4 profile").size(), 1u);
        EXPECT_EQ(Events("mp4 profile")[0].Number("level"), c.level);
        ASSERT_EQ(Events("mp4 esconfig").size(), 1u);
        EXPECT_EQ(Events("mp4 esconfig")[0].Text("bytes"), c.config);
        std::vector<LogLine> stated = Events("aac streamconfig");
        if (lstrcmpA(c.profile, "lc") != 0) {
            ASSERT_EQ(stated.size(), 1u);
            EXPECT_EQ(stated[0].Pointer("obj"), Events("aac create")[0].Pointer("obj"));
        } else {
            EXPECT_TRUE(stated.empty());
        }
        encoder->Destroy(kDestroyFreeMemory);
    }
}

// A module asked for HE that cannot describe its stream would leave a file that plays wrong:
// no encoder, nothing left behind.
TEST_F(EncoderProfile, StreamTheModuleCannotDescribeFailsTheSetUp) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    const struct {
        const char* what;
        const char* control;
    } cases[] = {
        {"GetStreamConfig says 0", ""},
        {"an object type of neither kind", "stream_config=2B920800\nstream_aot=42\n"},
        {"one byte", "stream_config=2B\nstream_aot=5\n"},
        {"no frame length", "stream_config=2B920800\nstream_aot=5\nstream_frame=0\n"},
        {"an odd frame length", "stream_config=2B920800\nstream_aot=5\nstream_frame=2047\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(Path("events.log").c_str());
        AacControl(c.control);
        const std::string ini = Ini(32000, "he");
        EXPECT_EQ(Create(2, 44100, 16, ini.c_str()), nullptr);
        EXPECT_EQ(Events("aac streamconfig").size(), 1u);
        EXPECT_TRUE(Events("mp4 create").empty()) << "no MP4 file begun";
        EXPECT_EQ(Events("aac destroy").size(), 1u);
        EXPECT_TRUE(TempFiles().empty());
    }
}

// The whole file through the shipped MP4 module: the track at the core's rate (1024 ticks a
// 2048-sample frame), the stated configuration with the output rate in the sample entry, and
// the gapless numbers in core ticks: the priming exact, the valid length rounded up so that no
// input sample is cut.
TEST_F(EncoderProfile, HeFileThroughTheMp4ModuleIsGaplessAtTheCoreRate) {
    InstallPlugin(FakeAacFolder(), RealMp4Folder());
    // Backward-compatible signalling: LC core at 22.05 kHz, SBR at 44.1 kHz.
    AacControl("stream_config=139056E5A0\nstream_aot=5\npriming=6144\n"
               "results=40,40,40,40,40,40,40,40\n");
    const std::string ini = Ini(48000, "he");
    AudioEncoder* encoder = Create(2, 44100, 16, ini.c_str());
    ASSERT_NE(encoder, nullptr);
    // 10001 sample frames: fewer than the eight frames hold after the priming.
    const std::string pcm(10001 * 4, '\0');
    const std::string m4a = Path("he.m4a");
    EncodeAndFinish(encoder, pcm, m4a);

    Mp4FileInfo info = ReadMp4File(m4a);
    ASSERT_TRUE(info.readable);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.mediaTimeScale, 22050u);
    EXPECT_EQ(info.mediaDuration, 8u * 1024);
    EXPECT_EQ(info.movieDuration, (8u * 1024 * 90000 + 22049) / 22050) << "the whole media";
    EXPECT_EQ(info.SampleRate(), 44100u);
    EXPECT_EQ(info.channels, 2);
    ASSERT_EQ(info.stts.size(), 1u);
    EXPECT_EQ(info.stts[0].count, 8u);
    EXPECT_EQ(info.stts[0].delta, 1024u);
    EXPECT_EQ(info.iodsAudioProfile, 0x2C);
    EXPECT_EQ(info.decoderSpecificInfo,
              (std::vector<uint8_t>{0x13, 0x90, 0x56, 0xE5, 0xA0}));
    const uint64_t valid = 5001;  // 10001 / 2, rounded up
    ASSERT_EQ(info.edits.size(), 1u);
    EXPECT_EQ(info.edits[0].mediaTime, 3072);
    EXPECT_EQ(info.edits[0].segmentDuration, (valid * 90000 + 22049) / 22050);  // rounded up
    const Mp4FileInfo::Freeform* smpb = info.FindFreeform("iTunSMPB");
    ASSERT_NE(smpb, nullptr);
    const std::vector<uint64_t> fields = ParseITunSmpb(smpb->text);
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[1], 3072u);
    EXPECT_EQ(fields[2], 8u * 1024 - 3072 - valid);
    EXPECT_EQ(fields[3], valid);
}

}  // namespace
}  // namespace m4atest
