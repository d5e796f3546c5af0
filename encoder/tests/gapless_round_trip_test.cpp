// Gapless round trips: PCM through the plug-in and the shipped libmp4v2.dll, and what players
// make of the file. The AAC frames come from native ffmpeg (1024 priming samples) replayed by
// the fake AAC module; tests/system runs the same checks over the shipped enc_aac.dll.
#include <stdio.h>

#include <algorithm>

#include "tests/support/encoder_fixture.h"
#include "tests/support/adts.h"
#include "tests/support/m4a_checks.h"
#include "tests/support/mp4_box_reader.h"
#include "tests/support/plugin_exports.h"

namespace m4atest {
namespace {

// Runs generated PCM through the plug-in and compares the resulting M4A with the input. MakeInput
// goes first, since MakeAdts has ffmpeg read input.pcm from the test folder. The ADTS file then
// goes to the AAC module through AacControl, before Create and Encode produce the M4A. The
// parameterised test checks the stated length for many rates, channel counts and sizes, while the
// last test compares whole files with one written directly through the MP4 library.
struct Case {
    uint32_t rate;
    int channels;
    uint64_t samples;  // per channel
};
// GoogleTest finds this by argument-dependent lookup and shows it for a failing case; without it
// the parameter would print as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.channels << " ch " << c.rate << " Hz " << c.samples << " samples";
}
// GoogleTest accepts only letters, digits and underscores here, and names must be unique within a
// suite: {44100, 2, 1025} gives 2ch44100_1025.
std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
    return std::to_string(p.param.channels) + "ch" + std::to_string(p.param.rate) + "_" +
           std::to_string(p.param.samples);
}

class GaplessRoundTrip : public EncoderTest {
protected:
    std::string MakeInput(const Case& c) {
        return SweepPcm(Folder(), {c.rate, c.channels, c.samples});
    }

    // ffmpeg's ADTS frames of the input; their count.
    size_t MakeAdts(const Case& c, const std::string& adtsPath) {
        // Raw PCM has no header, so format, rate and channel count must precede -i to describe the
        // input.
        NativeResult r = FfmpegAdts(
            Folder(), "-f s16le -ar " + std::to_string(c.rate) + " -ac " +
                          std::to_string(c.channels) +
                          (c.channels == 6 ? " -channel_layout 5.1" : "") + " -i " +
                          ShellPath(Path("input.pcm")),
            adtsPath);
        // ASSERT_ macros need a void function, so failures here are only recorded; callers stop on
        // HasFailure() afterwards.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string adts;
        EXPECT_TRUE(ReadWholeFile(adtsPath, &adts));
        return adts.empty() ? 0 : ParseAdts(adts).frames.size();
    }

    void Encode(AudioEncoder* encoder, const std::string& pcm, const std::string& m4a) {
        EncodeAndFinish(encoder, pcm, m4a);
    }
    void ExpectExactLength(const Case& c, const std::string& m4a, const std::string& pcm,
                           uint32_t priming) {
        // The qualification is needed: this member hides the namespace function of the same name.
        m4atest::ExpectExactLength({c.rate, c.channels, c.samples}, m4a,
                                   ReadWithNativeTools(Folder(), m4a, c.rate, false), pcm,
                                   priming);
    }
};

// WithParamInterface is mixed in here, not in the base, so that plain TEST_F tests can share
// GaplessRoundTrip.
class FfmpegFrames : public GaplessRoundTrip, public ::testing::WithParamInterface<Case> {};

TEST_P(FfmpegFrames, FileStatesExactlyTheInput) {
    const Case c = GetParam();
    InstallPlugin(FakeAacFolder(), RealMp4Folder());
    std::string pcm = MakeInput(c);
    std::string adts = Path("input.aac");
    size_t frames = MakeAdts(c, adts);
    ASSERT_FALSE(HasFailure());
    // The priming counts as extra samples, rounded up to whole frames: 1024 samples give 2048 /
    // 1024 = 2 frames, 1025 give 3. Empty input gives none, not a lone priming frame.
    EXPECT_EQ(frames, c.samples ? CeilDiv(c.samples + 1024, 1024) : 0)
        << "FFmpeg's encoder primes 1024 samples";
    AacControl("adts=" + adts + "\nrate=" + std::to_string(c.rate) + "\nchannels=" +
               std::to_string(c.channels) + "\npriming=1024\n");
    AudioEncoder* encoder = Create(c.channels, int32_t(c.rate));
    ASSERT_NE(encoder, nullptr);
    std::string m4a = Path("out.m4a");
    Encode(encoder, pcm, m4a);
    ExpectExactLength(c, m4a, pcm, 1024);
}

// Each length is the rate plus 17, never a multiple of 1024, so the audio ends inside a frame.
INSTANTIATE_TEST_SUITE_P(
    Rates, FfmpegFrames,
    ::testing::Values(Case{8000, 1, 8017}, Case{8000, 2, 8017}, Case{8000, 6, 8017},
                      Case{22050, 1, 22067}, Case{22050, 2, 22067}, Case{22050, 6, 22067},
                      Case{44100, 1, 44117}, Case{44100, 2, 44117}, Case{44100, 6, 44117},
                      Case{48000, 1, 48017}, Case{48000, 2, 48017}, Case{48000, 6, 48017},
                      Case{96000, 1, 96017}, Case{96000, 2, 96017}, Case{96000, 6, 96017}),
    CaseName);

// Lengths around the frame boundary, where an off-by-one shows: 1023 and 1024 samples need 2
// frames, 1025 and 2048 need 3.
INSTANTIATE_TEST_SUITE_P(
    Short, FfmpegFrames,
    ::testing::Values(Case{44100, 2, 0}, Case{44100, 2, 1}, Case{44100, 2, 1023},
                      Case{44100, 2, 1024}, Case{44100, 2, 1025}, Case{44100, 2, 2048},
                      Case{8000, 1, 1}, Case{8000, 1, 1025}),
    CaseName);

// With an AAC module that states no delay, the file is byte for byte (times aside) what the
// MP4 module makes of the same frames without ever being told.
TEST_F(GaplessRoundTrip, WithoutTheDelayExportTheFileIsAsBefore) {
    const Case c{44100, 2, 44117};
    InstallPlugin(FakeAacNoDelayFolder(), RealMp4Folder());
    std::string pcm = MakeInput(c);
    std::string adtsPath = Path("input.aac");
    MakeAdts(c, adtsPath);
    ASSERT_FALSE(HasFailure());
    // The control text has the same keys as in the parameterised test; what differs is the module
    // folder installed above.
    AacControl("adts=" + adtsPath + "\nrate=44100\nchannels=2\npriming=1024\n");
    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);
    Encode(encoder, pcm, Path("plugin.m4a"));

    std::string adts;
    ASSERT_TRUE(ReadWholeFile(adtsPath, &adts));
    AacStream stream = ParseAdts(adts);
    ASSERT_EQ(stream.error, "");
    Mp4Library direct;
    ASSERT_TRUE(direct.Load());
    std::string reference = Path("reference.m4a");
    Mp4Track t = CreateLikeThePlugin(direct.lib, reference, 44100, stream.config, 2);
    ASSERT_NE(t.file, nullptr);
    for (const std::string& f : stream.frames)
        direct.T().writeSample(direct.lib, t.file, t.track,
                               reinterpret_cast<const uint8_t*>(f.data()), uint32_t(f.size()));
    // Closing completes the reference file, so it must come before the bytes are read back.
    direct.T().close(direct.lib, t.file);

    std::string ours = BytesWithoutTimes(Path("plugin.m4a"));
    // Guards the comparison below, which two empty strings would pass.
    ASSERT_FALSE(ours.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not dump two binary files into the log.
    EXPECT_TRUE(ours == BytesWithoutTimes(reference));
    EXPECT_TRUE(ReadMp4File(Path("plugin.m4a")).edits.empty());
}

}  // namespace
}  // namespace m4atest
