// The whole chain with every shipped file: a WAV through m4a-encode.exe, and the same PCM
// through the plug-in driven in-process as a host drives it, each time with the shipped
// enc_aac.dll and libmp4v2.dll beside the plug-in. One table of inputs, all of it through
// m4a-encode and a few rows in process; every row gets the same checks, by native tools
// (ffprobe, ffmpeg, mediainfo, mutagen, faad, GStreamer) and our own box reader.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "contracts/config_file.h"
#include "tests/support/adts.h"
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

// The priming the README documents for the shipped module (not asked of it: the file's edit
// list and iTunSMPB must say what users are told): 1600 for AAC LC as the module opens the
// library, and for HE and HE v2 6144, three whole frames, at every rate.
constexpr uint32_t kLcPriming = 1600;
constexpr uint32_t kSbrPriming = 6144;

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
        // LC at the row's rate and channels (the AudioSpecificConfig's layout is adts.h's).
        const AscFields asc =
            ReadAsc(mp4.decoderSpecificInfo.data(), mp4.decoderSpecificInfo.size());
        EXPECT_TRUE(asc.ok);
        EXPECT_EQ(asc.objectType, 2);
        EXPECT_EQ(asc.rateIndex, index);
        EXPECT_EQ(asc.channelConfig, ChannelConfig(c.channels));
        EXPECT_FALSE(asc.sbr);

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
        // GStreamer's parser drops the frames before the edit: the music from its first sample
        // on only if the decoder is not started cold there.
        if (alignable && c.samples >= 256 && native.decodedRead) {
            const std::vector<int16_t> in = FirstChannel(pcm, c.channels);
            ExpectStartsWithTheInput(
                "GStreamer", in, FirstChannel(gst.pcm, c.channels), 0,
                RestCorrelation(in, FirstChannel(native.decoded, c.channels), 0.8));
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
    const uint32_t priming = kLcPriming;
    const std::string pcm = MakePcm(c);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), ListedWav(pcm, uint16_t(c.channels), c.rate,
                                                         uint16_t(c.bits), c.extensible)));
    const std::string bitrate = c.kbps ? " --bitrate " + std::to_string(c.kbps) : "";
    ASSERT_TRUE(WriteWholeFile(Path("encode.ini"), ""));  // nothing stored: the default bitrate
    ChildRun run = RunChild("\"" + DistDir() + "\\m4a-encode.exe\"" + bitrate + " --config \"" +
                                Path("encode.ini") + "\" --rate keep in.wav out.m4a",
                            Folder(), "m4a-encode", 300000);
    ASSERT_FALSE(run.hung);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Where the library kept the bitrate from what was asked (more than a tenth off, over a
    // second or more of audio), one warning names the rate the file holds; else no word.
    const Mp4FileInfo mp4 = ReadMp4File(Path("out.m4a"));
    const double asked = (c.kbps ? c.kbps : 128) * 1000.0;
    if (c.samples >= c.rate && fabs(mp4.avgBitrate - asked) > asked * 0.1) {
        const std::string tail =
            "; encoded at " + std::to_string((mp4.avgBitrate + 500) / 1000) + " kbit/s\n";
        EXPECT_EQ(run.err.find("m4a-encode: " + std::to_string(c.kbps ? c.kbps : 128) +
                               " kbit/s is "),
                  0u)
            << run.err;
        EXPECT_TRUE(run.err.size() > tail.size() &&
                    run.err.compare(run.err.size() - tail.size(), tail.size(), tail) == 0 &&
                    std::count(run.err.begin(), run.err.end(), '\n') == 1)
            << run.err;
        printf("[ measured ] %d ch %u Hz %d kbit/s: %s", c.channels, c.rate, c.kbps,
               run.err.c_str());
    } else {
        EXPECT_EQ(run.err, "");
    }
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
    const uint32_t priming = kLcPriming;
    InstallPlugin(DistDir(), RealMp4Folder());
    const std::string pcm = MakePcm(c);
    ASSERT_FALSE(HasFailure());
    const std::string ini = Path("host.ini");
    if (c.kbps) {
        ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kBitrateItem, std::to_string(c.kbps).c_str(),
                                        ini.c_str()),
                  1);
    }
    AudioEncoder* encoder =
        Create(c.channels, int32_t(c.rate), c.bits, c.kbps ? ini.c_str() : nullptr);
    ASSERT_NE(encoder, nullptr);
    EncodeAndFinish(encoder, pcm, Path("out.m4a"));
    ExpectTheInputExactly(c, Path("out.m4a"), pcm, priming);
}

// HE-AAC and HE-AAC v2 through the whole chain: the profile stored as a host stores it, the
// track as the module states the stream, at the rate of its AAC core.
struct HeCase {
    int channels;
    uint32_t rate;
    int kbps;
    const char* profile;  // "he" or "hev2"
    bool inProcess;       // the plug-in in this process; otherwise m4a-encode
    uint64_t samples = 0; // per channel; 0: four seconds and a part frame
};

void PrintTo(const HeCase& c, std::ostream* os) {
    *os << c.channels << " ch " << c.rate << " Hz " << c.kbps << " kbit/s " << c.profile << " "
        << c.samples << " samples";
}

std::string HeCaseName(const ::testing::TestParamInfo<HeCase>& p) {
    const HeCase& c = p.param;
    return std::string(c.profile) + "_" + std::to_string(c.channels) + "ch" +
           std::to_string(c.rate) + "_" + std::to_string(c.kbps) + "kbps" +
           (c.samples ? "_" + std::to_string(c.samples) : "") +
           (c.inProcess ? "_in_process" : "");
}

constexpr double kPi = 3.14159265358979323846;

// In-place radix-2 FFT of `re`/`im` (size a power of two).
void Fft(std::vector<double>& re, std::vector<double>& im) {
    const size_t n = re.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * kPi / double(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const double wr = cos(angle * double(k)), wi = sin(angle * double(k));
                const size_t a = i + k, b = i + k + len / 2;
                const double xr = re[b] * wr - im[b] * wi, xi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - xr;
                im[b] = im[a] - xi;
                re[a] += xr;
                im[a] += xi;
            }
        }
    }
}

// Power per FFT bin, averaged over Hann-windowed blocks of channel 0 of 16-bit PCM, from
// sample frame `from` on, `frames` of them.
std::vector<double> PowerSpectrum(const std::string& pcm16, int channels, size_t from,
                                  size_t frames) {
    constexpr size_t kSize = 2048;
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm16.data());
    const size_t available = pcm16.size() / 2 / size_t(channels);
    std::vector<double> power(kSize / 2, 0.0);
    int blocks = 0;
    for (size_t at = from; at + kSize <= available && at + kSize <= from + frames;
         at += kSize / 2, ++blocks) {
        std::vector<double> re(kSize), im(kSize, 0.0);
        for (size_t i = 0; i < kSize; ++i)
            re[i] = s[(at + i) * size_t(channels)] * (0.5 - 0.5 * cos(2 * kPi * i / kSize));
        Fft(re, im);
        for (size_t k = 0; k < kSize / 2; ++k) power[k] += re[k] * re[k] + im[k] * im[k];
    }
    for (double& p : power) p /= blocks ? blocks : 1;
    return power;
}

// The bandwidth of a decode: from 1 kHz up, in 250 Hz bands, the upper edge of the last band
// before the first whose decoded power falls more than 30 dB below the source's, on the first
// channel. `decoded` lines up with `source` from `offset` frames on.
double BandwidthHz(const std::string& source, int channels, const std::string& decoded,
                   int decodedChannels, size_t offset, uint32_t rate) {
    const size_t frames = source.size() / 2 / size_t(channels);
    const std::vector<double> in = PowerSpectrum(source, channels, 0, frames);
    const std::vector<double> out = PowerSpectrum(decoded, decodedChannels, offset, frames);
    const double binHz = double(rate) / 2048;
    const int binsPerBand = int(250 / binHz + 0.5);
    double edge = 0;
    for (size_t band = size_t(1000 / binHz); band + binsPerBand <= in.size(); band += binsPerBand) {
        double pin = 0, pout = 0;
        for (int k = 0; k < binsPerBand; ++k) {
            pin += in[band + k];
            pout += out[band + k];
        }
        if (pin <= 0 || 10 * log10((pout + 1e-300) / pin) < -30) break;
        edge = double(band + binsPerBand) * binHz;
    }
    return edge;
}

class WholeChainHe : public EncoderTest, public ::testing::WithParamInterface<HeCase> {
protected:
    static constexpr uint32_t kFrame = 2048;

    std::string Encode(const HeCase& c, const std::string& pcm) {
        const std::string ini = Path("host.ini"), m4a = Path("out.m4a");
        if (c.inProcess) {
            InstallPlugin(DistDir(), RealMp4Folder());
            EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kBitrateItem, std::to_string(c.kbps).c_str(),
                                            ini.c_str()), 1);
            EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kProfileItem, c.profile, ini.c_str()), 1);
            AudioEncoder* encoder = Create(c.channels, int32_t(c.rate), 16, ini.c_str());
            EXPECT_NE(encoder, nullptr);
            if (encoder) EncodeAndFinish(encoder, pcm, m4a);
            return m4a;
        }
        // m4a-encode takes the settings from the configuration file as the plug-in stores them.
        const int32_t bitrate = c.kbps * 1000;
        EXPECT_TRUE(WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey,
                                               const_cast<int32_t*>(&bitrate),
                                               sizeof bitrate, ini.c_str()));
        EXPECT_TRUE(WritePrivateProfileStringA(config_file::kSection, config_file::kProfileKey,
                                               c.profile, ini.c_str()));
        EXPECT_TRUE(WriteWholeFile(Path("in.wav"), ListedWav(pcm, uint16_t(c.channels), c.rate,
                                                             16, false)));
        ChildRun run = RunChild("\"" + DistDir() + "\\m4a-encode.exe\" --config \"" + ini +
                                    "\" in.wav out.m4a",
                                Folder(), "m4a-encode", 300000);
        EXPECT_FALSE(run.hung);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return m4a;
    }

    // FFmpeg's decode to 16-bit PCM in `pcmPath`, for a batch of RunNativeAll.
    static std::string DecodeS16Command(const std::string& m4a, const std::string& options,
                                        const std::string& pcmPath) {
        return "ffmpeg -nostdin -v error -xerror " + options + " -i " + ShellPath(m4a) +
               " -f s16le -y " + ShellPath(pcmPath);
    }
    static std::string Decoded(const NativeResult& r, const std::string& options,
                               const std::string& pcmPath) {
        EXPECT_EQ(r.exitCode, 0) << options << ": " << r.err;
        std::string pcm;
        EXPECT_TRUE(ReadWholeFile(pcmPath, &pcm)) << options;
        return pcm;
    }
};

TEST_P(WholeChainHe, FileSaysHeAndDecodesToTheInputAtItsRate) {
    const HeCase c = GetParam();
    const bool v2 = lstrcmpA(c.profile, "hev2") == 0 && c.channels == 2;
    const uint64_t samples = c.samples ? c.samples : uint64_t(c.rate) * 4 + 333;
    const bool longFile = samples >= 4 * kFrame;  // long enough to line up by BestLag
    const uint32_t priming = kSbrPriming;  // every row is HE or HE v2 as asked, or HE for mono
    const std::string pcm = SweepPcm(Folder(), {c.rate, c.channels, samples});
    ASSERT_FALSE(HasFailure());
    const std::string m4a = Encode(c, pcm);
    ASSERT_FALSE(HasFailure());

    // The track at the core's rate, 1024 ticks a 2048-sample frame; the priming whole frames,
    // so that the edit starts on a frame boundary; the gapless numbers in core ticks, the valid
    // length rounded up.
    Mp4FileInfo mp4 = ReadMp4File(m4a);
    ASSERT_TRUE(mp4.readable);
    EXPECT_EQ(Check(mp4), std::vector<std::string>{});
    EXPECT_EQ(priming % kFrame, 0u) << priming;
    const uint32_t core = c.rate / 2;
    const uint64_t frames = CeilDiv(samples + priming, kFrame);
    const uint64_t media = frames * kFrame;  // output samples
    const uint64_t validTicks = CeilDiv(samples, 2);
    EXPECT_EQ(mp4.sampleCount, frames);
    EXPECT_EQ(mp4.mediaTimeScale, core);
    EXPECT_EQ(mp4.mediaDuration, media / 2);
    EXPECT_EQ(mp4.SampleRate(), c.rate);
    EXPECT_EQ(mp4.channels, c.channels);
    ASSERT_EQ(mp4.stts.size(), 1u);
    EXPECT_EQ(mp4.stts[0].delta, kFrame / 2);
    EXPECT_EQ(mp4.iodsAudioProfile, v2 ? 0x30 : 0x2C);
    // Backward-compatible signalling: the LC core, then SBR and parametric stereo.
    const AscFields asc = ReadAsc(mp4.decoderSpecificInfo.data(), mp4.decoderSpecificInfo.size());
    EXPECT_TRUE(asc.ok);
    EXPECT_EQ(asc.objectType, 2);
    EXPECT_EQ(asc.rateIndex, Mpeg4RateIndex(core));
    EXPECT_TRUE(asc.sbr);
    EXPECT_EQ(asc.sbrRateIndex, Mpeg4RateIndex(c.rate));
    EXPECT_EQ(asc.ps, v2);
    ASSERT_EQ(mp4.edits.size(), 1u);
    EXPECT_EQ(mp4.edits[0].mediaTime, int64_t(priming / 2));
    EXPECT_EQ(mp4.edits[0].segmentDuration, CeilDiv(validTicks * 90000, core));
    EXPECT_EQ(mp4.movieDuration, CeilDiv(media / 2 * 90000, core)) << "the whole media";
    const Mp4FileInfo::Freeform* smpb = mp4.FindFreeform("iTunSMPB");
    ASSERT_NE(smpb, nullptr);
    EXPECT_EQ(ParseITunSmpb(smpb->text),
              (std::vector<uint64_t>{0, priming / 2, media / 2 - priming / 2 - validTicks,
                                     validTicks, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Every native reading of the file in one batch.
    const std::string skipManual = "-flags2 +skip_manual", wholePath = m4a + ".whole.pcm",
                      playedPath = m4a + ".played.pcm", wavPath = m4a + ".wav",
                      gstPath = m4a + ".gst.wav";
    const std::vector<NativeResult> native = RunNativeAll(
        Folder(),
        {"ffprobe -v error -select_streams a:0 -show_entries "
         "stream=profile,sample_rate,channels,duration -of default=nw=1 " + ShellPath(m4a),
         DecodeS16Command(m4a, skipManual, wholePath), DecodeS16Command(m4a, "", playedPath),
         "faad -q -o " + ShellPath(wavPath) + " " + ShellPath(m4a) + " 2>&1",
         GstDecodeCommand(m4a, gstPath)});
    ASSERT_EQ(native.size(), 5u);
    const NativeResult& probe = native[0];
    EXPECT_EQ(probe.err, "");
    EXPECT_EQ(Field(probe.out, "profile"), v2 ? "HE-AACv2" : "HE-AAC") << probe.out;
    EXPECT_EQ(atoi(Field(probe.out, "sample_rate").c_str()), int(c.rate)) << probe.out;
    // Decoders make two channels of a mono SBR stream: they leave room for parametric stereo,
    // which may start in any frame (measured: FFmpeg, GStreamer, faad).
    const int decodedChannels = c.channels == 1 ? 2 : c.channels;
    EXPECT_EQ(atoi(Field(probe.out, "channels").c_str()), decodedChannels) << probe.out;
    EXPECT_NEAR(atof(Field(probe.out, "duration").c_str()), double(samples) / c.rate, 0.001);

    // FFmpeg with the priming left in: the whole media at the output rate, and from the stated
    // priming on the input. SBR's filter banks leave a delay that is not a whole number of
    // samples, so the best lag depends on the signal (measured with FFmpeg 5.1 and faad 2.10:
    // 0 on full-band noise, -1 on this sweep for HE, -2 for HE v2 at 32 kbit/s); a wrong
    // priming or frame length would be off by hundreds. This decode is the reference for how
    // closely the start can follow the input.
    const size_t frameBytes = 2 * size_t(decodedChannels);
    const std::string whole = Decoded(native[1], skipManual, wholePath);
    EXPECT_EQ(whole.size(), media * frameBytes);
    ASSERT_GT(whole.size(), priming * frameBytes);
    // Parametric stereo only approximates the channels' difference, and its parameters settle
    // over the first frames a decoder reads (GStreamer, which starts later, follows channel 0
    // of this sweep at 0.69 where FFmpeg's whole decode does at 0.91, and both at 0.53 over
    // the rest): HE v2 is held to the mean of the channels, which it keeps.
    const auto music = [&](const std::string& s, int channels) {
        return v2 ? MidChannel(s, channels) : FirstChannel(s, channels);
    };
    const std::vector<int16_t> input = music(pcm, c.channels);
    const std::vector<int16_t> fromPriming =
        music(whole.substr(priming * frameBytes), decodedChannels);
    const StartMatch reference = MatchStart(input, fromPriming, 2, 2048);
    EXPECT_LE(abs(reference.lag), 2) << "the stated priming is the decoder's delay";
    if (longFile) {
        const int lag = BestLag(input, fromPriming);
        EXPECT_GE(lag, -2) << "the stated priming is the decoder's delay";
        EXPECT_LE(lag, 0) << "the stated priming is the decoder's delay";
    }
    // FFmpeg's own skip: 5.1 doubles a container's skip for SBR streams (right for a track at
    // the core's rate), later releases convert it; either way exactly the priming, and the
    // end padding stays in. The music from its first sample, as intact as in the reference.
    const std::string played = Decoded(native[2], "", playedPath);
    const uint64_t playedFrames = played.size() / frameBytes;
    EXPECT_EQ(playedFrames, media - priming) << "of " << media << ", priming " << priming;
    ExpectStartsWithTheInput("FFmpeg", input, music(played, decodedChannels), 2,
                             reference.head);

    // GStreamer applies the edit list at both ends: exactly the input, at the input's rate. It
    // takes both ends through nanoseconds, and each may round by a sample (measured: one more
    // for HE at 44.1 kHz, two for HE v2 and at 22.05 kHz); an odd length is one more, rounded
    // up to whole core ticks. Its parser drops the frames before the edit, so the decoder
    // starts where they end: from the music's first sample only because the priming is whole
    // frames.
    GstDecode gst = ReadGstDecode(native[4], gstPath);
    EXPECT_EQ(gst.exitCode, 0) << gst.err;
    EXPECT_GE(gst.frames, samples);
    EXPECT_LE(gst.frames, 2 * validTicks + 2);
    EXPECT_EQ(gst.rate, c.rate);
    EXPECT_EQ(gst.channels, decodedChannels);
    ExpectStartsWithTheInput("GStreamer", input, music(gst.pcm, decodedChannels), 2,
                             reference.head);

    // faad ignores the edit list and drops the first frame; it must still see SBR (the output
    // rate, not the core's) and, for HE v2, parametric stereo.
    const NativeResult& faad = native[3];
    EXPECT_EQ(faad.exitCode, 0) << faad.out;
    std::string wav;
    ASSERT_TRUE(ReadWholeFile(wavPath, &wav));
    uint32_t faadRate = 0;
    int faadChannels = 0;
    uint64_t faadBytes = 0;
    size_t faadData = 0;
    ASSERT_TRUE(ReadWav(wav, &faadRate, &faadChannels, &faadBytes, &faadData));
    EXPECT_EQ(faadRate, c.rate);
    EXPECT_EQ(faadChannels, 2) << "faad plays mono as two channels";
    const uint64_t faadFrames = faadChannels ? faadBytes / (2 * uint64_t(faadChannels)) : 0;
    EXPECT_EQ(faadFrames, media - kFrame);
    const std::string faadPcm = wav.substr(faadData, size_t(faadBytes));
    const StartMatch faadStart =
        MatchStart(input, music(faadPcm.substr((priming - kFrame) * 4), 2), 2, 2048);
    EXPECT_LE(abs(faadStart.lag), 2) << "faad, its first frame dropped";

    const double bandwidth =
        longFile ? BandwidthHz(pcm, c.channels, whole, decodedChannels, priming, c.rate) : 0;
    printf("[ measured ] %s %d ch %u Hz %d kbit/s %llu samples: priming %u, lag %d (faad %d), "
           "FFmpeg plays %llu of %llu, GStreamer %llu of %llu, faad %llu at %u Hz, bandwidth "
           "%.0f Hz\n",
           c.profile, c.channels, c.rate, c.kbps, static_cast<unsigned long long>(samples),
           priming, reference.lag, faadStart.lag, static_cast<unsigned long long>(playedFrames),
           static_cast<unsigned long long>(media), static_cast<unsigned long long>(gst.frames),
           static_cast<unsigned long long>(samples), static_cast<unsigned long long>(faadFrames),
           faadRate, bandwidth);
    if (longFile && c.rate >= 44100 && c.kbps >= 48) {
        EXPECT_GE(bandwidth, 14000) << "full band at 48 kbit/s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, WholeChainHe,
    ::testing::Values(HeCase{2, 44100, 32, "he", false}, HeCase{2, 44100, 48, "he", false},
                      HeCase{2, 44100, 32, "hev2", false}, HeCase{2, 44100, 48, "hev2", false},
                      HeCase{1, 44100, 32, "he", false}, HeCase{2, 22050, 24, "he", false},
                      HeCase{1, 44100, 32, "hev2", false},  // mono: HE
                      HeCase{2, 44100, 48, "hev2", true},
                      // Ten seconds, and a frame and one sample.
                      HeCase{2, 44100, 48, "he", false, 441000},
                      HeCase{2, 44100, 32, "hev2", false, 441000},
                      HeCase{2, 44100, 48, "he", false, 1025},
                      HeCase{2, 44100, 32, "hev2", false, 1025},
                      HeCase{2, 44100, 48, "he", true, 1025}),
    HeCaseName);

// The library's VBR modes through the whole chain: the mode set as a host sets it (m4a-encode's
// --vbr, or the plug-in's "mode" item in this process), the input still exactly the input, and
// the esds stating what the samples really carry. Two seconds of noise, then two of silence: the
// busiest second carries about twice the average, so a stated nominal or equal pair shows.
struct VbrCase {
    int mode;
    bool inProcess;
};

class WholeChainVbr : public EncoderTest, public ::testing::WithParamInterface<VbrCase> {};

TEST_P(WholeChainVbr, EsdsStatesTheRealAverageAndPeak) {
    const VbrCase c = GetParam();
    constexpr uint32_t kRate = 44100;
    constexpr uint64_t kSamples = 4 * kRate + 333;
    std::vector<float> signal = NoiseSignal(2, int(kSamples), 5);
    std::fill(signal.begin() + 2 * 2 * kRate, signal.end(), 0.0f);
    const std::string pcm = ToPcm(signal, 16);
    const std::string ini = Path("host.ini"), m4a = Path("out.m4a");
    if (c.inProcess) {
        InstallPlugin(DistDir(), RealMp4Folder());
        ASSERT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kModeItem,
                                        config_file::kModeTexts[c.mode], ini.c_str()),
                  1);
        AudioEncoder* encoder = Create(2, int32_t(kRate), 16, ini.c_str());
        ASSERT_NE(encoder, nullptr);
        EncodeAndFinish(encoder, pcm, m4a);
    } else {
        ASSERT_TRUE(WriteWholeFile(ini, ""));
        ASSERT_TRUE(WriteWholeFile(Path("in.wav"), ListedWav(pcm, 2, kRate, 16, false)));
        ChildRun run = RunChild("\"" + DistDir() + "\\m4a-encode.exe\" --vbr " +
                                    std::to_string(c.mode) + " --config \"" + ini +
                                    "\" in.wav out.m4a",
                                Folder(), "m4a-encode", 300000);
        ASSERT_FALSE(run.hung);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    const NativeReadings native = ReadWithNativeTools(Folder(), m4a, kRate, true);
    ExpectExactLength({kRate, 2, kSamples}, m4a, native, pcm, kLcPriming);
    EXPECT_EQ(native.decode.err, "");
    Mp4FileInfo mp4 = ReadMp4File(m4a);
    ASSERT_TRUE(mp4.readable);
    EXPECT_EQ(Check(mp4), std::vector<std::string>{});
    ASSERT_EQ(mp4.stszUniformSize, 0u) << "variable frames";
    // The average over the track's duration, rounded up; the peak over any second (the frames
    // starting within one: 44 at 44.1 kHz).
    const uint64_t bytes = mp4.SampleBytesTotal();
    const uint64_t average = CeilDiv(bytes * 8 * kRate, uint64_t(mp4.sampleCount) * 1024);
    const uint32_t window = uint32_t(CeilDiv(kRate, 1024));
    uint64_t peak = 0;
    for (uint32_t i = 0; i < mp4.sampleCount; ++i) {
        uint64_t second = 0;
        for (uint32_t j = i; j < mp4.sampleCount && j < i + window; ++j)
            second += mp4.SampleSize(j);
        peak = std::max(peak, second * 8);
    }
    EXPECT_EQ(mp4.avgBitrate, average);
    EXPECT_EQ(mp4.maxBitrate, peak);
    EXPECT_GT(mp4.maxBitrate, mp4.avgBitrate * 3 / 2);
    // mediainfo takes the pair for what it is.
    const std::vector<NativeResult> info =
        RunNativeAll(Folder(),
                     {"mediainfo --Inform='Audio;%BitRate_Mode% %BitRate% %BitRate_Maximum%' " +
                      ShellPath(m4a)});
    ASSERT_EQ(info[0].exitCode, 0) << info[0].err;
    EXPECT_EQ(info[0].out.compare(0, 4, "VBR "), 0) << info[0].out;
    printf("[ measured ] VBR %d: average %u, peak %u bit/s; mediainfo %s", c.mode, mp4.avgBitrate,
           mp4.maxBitrate, info[0].out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeChainVbr,
                         ::testing::Values(VbrCase{1, false}, VbrCase{2, false}, VbrCase{3, false},
                                           VbrCase{4, false}, VbrCase{5, false}, VbrCase{3, true}),
                         [](const ::testing::TestParamInfo<VbrCase>& p) {
                             return "vbr" + std::to_string(p.param.mode) +
                                    (p.param.inProcess ? "_in_process" : "");
                         });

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
