// The whole chain with every shipped file: a WAV through m4a-encode.exe, and the same PCM
// through the plug-in driven in-process as a host drives it, each time with the shipped
// enc_aac.dll and libmp4v2.dll beside the plug-in. One table of inputs, all of it through
// m4a-encode and a few rows in process; every row gets the same checks, by native tools
// (ffprobe, ffmpeg, mediainfo, mutagen, faad, GStreamer) and our own box reader.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "tests/support/child_process.h"
#include "tests/support/encoder_fixture.h"
#include "tests/support/m4a_checks.h"
#include "tests/support/mp4_box_reader.h"
#include "tests/support/plugin_exports.h"
#include "tests/support/signals.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

enum class Signal {
    Noise,  // white noise: the encoder has a use for every bit it is given
    Sweep,  // a sweep with noise, different in every channel (16-bit only)
    Tone,   // 1 kHz on the first channel, silence on the others
};

struct Case {
    int channels;
    uint32_t rate;
    int bits;
    int kbps;          // 0: none asked, the plug-in's default
    uint64_t samples;  // per channel
    Signal signal;
    bool extensible;   // the WAV's fmt is WAVE_FORMAT_EXTENSIBLE
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.channels << " ch " << c.rate << " Hz " << c.bits << " bit " << c.kbps << " kbit/s "
        << c.samples << " samples";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
    const Case& c = p.param;
    const char* signal = c.signal == Signal::Noise ? "noise" : c.signal == Signal::Sweep ? "sweep"
                                                                                         : "tone";
    return std::to_string(c.channels) + "ch" + std::to_string(c.rate) + "_" +
           std::to_string(c.bits) + "bit_" + (c.kbps ? std::to_string(c.kbps) + "kbps_" : "") +
           std::to_string(c.samples) + "_" + signal + (c.extensible ? "_ext" : "");
}

// The AAC module's channel configuration for a WAV channel count (8 channels: 7).
int ChannelConfig(int channels) { return channels == 8 ? 7 : channels; }


double Rms(const std::string& pcm16, int channels, int channel, size_t skipFrames) {
    const int16_t* samples = reinterpret_cast<const int16_t*>(pcm16.data());
    size_t frames = pcm16.size() / 2 / channels;
    double sum = 0;
    size_t count = 0;
    for (size_t i = skipFrames; i + skipFrames < frames; ++i, ++count) {
        double s = samples[i * channels + channel];
        sum += s * s;
    }
    return count ? sqrt(sum / double(count)) : 0;
}

class WholeChain : public EncoderTest, public ::testing::WithParamInterface<Case> {
protected:
    // The row's input as a WAV file stores its samples.
    std::string MakePcm(const Case& c) {
        switch (c.signal) {
        case Signal::Noise:
            return ToPcm(NoiseSignal(c.channels, int(c.samples), 7), c.bits);
        case Signal::Sweep:
            EXPECT_EQ(c.bits, 16);
            return SweepPcm(Folder(), {c.rate, c.channels, c.samples});
        case Signal::Tone:
            return TonePcm(uint16_t(c.channels), c.rate, uint16_t(c.bits), uint32_t(c.samples));
        }
        return "";
    }

    // The priming the shipped module states for an encoder made as the plug-in makes it.
    uint32_t StatedPriming(const Case& c) {
        AacModule aac = LoadAacModule();
        EXPECT_TRUE(aac.Complete() && aac.getEncoderDelay) << AacModulePath();
        if (!aac.Complete() || !aac.getEncoderDelay) return 0;
        const std::string conf = "conf:" + std::to_string(c.kbps ? c.kbps * 1000 : 128000);
        AudioEncoder* e = CreatePcmToAac(aac, c.channels, int(c.rate), c.bits, conf.c_str());
        EXPECT_NE(e, nullptr);
        uint32_t priming = 0;
        if (e) {
            EXPECT_EQ(aac.getEncoderDelay(e, &priming, nullptr), 1);
            TableOf(e)->destroy(e, kDestroyFreeMemory);
        }
        FreeLibrary(aac.module);
        return priming;
    }

    // Every check a row gets, whichever way its file was made.
    void ExpectTheInputExactly(const Case& c, const std::string& m4a, const std::string& pcm,
                               uint32_t priming) {
        // The edit list, iTunSMPB and what players read of them; the decode lined up with the
        // input where the input allows it (a tone lines up at every period).
        const bool alignable = c.bits == 16 && c.signal != Signal::Tone;
        const NativeReadings native = ReadWithNativeTools(Folder(), m4a, c.rate, true);
        ExpectExactLength({c.rate, c.channels, c.samples}, m4a, native,
                          alignable ? pcm : std::string(), priming);
        const uint64_t frames = c.samples ? CeilDiv(c.samples + priming, 1024) : 0;
        const int index = Mpeg4RateIndex(c.rate);

        Mp4FileInfo mp4 = ReadMp4File(m4a);
        ASSERT_TRUE(mp4.readable);
        EXPECT_EQ(Check(mp4), std::vector<std::string>{});
        if (c.samples) {
            EXPECT_EQ(mp4.sampleCount, frames);
        }
        EXPECT_EQ(mp4.mediaTimeScale, c.rate);
        EXPECT_EQ(mp4.channels, c.channels);
        ASSERT_GE(mp4.decoderSpecificInfo.size(), 2u);
        EXPECT_EQ(std::vector<uint8_t>(mp4.decoderSpecificInfo.begin(),
                                       mp4.decoderSpecificInfo.begin() + 2),
                  (std::vector<uint8_t>{uint8_t(0x10 | index >> 1),
                                        uint8_t((index & 1) << 7 | ChannelConfig(c.channels) << 3)}))
            << "LC at the row's rate and channels";

        // A full decode without a complaint: the edit list skips the encoder's priming, so
        // every input sample is in it from the first one on, then the padding of the last
        // frame. (FFmpeg drops an edit that starts and ends inside one frame; see
        // ExpectExactLength.)
        const bool insideOneFrame = priming % 1024 && priming % 1024 + c.samples <= 1024;
        if (c.samples && !insideOneFrame) {
            ASSERT_EQ(native.decode.exitCode, 0) << native.decode.err;
            ASSERT_EQ(native.decode.err, "");
            ASSERT_TRUE(native.decodedRead);
            EXPECT_EQ(atoi(Field(native.probe, "streams_stream_0_channels").c_str()), c.channels)
                << native.probe;
            EXPECT_EQ(native.decoded.size() / 2 / size_t(c.channels), frames * 1024 - priming);
        }

        // GStreamer honours the edit list at both ends, so it decodes exactly the input, short
        // files too (one sample more where the 90 kHz movie ticks round the edit up).
        const GstDecode& gst = native.gst;
        if (c.samples) EXPECT_EQ(gst.exitCode, 0) << gst.err;
        else  // a track without samples: nothing to play, and GStreamer says so
            EXPECT_NE(gst.err.find("no playable streams"), std::string::npos) << gst.err;
        printf("[ measured ] GStreamer decodes %llu of %llu samples, %d ch, %u Hz\n",
               static_cast<unsigned long long>(gst.frames),
               static_cast<unsigned long long>(c.samples), gst.channels, gst.rate);
        EXPECT_GE(gst.frames, c.samples) << gst.err;
        EXPECT_LE(gst.frames, c.samples + 1) << gst.err;
        if (gst.frames) {
            EXPECT_EQ(gst.channels, c.channels);
            EXPECT_EQ(gst.rate, c.rate);
        }

        if (c.samples >= 1024) {
            // mediainfo reads the esds and the headers.
            const NativeResult& info = native.mediainfo;
            ASSERT_EQ(info.exitCode, 0) << info.err;
            EXPECT_EQ(Field(info.out, "Format"), "AAC") << info.out;
            EXPECT_EQ(Field(info.out, "Features"), "LC") << info.out;
            EXPECT_EQ(Field(info.out, "CodecID"), "mp4a-40-2") << info.out;
            EXPECT_EQ(atoi(Field(info.out, "Channels").c_str()), c.channels) << info.out;
            EXPECT_EQ(atoi(Field(info.out, "Rate").c_str()), int(c.rate)) << info.out;
            // Exactly the input: mediainfo honours the edit list.
            const double expectedMs = double(c.samples) * 1000.0 / c.rate;
            EXPECT_NEAR(atof(Field(info.out, "Duration").c_str()), expectedMs, 1.0) << info.out;
            if (c.signal == Signal::Noise) {
                // CBR at what was asked, except above the most a channel carries (6144 bits a
                // frame, 6 bits a sample: mono at 320 kbit/s and 44.1 kHz), the library's limit,
                // which it then spends. The LFE does not count.
                const int lfe = c.channels == 6 || c.channels == 8;
                const double asked = (c.kbps ? c.kbps : 128) * 1000.0;
                const double expected = std::min(asked, 6.0 * c.rate * (c.channels - lfe));
                const double bitrate = atof(Field(info.out, "BitRate").c_str());
                EXPECT_NEAR(bitrate, expected, expected * 0.08) << info.out;
                printf("[ measured ] %d ch %d kbit/s: mediainfo bitrate %.0f, duration %s ms\n",
                       c.channels, c.kbps, bitrate, Field(info.out, "Duration").c_str());
            }
        }

        if (c.signal == Signal::Tone) {
            // The tone where it was put, at its level, and silence elsewhere.
            EXPECT_EQ(native.decode.exitCode, 0) << m4a << ": " << native.decode.err;
            const std::string& pcm16 = native.decoded;
            size_t got = pcm16.size() / 2 / c.channels;
            EXPECT_GE(got, size_t(c.samples));
            EXPECT_LE(got, size_t(c.samples) + 3 * 1024);
            double expected = 0.5 * 32767 / sqrt(2.0);
            EXPECT_NEAR(Rms(pcm16, c.channels, 0, 4096), expected, expected * 0.1);
            for (int other = 1; other < c.channels; ++other)
                EXPECT_LT(Rms(pcm16, c.channels, other, 4096), expected * 0.02) << other;
        }
    }
};

// m4a-encode, the command-line host, over the shipped modules: a WAV in, the exact input out.
TEST_P(WholeChain, M4aEncodeStatesExactlyTheInput) {
    const Case c = GetParam();
    const uint32_t priming = StatedPriming(c);
    const std::string pcm = MakePcm(c);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), ListedWav(pcm, uint16_t(c.channels), c.rate,
                                                         uint16_t(c.bits), c.extensible)));
    const std::string bitrate = c.kbps ? " --bitrate " + std::to_string(c.kbps) : "";
    ChildRun run = RunChild("\"" + DistDir() + "\\m4a-encode.exe\"" + bitrate + " --config \"" +
                                Path("encode.ini") + "\" in.wav out.m4a",
                            Folder(), "m4a-encode", 300000);
    ASSERT_FALSE(run.hung);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectTheInputExactly(c, Path("out.m4a"), pcm, priming);
}

// The plug-in in this process, called as a host calls it, with the row's bitrate set through
// its SetConfigItem as a host sets it. m4a-encode drives the same plug-in over the same modules,
// so the whole table runs there; here only what a host does differently needs rows: a bitrate
// set through SetConfigItem (a noise row, whose bitrate is measured, and one at a low rate with
// many channels), the plug-in's default at a high rate, no samples and a frame and one, and
// each sample size handed straight to Create with the channel counts beyond stereo.
class WholeChainInProcess : public WholeChain {};

TEST_P(WholeChainInProcess, ThePluginStatesExactlyTheInput) {
    const Case c = GetParam();
    const uint32_t priming = StatedPriming(c);
    InstallPlugin(DistDir(), RealMp4Folder());
    const std::string pcm = MakePcm(c);
    ASSERT_FALSE(HasFailure());
    const std::string ini = Path("host.ini");
    if (c.kbps) {
        ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, "bitrate", std::to_string(c.kbps).c_str(),
                                        ini.c_str()),
                  1);
    }
    AudioEncoder* encoder =
        Create(c.channels, int32_t(c.rate), c.bits, c.kbps ? ini.c_str() : nullptr);
    ASSERT_NE(encoder, nullptr);
    EncodeAndFinish(encoder, pcm, Path("out.m4a"));
    ExpectTheInputExactly(c, Path("out.m4a"), pcm, priming);
}

constexpr uint64_t kEightSeconds = 44100 * 8 + 500;  // and a part frame

INSTANTIATE_TEST_SUITE_P(
    Bitrates, WholeChain,
    ::testing::Values(Case{2, 44100, 16, 64, kEightSeconds, Signal::Noise, false},
                      Case{2, 44100, 16, 128, kEightSeconds, Signal::Noise, false},
                      Case{2, 44100, 16, 192, kEightSeconds, Signal::Noise, false},
                      Case{2, 44100, 16, 320, kEightSeconds, Signal::Noise, false},
                      Case{1, 44100, 16, 64, kEightSeconds, Signal::Noise, false},
                      Case{1, 44100, 16, 128, kEightSeconds, Signal::Noise, false},
                      Case{1, 44100, 16, 192, kEightSeconds, Signal::Noise, false},
                      Case{1, 44100, 16, 320, kEightSeconds, Signal::Noise, false}),
    CaseName);

// At the low rates also a moderate bitrate, so that faad reads these files too (see
// ExpectExactLength).
INSTANTIATE_TEST_SUITE_P(
    Rates, WholeChain,
    ::testing::Values(Case{1, 8000, 16, 0, 8017, Signal::Sweep, false},
                      Case{2, 8000, 16, 0, 8017, Signal::Sweep, false},
                      Case{6, 8000, 16, 0, 8017, Signal::Sweep, false},
                      Case{1, 8000, 16, 16, 8017, Signal::Sweep, false},
                      Case{2, 8000, 16, 32, 8017, Signal::Sweep, false},
                      Case{6, 8000, 16, 96, 8017, Signal::Sweep, false},
                      Case{2, 22050, 16, 0, 22067, Signal::Sweep, false},
                      Case{2, 22050, 16, 32, 22067, Signal::Sweep, false},
                      Case{1, 44100, 16, 0, 44117, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 44117, Signal::Sweep, false},
                      Case{6, 44100, 16, 0, 44117, Signal::Sweep, false},
                      Case{2, 48000, 16, 0, 48017, Signal::Sweep, false},
                      Case{2, 96000, 16, 0, 96017, Signal::Sweep, false},
                      Case{6, 96000, 16, 0, 96017, Signal::Sweep, false}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Short, WholeChain,
    ::testing::Values(Case{2, 44100, 16, 0, 0, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 1, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 1023, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 1024, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 1025, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 2048, Signal::Sweep, false}),
    CaseName);

// Every sample format a WAV holds, and the channel counts beyond stereo.
INSTANTIATE_TEST_SUITE_P(
    Formats, WholeChain,
    ::testing::Values(Case{2, 44100, 16, 0, 66150, Signal::Tone, false},
                      Case{2, 48000, 24, 0, 72000, Signal::Tone, true},
                      Case{2, 32000, 32, 0, 48000, Signal::Tone, false},
                      Case{1, 22050, 8, 0, 33075, Signal::Tone, false},
                      Case{6, 48000, 16, 0, 72000, Signal::Tone, true},
                      Case{8, 44100, 16, 0, 66150, Signal::Tone, true}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Representative, WholeChainInProcess,
    ::testing::Values(Case{2, 44100, 16, 64, kEightSeconds, Signal::Noise, false},
                      Case{6, 8000, 16, 96, 8017, Signal::Sweep, false},
                      Case{6, 96000, 16, 0, 96017, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 0, Signal::Sweep, false},
                      Case{2, 44100, 16, 0, 1025, Signal::Sweep, false},
                      Case{2, 48000, 24, 0, 72000, Signal::Tone, true},
                      Case{2, 32000, 32, 0, 48000, Signal::Tone, false},
                      Case{1, 22050, 8, 0, 33075, Signal::Tone, false},
                      Case{8, 44100, 16, 0, 66150, Signal::Tone, true}),
    CaseName);

}  // namespace
}  // namespace m4atest
