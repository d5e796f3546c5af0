// The plug-in's gapless numbers, against the fakes: the sample frames the AAC module took and
// its priming reach the MP4 module's "setMP4Gapless" just before close, and only when both
// modules have their export and the rate stays the same.
#include "tests/support/encoder_fixture.h"

namespace m4atest {
namespace {

using Names = std::vector<std::string>;

struct CountCase {
    const char* name;
    int32_t channels, bits, rate;
    const char* control;  // beyond rate and channels
    std::vector<int32_t> inputBytes;
    uint32_t priming;
    uint64_t valid;
};

class EncoderGapless : public EncoderTest {
protected:
    // Feeds the chunks, then one empty call as at the end of input, and finishes.
    void EncodeAndFinish(AudioEncoder* encoder, const std::vector<int32_t>& chunks,
                         char* input) {
        char output[64];
        for (int32_t bytes : chunks) {
            int32_t used = -1;
            encoder->EncodeChunk(0, input, bytes, &used, output, sizeof output);
        }
        int32_t used = -1;
        encoder->EncodeChunk(0, input, 0, &used, output, sizeof output);
        plugin_.finishAudio3(Path("out.m4a").c_str(), encoder);
        encoder->Destroy(kDestroyFreeMemory);
    }
};

// Frames are input bytes taken (*inputUsed, not inputBytes) over the host's block alignment,
// counted in 64 bits; the numbers go to the encoder's own file, before it is closed.
TEST_F(EncoderGapless, TakenFramesAndPrimingReachTheMp4ModuleBeforeClose) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    static char input[65536];
    const CountCase cases[] = {
        {"stereo 16-bit, a partial frame left over", 2, 16, 44100, "", {4096, 4096, 102}, 1024,
         2073},
        {"the module takes less than offered", 2, 16, 44100, "take=1000\n", {4096, 4096, 4096},
         2048, 750},
        {"mono 24-bit", 1, 24, 48000, "", {3075}, 1024, 1025},
        {"5.1 8-bit", 6, 8, 8000, "", {6 * 1023}, 2048, 1023},
        {"7.1 32-bit", 8, 32, 96000, "", {32 * 2048}, 0, 2048},
        {"no input at all", 2, 16, 44100, "", {}, 2048, 0},
        // The fake reads no input, so the host may claim any size: past 2^32 frames.
        {"beyond 32 bits", 1, 8, 22050, "", {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, 1024,
         3ull * 0x7FFFFFFF},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA(Path("events.log").c_str());
        AacControl("rate=" + std::to_string(c.rate) + "\nchannels=" +
                   std::to_string(c.channels) + "\npriming=" + std::to_string(c.priming) +
                   "\n" + c.control);
        AudioEncoder* encoder = Create(c.channels, c.rate, c.bits);
        ASSERT_NE(encoder, nullptr);
        EncodeAndFinish(encoder, c.inputBytes, input);

        std::vector<LogLine> log = Log();
        uintptr_t object = 0, file = 0;
        size_t delayAt = 0, gaplessAt = 0, closeAt = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            const std::string name = log[i].Name();
            if (name == "aac create") object = log[i].Pointer("obj");
            if (name == "mp4 create") file = log[i].Pointer("file");
            if (name == "aac delay") delayAt = i;
            if (name == "mp4 gapless") gaplessAt = i;
            if (name == "mp4 close") closeAt = i;
        }
        ASSERT_EQ(Events("aac delay").size(), 1u);
        ASSERT_EQ(Events("mp4 gapless").size(), 1u);
        EXPECT_LT(delayAt, gaplessAt);
        EXPECT_LT(gaplessAt, closeAt) << "told before close";
        const LogLine& delay = log[delayAt];
        const LogLine& gapless = log[gaplessAt];
        EXPECT_EQ(delay.Pointer("obj"), object);
        EXPECT_EQ(gapless.Pointer("file"), file);
        EXPECT_EQ(gapless.Number("priming"), c.priming);
        EXPECT_EQ(gapless.Number("valid_hi"), uint32_t(c.valid >> 32));
        EXPECT_EQ(gapless.Number("valid_lo"), uint32_t(c.valid));
        // The fake's own count agrees: the plug-in counted what the module took.
        EXPECT_EQ(strtoull(delay.Text("taken").c_str(), nullptr, 10), c.valid);
    }
}

struct OffCase {
    const char* name;
    std::string (*aac)();
    std::string (*mp4)();
    const char* control;
    bool delayAsked;
};
void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class GaplessOff : public EncoderGapless, public ::testing::WithParamInterface<OffCase> {};

// A module without the optional export on either side, a module that states no delay, or a
// rate the AAC module changes: no gapless call, and every MP4 call exactly as without the
// feature.
TEST_P(GaplessOff, TheMp4ModuleIsNeverTold) {
    const OffCase& c = GetParam();
    InstallPlugin(c.aac(), c.mp4());
    AacControl(std::string("results=20,30\n") + c.control);
    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);
    static char input[8192];
    EncodeAndFinish(encoder, {4096, 4096}, input);

    EXPECT_EQ(Events("mp4 gapless").size(), 0u);
    EXPECT_EQ(Events("aac delay").size(), c.delayAsked ? 1u : 0u);
    Names mp4;
    for (const std::string& name : EventNames())
        if (name.compare(0, 4, "mp4 ") == 0) mp4.push_back(name);
    EXPECT_EQ(mp4, (Names{"mp4 attach", "mp4 getMP4Lib", "mp4 create", "mp4 timescale",
                          "mp4 addtrack", "mp4 profile", "mp4 esconfig", "mp4 write",
                          "mp4 write", "mp4 close", "mp4 detach"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GaplessOff,
    ::testing::Values(
        OffCase{"AacWithoutDelayExport", FakeAacNoDelayFolder, FakeMp4Folder,
                "rate=44100\npriming=1024\n", false},
        OffCase{"Mp4WithoutGaplessExport", FakeAacFolder, FakeMp4NoGaplessFolder,
                "rate=44100\npriming=1024\n", false},
        OffCase{"AacStatesNoDelay", FakeAacFolder, FakeMp4Folder, "rate=44100\n", true},
        OffCase{"AacChangesTheRate", FakeAacFolder, FakeMp4Folder,
                "rate=48000\npriming=1024\n", false}),
    [](const ::testing::TestParamInfo<OffCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace m4atest
