// enc_aac.dll alone, called as the plug-in and a host call it: exports by name, the object's
// two slots by position. What comes out is decoded by the native ffmpeg and compared with
// what went in; the priming the module states is checked against where the decoded signal
// lines up with the input.
#include <windows.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "enc_aac/aac_encoder.h"
#include "enc_aac/tests/aac_test_helpers.h"
#include "tests/support/stack_check.h"

namespace m4atest {
namespace {


// Frames out for `samples` in: the library pads the input and its look-ahead to whole frames.
size_t FramesFor(size_t samples, uint32_t priming) { return (samples + priming + 1023) / 1024; }

// Decodes of the test chirps correlate at 0.9998 or more at every depth, channel count and
// rate (each test prints its lowest; 0.996 with the earlier encoder). 0.99 leaves room and
// still fails what a fault does: one sample lost or doubled in the first four fifths of the
// input (0.981 for one in the middle), the whole signal a sample early or late (0.978), a
// swapped or silent channel (about 0).
constexpr double kMinCorrelation = 0.99;

// Noise below about 4 kHz (four one-pole low passes), the same on every channel: for HE and HE
// v2 all of it lies in the LC core's band, where the decoded signal follows the input sample
// for sample, and there is no stereo image for parametric stereo to approximate.
std::vector<float> CoreBandNoise(int channels, int rate, int frames) {
    const std::vector<float> white = NoiseSignal(1, frames, 5);
    const double a = exp(-2 * 3.14159265358979 * 4000 / rate);
    double y[4] = {};
    std::vector<float> s(size_t(channels) * size_t(frames));
    for (int i = 0; i < frames; ++i) {
        double v = white[size_t(i)];
        for (double& stage : y) v = stage = (1 - a) * v + a * stage;
        for (int c = 0; c < channels; ++c) s[size_t(i) * channels + c] = float(2 * v);
    }
    return s;
}

struct Refused {
    const char* what;
    uint32_t input;
    uint32_t output;
    int channels, rate, bits;
};

class AacModuleTest : public TestFolder {
protected:
    void SetUp() override {
        TestFolder::SetUp();
        m_ = LoadAacModule();
        ASSERT_TRUE(m_.Complete()) << AacModulePath();
    }
    void TearDown() override {
        if (m_.module) FreeLibrary(m_.module);
    }
    void Destroy(AudioEncoder* e) { TableOf(e)->destroy(e, kDestroyFreeMemory); }

    // Encodes `signal`, writes the frames to `name`, decodes them natively and checks the
    // count of samples, the headers and each channel's correlation with the input.
    void EncodeAndCompare(int channels, int rate, int bits, const char* conf,
                          const std::vector<float>& signal, const std::string& name) {
        AudioEncoder* e = CreatePcmToAac(m_, channels, rate, bits, conf);
        ASSERT_NE(e, nullptr);
        int32_t reportedRate = -1, reportedChannels = -1;
        m_.getDestChannelInfo(e, &reportedRate, &reportedChannels);
        EXPECT_EQ(reportedRate, rate);
        EXPECT_EQ(reportedChannels, channels);
        uint32_t priming = 0;
        uint64_t taken = 99;
        ASSERT_EQ(m_.getEncoderDelay(e, &priming, &taken), 1);
        EXPECT_EQ(taken, 0u);

        EncodeResult r = EncodeAll(e, ToPcm(signal, bits), 10000);
        const size_t frames = signal.size() / size_t(channels);
        EXPECT_EQ(m_.getEncoderDelay(e, nullptr, &taken), 1);
        EXPECT_EQ(taken, frames);
        Destroy(e);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(CheckAdtsStream(r.stream, 1, Mpeg4RateIndex(uint32_t(rate)),
                                  channels == 8 ? 7 : channels), "");
        ASSERT_TRUE(WriteWholeFile(Path(name), r.stream));

        Decoded d = DecodeNative(Folder(), Path(name));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.channels, channels);
        EXPECT_EQ(d.rate, rate);
        EXPECT_EQ(d.Frames(), FramesFor(frames, priming) * 1024) << "input " << frames << " samples";
        EXPECT_EQ(r.frameSizes.size(), FramesFor(frames, priming));
        for (uint32_t size : r.frameSizes) ASSERT_LE(size, uint32_t(aacenc::MaxFrameBytes(channels)));

        const int delay = int(priming);
        double lowest = 1;
        for (int c = 0; c < channels; ++c) {
            const double r0 = Correlation(signal, d, channels, c, delay);
            lowest = std::min(lowest, r0);
            EXPECT_GT(r0, kMinCorrelation) << "channel " << c;
            // The peak is at the stated priming, not a sample either side.
            EXPECT_GT(r0, Correlation(signal, d, channels, c, delay - 1)) << "channel " << c;
            EXPECT_GT(r0, Correlation(signal, d, channels, c, delay + 1)) << "channel " << c;
        }
        RecordProperty("lowest_correlation", std::to_string(lowest));
        printf("lowest correlation %.4f\n", lowest);
    }

    AacModule m_;
};

TEST_F(AacModuleTest, RefusesWhatItDoesNotEncode) {
    const Refused cases[] = {
        {"input not PCM", kFormatAac, kFormatAac, 2, 44100, 16},
        {"output M4A", kFormatPcm, kFormatM4a, 2, 44100, 16},
        {"output PCM", kFormatPcm, kFormatPcm, 2, 44100, 16},
        {"no channels", kFormatPcm, kFormatAac, 0, 44100, 16},
        {"negative channels", kFormatPcm, kFormatAac, -2, 44100, 16},
        {"7 channels: no channel configuration", kFormatPcm, kFormatAac, 7, 44100, 16},
        {"9 channels", kFormatPcm, kFormatAac, 9, 44100, 16},
        {"7350 Hz", kFormatPcm, kFormatAac, 2, 7350, 16},
        {"44000 Hz", kFormatPcm, kFormatAac, 2, 44000, 16},
        {"192000 Hz", kFormatPcm, kFormatAac, 2, 192000, 16},
        {"0 Hz", kFormatPcm, kFormatAac, 2, 0, 16},
        {"-44100 Hz", kFormatPcm, kFormatAac, 2, -44100, 16},
        {"0 bits", kFormatPcm, kFormatAac, 2, 44100, 0},
        {"12 bits", kFormatPcm, kFormatAac, 2, 44100, 12},
        {"20 bits", kFormatPcm, kFormatAac, 2, 44100, 20},
        {"64 bits", kFormatPcm, kFormatAac, 2, 44100, 64},
    };
    for (const Refused& c : cases) {
        uint32_t format = c.output;
        EXPECT_EQ(m_.createAudio3(c.channels, c.rate, c.bits, c.input, &format, "conf:128000"),
                  nullptr)
            << c.what;
        EXPECT_EQ(format, c.output) << c.what;
    }
    EXPECT_EQ(m_.createAudio3(2, 44100, 16, kFormatPcm, nullptr, "conf:128000"), nullptr);

    // Not one of ours: nothing is written.
    int32_t rate = 1234, channels = 5;
    m_.getDestChannelInfo(nullptr, &rate, &channels);
    int dummy[4] = {};
    m_.getDestChannelInfo(reinterpret_cast<AudioEncoder*>(dummy), &rate, &channels);
    EXPECT_EQ(rate, 1234);
    EXPECT_EQ(channels, 5);
}

// The priming the module states is where the decoded signal lines up with the input (searched
// over two frames either side), and it is what the native library reports for itself. For HE
// and HE v2 it is at the output rate, SBR's own delay included (ffmpeg decodes at that rate).
// Their decoded lag is no whole number of samples: below 4 kHz it peaks at 4165 (HE; 0.999 there,
// 0.954 at 4166) and between 6048 and 6049 (HE v2), full-band noise at 4166 and 6049, so a
// sample either side is allowed; the core's rate (2083) or the library's delay without SBR's
// part (3204) are far off.
TEST_F(AacModuleTest, StatedPrimingIsTheLagOfTheDecodedSignal) {
    struct Case {
        int channels, rate;
        const char* profile;
    };
    for (const Case& k : {Case{1, 44100, ""}, Case{6, 8000, ""}, Case{2, 44100, "he"},
                          Case{2, 44100, "hev2"}}) {
        const std::string what = std::to_string(k.channels) + " channels at " +
                                 std::to_string(k.rate) + " Hz, profile '" + k.profile + "'";
        const std::vector<float> signal = *k.profile ? CoreBandNoise(k.channels, k.rate, k.rate)
                                                     : NoiseSignal(k.channels, k.rate, 5);
        const std::string pcm = ToPcm(signal, 16);
        // Enough bits that the decoded noise follows the input closely: a clear peak. HE v2
        // takes at most 3 bits per sample.
        const int32_t bitrate = *k.profile ? 128000 : 128000 * k.channels;
        const std::string conf = "conf:" + std::to_string(bitrate) +
                                 (*k.profile ? std::string(";") + k.profile : "");
        AudioEncoder* e = CreatePcmToAac(m_, k.channels, k.rate, 16, conf.c_str());
        ASSERT_NE(e, nullptr) << what;
        uint32_t priming = 0;
        ASSERT_EQ(m_.getEncoderDelay(e, &priming, nullptr), 1);
        EncodeResult r = EncodeAll(e, pcm, 4000);
        Destroy(e);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(WriteWholeFile(Path("noise.aac"), r.stream));
        Decoded d = DecodeNative(Folder(), Path("noise.aac"));
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.rate, k.rate) << what;

        int best = -1;
        double bestCorrelation = -1;
        for (int lag = 0; lag <= int(priming) + 2048; ++lag) {
            const double c = Correlation(signal, d, k.channels, 0, lag);
            if (c > bestCorrelation) bestCorrelation = c, best = lag;
        }
        EXPECT_LE(abs(best - int(priming)), *k.profile ? 1 : 0)
            << what << ", correlation " << bestCorrelation;
        // 0.87 for LC at 44.1 kHz: the library cuts the band above about 17 kHz
        EXPECT_GT(bestCorrelation, *k.profile ? 0.6 : 0.8) << what;  // HE v2: 0.72

        NativeEncode native = EncodeNative(Folder(), k.channels, k.rate, bitrate, pcm, false,
                                           k.profile);
        ASSERT_TRUE(native.ok) << native.error;
        EXPECT_EQ(native.delay + native.zeros, priming);
        printf("%s: priming %u, decoded signal lags by %d (correlation %.4f)\n", what.c_str(),
               priming, best, bestCorrelation);
    }
}

// Whole sample frames are counted as they are taken (a split one once it is complete); only
// live encoders of the module answer, and a null pointer is skipped.
TEST_F(AacModuleTest, GetEncoderDelayCountsTheSampleFramesTakenByALiveEncoder) {
    AudioEncoder* e = CreatePcmToAac(m_, 2, 48000, 24, nullptr);
    ASSERT_NE(e, nullptr);
    const std::string pcm = ToPcm(TestSignal(2, 48000, 3000), 24);
    char out[8192];
    int32_t used = 0;
    uint32_t priming = 0;
    uint64_t taken = 99;
    auto feed = [&](size_t from, size_t bytes) {
        const int32_t n = TableOf(e)->encodeChunk(e, 0, const_cast<char*>(pcm.data()) + from,
                                                  int32_t(bytes), &used, out, sizeof out);
        EXPECT_GE(n, 0);
        EXPECT_EQ(size_t(used), bytes);
    };
    feed(0, 2 * 6 + 1);  // two sample frames and a byte of the third
    ASSERT_EQ(m_.getEncoderDelay(e, &priming, &taken), 1);
    EXPECT_EQ(taken, 2u);
    feed(13, 5);
    ASSERT_EQ(m_.getEncoderDelay(e, nullptr, &taken), 1);
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(m_.getEncoderDelay(e, nullptr, nullptr), 1);

    uint32_t otherPriming = 77;
    uint64_t otherTaken = 88;
    int dummy[4] = {};
    EXPECT_EQ(m_.getEncoderDelay(nullptr, &otherPriming, &otherTaken), 0);
    EXPECT_EQ(m_.getEncoderDelay(reinterpret_cast<AudioEncoder*>(dummy), &otherPriming,
                                 &otherTaken), 0);
    Destroy(e);
    EXPECT_EQ(m_.getEncoderDelay(e, &otherPriming, &otherTaken), 0);  // destroyed: not live
    EXPECT_EQ(otherPriming, 77u);
    EXPECT_EQ(otherTaken, 88u);
    printf("priming %u\n", priming);
}

// The profile field picks what the library encodes; what it cannot encode at that rate or
// channel count, and any field but ";he" and ";hev2", is LC with the number's bitrate, the very
// stream of "conf:<n>". The track's facts come from GetStreamConfig, called as the plug-in calls
// it; the ADTS headers describe the LC core.
TEST_F(AacModuleTest, ProfileFieldChoosesWhatTheLibraryEncodes) {
    const auto getStreamConfig = Export<GetStreamConfigFn>(m_.module, kGetStreamConfigExport);
    ASSERT_NE(getStreamConfig, nullptr);
    struct Case {
        const char* conf;
        int channels, rate;
        int objectType;    // what is encoded
        int coreRate;      // what the ADTS headers say
        int coreChannels;
    };
    const Case cases[] = {
        {"conf:48000;he", 2, 44100, 5, 22050, 2},
        {"conf:48000;hev2", 2, 44100, 29, 22050, 1},
        {"conf:32000;hev2", 1, 48000, 5, 24000, 1},   // HE v2 needs stereo: HE
        {"conf:24000;he", 2, 16000, 5, 8000, 2},      // the lowest rate HE takes
        {"conf:64000;he", 2, 48000, 5, 24000, 2},
        {"conf:128000;he", 6, 96000, 2, 96000, 6},    // above 48 kHz: LC
        {"conf:64000;hev2", 2, 88200, 2, 88200, 2},
        {"conf:64000;he", 1, 64000, 2, 64000, 1},
        {"conf:96000;he", 6, 48000, 5, 24000, 6},
        {"conf:24000;he", 2, 12000, 2, 12000, 2},     // refused below 16 kHz: LC
        {"conf:24000;hev2", 2, 8000, 2, 8000, 2},
        {"conf:96000;hev2", 3, 48000, 2, 48000, 3},   // HE v2 takes stereo only
        {"conf:48000;HE", 2, 44100, 2, 44100, 2},
        {"conf:48000;he;", 2, 44100, 2, 44100, 2},
        {"conf:48000;lc", 2, 44100, 2, 44100, 2},
        {"conf:48000;", 2, 44100, 2, 44100, 2},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.conf) + ", " + std::to_string(c.channels) +
                                 " channels at " + std::to_string(c.rate) + " Hz";
        const std::string pcm = ToPcm(TestSignal(c.channels, c.rate, 3 * 2048 + 100), 16);
        AudioEncoder* e = CreatePcmToAac(m_, c.channels, c.rate, 16, c.conf);
        ASSERT_NE(e, nullptr) << what;
        uint8_t config[64];
        int32_t bytes = 0, samplesPerFrame = 0, objectType = 0;
        EXPECT_EQ(getStreamConfig(e, config, sizeof config, &bytes, &samplesPerFrame,
                                  &objectType), 1) << what;
        int32_t rate = 0, channels = 0;
        m_.getDestChannelInfo(e, &rate, &channels);
        uint32_t priming = 0;
        EXPECT_EQ(m_.getEncoderDelay(e, &priming, nullptr), 1);
        EncodeResult r = EncodeAll(e, pcm);
        Destroy(e);
        ASSERT_TRUE(r.ok) << what << ": " << r.error;

        EXPECT_EQ(objectType, c.objectType) << what;
        EXPECT_EQ(samplesPerFrame, c.objectType == 2 ? 1024 : 2048) << what;
        ASSERT_GE(bytes, 2) << what;
        // Backward-compatible signalling: the LC core first, then SBR with the output rate
        // and parametric stereo in sync extensions.
        const AscFields asc = ReadAsc(config, size_t(bytes));
        EXPECT_TRUE(asc.ok) << what;
        EXPECT_EQ(asc.objectType, 2) << what;
        EXPECT_EQ(asc.rateIndex, Mpeg4RateIndex(uint32_t(c.coreRate))) << what;
        EXPECT_EQ(asc.channelConfig, c.coreChannels) << what;
        EXPECT_EQ(asc.sbr, c.objectType != 2) << what;
        if (asc.sbr) {
            EXPECT_EQ(asc.sbrRateIndex, Mpeg4RateIndex(uint32_t(c.rate))) << what;
        }
        EXPECT_EQ(asc.ps, c.objectType == 29) << what;
        // The output is what was asked for, whatever the core.
        EXPECT_EQ(rate, c.rate) << what;
        EXPECT_EQ(channels, c.channels) << what;
        EXPECT_EQ(CheckAdtsStream(r.stream, 1, Mpeg4RateIndex(uint32_t(c.coreRate)),
                                  c.coreChannels), "") << what;
        // Every sample frame in, behind the priming, as whole frames of the output rate.
        const size_t frames = pcm.size() / 2 / size_t(c.channels);
        EXPECT_EQ(r.frameSizes.size(),
                  (frames + priming + size_t(samplesPerFrame) - 1) / size_t(samplesPerFrame))
            << what << ", priming " << priming;
        if (c.objectType == 2) {
            const std::string number(c.conf, strcspn(c.conf, ";"));
            AudioEncoder* lc = CreatePcmToAac(m_, c.channels, c.rate, 16, number.c_str());
            ASSERT_NE(lc, nullptr);
            EncodeResult plain = EncodeAll(lc, pcm);
            Destroy(lc);
            EXPECT_TRUE(plain.ok && plain.stream == r.stream) << what << " encodes as " << number;
        }
    }
}

// Only a live encoder of the module answers, and only with room for the whole configuration;
// otherwise nothing is written. The count pointers may be null.
TEST_F(AacModuleTest, GetStreamConfigAnswersForALiveEncoderWithRoom) {
    const auto getStreamConfig = Export<GetStreamConfigFn>(m_.module, kGetStreamConfigExport);
    ASSERT_NE(getStreamConfig, nullptr);
    struct Case {
        const char* conf;
        std::vector<uint8_t> config;  // the AudioSpecificConfig, worked out by hand
        int32_t samplesPerFrame, objectType;
    };
    // 44.1 kHz stereo. LC: object type 2, rate index 4, 2 channels. HE: the LC core (object
    // type 2, rate index 7 (22.05 kHz), 2 channels, three zero bits), sync extension 0x2B7,
    // object type 5, sbrPresentFlag 1, output rate index 4, zero padding. HE v2: one core
    // channel, and after the SBR extension sync extension 0x548, psPresentFlag 1.
    const Case cases[] = {
        {"conf:128000", {0x12, 0x10}, 1024, 2},
        {"conf:48000;he", {0x13, 0x90, 0x56, 0xE5, 0xA0}, 2048, 5},
        {"conf:48000;hev2", {0x13, 0x88, 0x56, 0xE5, 0xA5, 0x48, 0x80}, 2048, 29},
    };
    for (const Case& c : cases) {
        AudioEncoder* e = CreatePcmToAac(m_, 2, 44100, 16, c.conf);
        ASSERT_NE(e, nullptr) << c.conf;
        const int32_t size = int32_t(c.config.size());
        uint8_t config[64];
        int32_t bytes = -1, samplesPerFrame = -1, objectType = -1;
        // One byte short: nothing written.
        memset(config, 0xA5, sizeof config);
        EXPECT_EQ(getStreamConfig(e, config, size - 1, &bytes, &samplesPerFrame, &objectType), 0);
        EXPECT_EQ(getStreamConfig(e, nullptr, 64, &bytes, &samplesPerFrame, &objectType), 0);
        EXPECT_EQ(bytes, -1);
        EXPECT_EQ(samplesPerFrame, -1);
        EXPECT_EQ(objectType, -1);
        EXPECT_EQ(config[0], 0xA5);
        // Exactly enough room: all of it, and not a byte more.
        EXPECT_EQ(getStreamConfig(e, config, size, &bytes, &samplesPerFrame, &objectType), 1);
        EXPECT_EQ(std::vector<uint8_t>(config, config + bytes), c.config) << c.conf;
        EXPECT_EQ(config[size], 0xA5);
        EXPECT_EQ(samplesPerFrame, c.samplesPerFrame) << c.conf;
        EXPECT_EQ(objectType, c.objectType) << c.conf;
        EXPECT_EQ(getStreamConfig(e, config, size, nullptr, nullptr, nullptr), 1);

        int dummy[4] = {};
        bytes = samplesPerFrame = objectType = -1;
        memset(config, 0xA5, sizeof config);
        EXPECT_EQ(getStreamConfig(nullptr, config, 64, &bytes, &samplesPerFrame, &objectType), 0);
        EXPECT_EQ(getStreamConfig(reinterpret_cast<AudioEncoder*>(dummy), config, 64, &bytes,
                                  &samplesPerFrame, &objectType), 0);
        Destroy(e);
        EXPECT_EQ(getStreamConfig(e, config, 64, &bytes, &samplesPerFrame, &objectType), 0);
        EXPECT_EQ(bytes, -1);
        EXPECT_EQ(samplesPerFrame, -1);
        EXPECT_EQ(objectType, -1);
        EXPECT_EQ(config[0], 0xA5);
    }
}

// Each bit depth with each channel count: 1 s and a part frame, every sample accounted for.
class DepthAndChannels : public AacModuleTest,
                         public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(DepthAndChannels, DecodesToTheInputDelayedByThePriming) {
    const int bits = std::get<0>(GetParam()), channels = std::get<1>(GetParam());
    // 128 kbit/s a channel, so that coding noise stays far below what a fault costs.
    const std::string conf = "conf:" + std::to_string(128000 * channels);
    EncodeAndCompare(channels, 44100, bits, conf.c_str(), TestSignal(channels, 44100, 44100 + 777),
                     "out.aac");
}

INSTANTIATE_TEST_SUITE_P(
    AllDepths, DepthAndChannels,
    ::testing::Combine(::testing::Values(8, 16, 24, 32), ::testing::Values(1, 2, 3, 4, 5, 6, 8)),
    [](const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
        return std::to_string(std::get<0>(p.param)) + "bit_" + std::to_string(std::get<1>(p.param)) +
               "ch";
    });

class EachRate : public AacModuleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EachRate, DecodesToTheInputDelayedByThePriming) {
    const int rate = int(GetParam());
    EncodeAndCompare(2, rate, 16, "conf:128000", TestSignal(2, rate, rate / 2 + 333), "out.aac");
}

INSTANTIATE_TEST_SUITE_P(Table, EachRate,
                         ::testing::ValuesIn(kMpeg4Rates, kMpeg4Rates + kAcceptedRates),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                             return std::to_string(p.param) + "Hz";
                         });

// A signal that every depth holds exactly (8-bit values) gives the same stream from each: the
// four conversions agree, 8-bit being unsigned.
TEST_F(AacModuleTest, EveryDepthReadsTheSameValues) {
    std::vector<float> signal = TestSignal(3, 32000, 5000);
    for (float& v : signal) v = float(lround(v * 127)) / 128;
    std::string first;
    for (int bits : {8, 16, 24, 32}) {
        AudioEncoder* e = CreatePcmToAac(m_, 3, 32000, bits, "conf:200000");
        ASSERT_NE(e, nullptr);
        std::string pcm(signal.size() * size_t(bits / 8), '\0');
        for (size_t i = 0; i < signal.size(); ++i) {
            const int32_t k = int32_t(lround(signal[i] * 128));  // -64..64
            const uint32_t v = bits == 8 ? uint32_t(k + 128) : uint32_t(k) << (bits - 8);
            for (int b = 0; b < bits / 8; ++b) pcm[i * size_t(bits / 8) + size_t(b)] = char(v >> (8 * b));
        }
        EncodeResult r = EncodeAll(e, pcm);
        Destroy(e);
        ASSERT_TRUE(r.ok) << r.error;
        if (bits == 8) first = r.stream;
        EXPECT_TRUE(r.stream == first) << bits << "-bit";
    }
}

// 24- and 32-bit samples become the nearest 16-bit value, exact halves going up (towards
// +infinity, for negative values too), the largest positive ones saturating at 32767. Shown as
// above: each deep stream equals the stream of the 16-bit values that rule gives. The 16-bit
// values of truncation, of halves rounded down and of a wrap at full scale are encoded too,
// and each must give another stream, so the test can tell them apart.
TEST_F(AacModuleTest, DeepSamplesRoundToTheNearest16BitValueHalvesUp) {
    constexpr int kChannels = 2, kRate = 44100, kFrames = 8192;
    // The bits below the 16 kept, as a fraction of one 16-bit step, cycling over the samples:
    // for 24 and 32 bits, with the same place relative to the half.
    enum Below { Under, Half, Over };
    struct Low {
        uint32_t bits24, bits32;
        Below where;
    };
    const Low lows[] = {{0x80, 0x8000, Half},  {0x7F, 0x7FFF, Under}, {0x81, 0x8001, Over},
                        {0x01, 0x0001, Under}, {0xFF, 0xFFFF, Over},  {0x80, 0x8000, Half},
                        {0xC0, 0xC0FF, Over},  {0x00, 0x0000, Under}};
    // A quiet chirp (each step matters), with a stretch at the top of the range on channel 0.
    const std::vector<float> chirp = TestSignal(kChannels, kRate, kFrames, 0.02f);
    std::vector<int32_t> high(chirp.size());  // the top 16 bits of each deep sample
    for (size_t i = 0; i < chirp.size(); ++i) {
        const bool top = i % kChannels == 0 && i / kChannels >= 3000 && i / kChannels < 3400;
        high[i] = top ? 32767 : int32_t(lround(chirp[i] * 32767));
    }
    auto encode = [&](int bits, auto sample) {
        std::string pcm(high.size() * size_t(bits / 8), '\0');
        for (size_t i = 0; i < high.size(); ++i) {
            const uint32_t v = sample(i);
            for (int b = 0; b < bits / 8; ++b) pcm[i * size_t(bits / 8) + size_t(b)] = char(v >> (8 * b));
        }
        AudioEncoder* e = CreatePcmToAac(m_, kChannels, kRate, bits, "conf:256000");
        EXPECT_NE(e, nullptr);
        if (!e) return std::string();
        EncodeResult r = EncodeAll(e, pcm);
        Destroy(e);
        EXPECT_TRUE(r.ok) << r.error;
        return r.stream;
    };
    // 16-bit input from the top bits by a rule for the bits below.
    auto from16 = [&](auto rule) {
        return encode(16, [&](size_t i) { return uint32_t(rule(high[i], lows[i % 8].where)); });
    };
    auto saturate = [](int32_t v) { return v > 32767 ? 32767 : v; };
    const std::string nearest = from16([&](int32_t k, Below w) { return saturate(k + (w != Under)); });
    const std::string truncated = from16([](int32_t k, Below) { return k; });
    const std::string halvesDown = from16([&](int32_t k, Below w) { return saturate(k + (w == Over)); });
    const std::string wrapped = from16([](int32_t k, Below w) { return int16_t(k + (w != Under)); });
    ASSERT_FALSE(nearest.empty());
    ASSERT_TRUE(nearest != truncated && nearest != halvesDown && nearest != wrapped)
        << "one 16-bit step on a share of the samples does not change the stream";

    for (int bits : {24, 32}) {
        const std::string deep = encode(bits, [&](size_t i) {
            const Low& low = lows[i % 8];
            return bits == 24 ? uint32_t(high[i]) << 8 | low.bits24
                              : uint32_t(high[i]) << 16 | low.bits32;
        });
        EXPECT_TRUE(deep == nearest) << bits << "-bit: "
                                     << (deep == truncated    ? "truncated"
                                         : deep == halvesDown ? "halves rounded down"
                                         : deep == wrapped    ? "wraps at full scale"
                                                              : "another rounding");
    }
}

// The encoder is deterministic, so equal streams mean equal settings.
TEST_F(AacModuleTest, ConfTextSetsTheBitrateWithinWhatTheLibraryAccepts) {
    const std::string pcm = ToPcm(NoiseSignal(2, 44100 * 2), 16);
    auto encode = [&](const char* conf, int channels = 2) {
        const std::string input = channels == 2 ? pcm : ToPcm(NoiseSignal(channels, 44100 * 2), 16);
        AudioEncoder* e = CreatePcmToAac(m_, channels, 44100, 16, conf);
        EXPECT_NE(e, nullptr) << (conf ? conf : "(null)");
        if (!e) return std::string();
        EncodeResult r = EncodeAll(e, input);
        Destroy(e);
        EXPECT_TRUE(r.ok) << r.error;
        return r.stream;
    };
    const std::string at128k = encode("conf:128000");
    const std::string at64k = encode("conf:64000");
    ASSERT_TRUE(at128k != at64k) << "the text is read at all";
    // Two seconds of noise: the encoder spends what it is given, within a few per cent (the
    // bit reservoir it starts with adds about 5 % at 64 kbit/s over so short a stream).
    EXPECT_NEAR(PayloadBitrate(ParseAdts(at128k), 44100), 128000, 128000 * 0.08);
    EXPECT_NEAR(PayloadBitrate(ParseAdts(at64k), 44100), 64000, 64000 * 0.08);

    for (const char* bad : {static_cast<const char*>(nullptr), "", "conf:", "conf:abc",
                            "conf:64000x", "conf: 64000", "CONF:64000", "64000", "conf:--1"})
        EXPECT_TRUE(encode(bad) == at128k) << "'" << (bad ? bad : "(null)") << "' gives the default";
    EXPECT_TRUE(encode("conf:+64000") == at64k);

    // The library's own limits (README): at most 6144 bits per channel and frame, the LFE not
    // counted (529200 bit/s for 44.1 kHz stereo, 264600 mono, 1323000 for 5.1); at least 40
    // bits per channel and 208 more per frame (12403 bit/s for 44.1 kHz stereo). Whatever is
    // asked beyond them gives the stream of the limit; 0 and below do not mean "the library's
    // choice" but the least.
    const std::string most = encode("conf:529200");
    EXPECT_TRUE(most != encode("conf:400000"));
    EXPECT_TRUE(encode("conf:529201") == most);
    EXPECT_TRUE(encode("conf:99999999999999999999") == most);
    EXPECT_TRUE(encode("conf:300000", 1) == encode("conf:264600", 1));
    EXPECT_TRUE(encode("conf:1587600", 6) == encode("conf:1323000", 6));
    EXPECT_TRUE(encode("conf:1323000", 6) != encode("conf:1000000", 6));
    const std::string least = encode("conf:12403");
    EXPECT_TRUE(least != encode("conf:16000"));
    EXPECT_TRUE(encode("conf:1") == least);
    EXPECT_TRUE(encode("conf:0") == least);
    EXPECT_TRUE(encode("conf:-128000") == least);
    EXPECT_TRUE(encode("conf:-99999999999999999999") == least);
}

// The mode field picks one of the library's VBR modes, whose bitrate is its own: the number in
// the text changes nothing, modes 2 to 5 spend more and more, and a text with a field the module
// does not know is the CBR stream of the number. It goes with either profile field, in either
// order.
TEST_F(AacModuleTest, ModeFieldChoosesTheLibrarysVbrMode) {
    // Noise: every mode has something to spend its bits on (quiet chirps cost modes 1 and 2
    // alike).
    const std::string pcm = ToPcm(NoiseSignal(2, 44100 * 2), 16);
    const auto getStreamConfig = Export<GetStreamConfigFn>(m_.module, kGetStreamConfigExport);
    ASSERT_NE(getStreamConfig, nullptr);
    auto encode = [&](const std::string& conf, int32_t* objectType = nullptr) {
        AudioEncoder* e = CreatePcmToAac(m_, 2, 44100, 16, conf.c_str());
        EXPECT_NE(e, nullptr) << conf;
        if (!e) return std::string();
        uint8_t config[64];
        int32_t bytes = 0;
        if (objectType) {
            EXPECT_EQ(getStreamConfig(e, config, sizeof config, &bytes, nullptr, objectType), 1);
        }
        EncodeResult r = EncodeAll(e, pcm);
        Destroy(e);
        EXPECT_TRUE(r.ok) << conf << ": " << r.error;
        return r.stream;
    };
    const std::string cbr = encode("conf:128000");
    std::string previousStream;
    double previous = 0;
    for (int mode = 1; mode <= 5; ++mode) {
        const std::string field = ";vbr" + std::to_string(mode);
        const std::string vbr = encode("conf:128000" + field);
        EXPECT_TRUE(vbr != cbr) << field;
        for (const char* number : {"64000", "1", "-5", ""})
            EXPECT_TRUE(encode(std::string("conf:") + number + field) == vbr) << number << field;
        EXPECT_TRUE(vbr != previousStream) << field;
        previousStream = vbr;
        // Mode 1 is the library's mode for HE v2: in LC it spends about what mode 2 does.
        const double bitrate = PayloadBitrate(ParseAdts(vbr), 44100);
        if (mode > 2) {
            EXPECT_GT(bitrate, previous) << field;
        }
        previous = bitrate;
    }
    for (const char* unknown :
         {";vbr0", ";vbr6", ";VBR3", ";vbr33", ";vbr", ";vbr3;", ";vbr3;x", ";x;vbr3", ";vbr 3"})
        EXPECT_TRUE(encode(std::string("conf:128000") + unknown) == cbr) << unknown;

    int32_t objectType = 0;
    const std::string heVbr = encode("conf:48000;he;vbr2", &objectType);
    EXPECT_EQ(objectType, 5);
    EXPECT_TRUE(heVbr != encode("conf:48000;he"));
    EXPECT_TRUE(encode("conf:48000;vbr2;he") == heVbr);
    EXPECT_TRUE(encode("conf:32000;hev2;vbr1", &objectType) != encode("conf:32000;hev2"));
    EXPECT_EQ(objectType, 29);
}

// Whatever sizes the host's chunks have, down to parts of a sample, the stream is the same.
TEST_F(AacModuleTest, InputInAnyChunkSizeGivesTheSameFrames) {
    for (const char* conf : {"conf:160000", "conf:64000;he", "conf:48000;hev2"}) {
        for (int channels : {1, 2, 6}) {
            const std::string pcm = ToPcm(TestSignal(channels, 48000, 5000), 24);
            std::string whole;
            for (int chunk : {0, 1, 5, 1000, 3 * 1024 * channels + 7}) {
                AudioEncoder* e = CreatePcmToAac(m_, channels, 48000, 24, conf);
                ASSERT_NE(e, nullptr);
                EncodeResult r = EncodeAll(e, pcm, chunk);
                Destroy(e);
                ASSERT_TRUE(r.ok) << r.error << " chunk " << chunk;
                if (chunk == 0) whole = r.stream;
                EXPECT_TRUE(r.stream == whole)
                    << conf << ", " << channels << " channels, chunks of " << chunk;
            }
            if (strcmp(conf, "conf:160000") == 0) {
                EXPECT_EQ(CheckAdtsStream(whole, 1, 3, channels), "");
            }
        }
    }
}

// A frame larger than outputCapacity is neither cut nor dropped: the call says so, and the
// next call with room hands out the same frame whole.
TEST_F(AacModuleTest, AFrameThatDoesNotFitIsKeptForTheNextCall) {
    const std::string pcm = ToPcm(NoiseSignal(2, 20000), 16);
    AudioEncoder* e = CreatePcmToAac(m_, 2, 44100, 16, "conf:192000");
    ASSERT_NE(e, nullptr);
    EncodeResult roomy = EncodeAll(e, pcm, 4096);
    Destroy(e);
    ASSERT_TRUE(roomy.ok) << roomy.error;

    e = CreatePcmToAac(m_, 2, 44100, 16, "conf:192000");
    ASSERT_NE(e, nullptr);
    EncodeResult tight = EncodeAll(e, pcm, 4096, 0, &roomy.frameSizes);
    Destroy(e);
    ASSERT_TRUE(tight.ok) << tight.error;
    EXPECT_EQ(tight.doesNotFit, int(roomy.frameSizes.size())) << "every frame was offered too little room once";
    EXPECT_TRUE(tight.stream == roomy.stream);
    EXPECT_EQ(tight.frameSizes, roomy.frameSizes);
}

TEST_F(AacModuleTest, EndOfInputFlushesEverySampleAndRefusesMore) {
    char out[8192];
    int32_t used = -1;

    // No input at all: no frames (the library alone would flush two silent ones).
    AudioEncoder* e = CreatePcmToAac(m_, 2, 44100, 16, nullptr);
    ASSERT_NE(e, nullptr);
    uint32_t priming = 0;
    ASSERT_EQ(m_.getEncoderDelay(e, &priming, nullptr), 1);
    int frames = 0;
    for (int32_t n; (n = TableOf(e)->encodeChunk(e, 0, nullptr, 0, &used, out, sizeof out)) > 0;) {
        EXPECT_EQ(used, 0);
        ASSERT_LT(++frames, 10);
    }
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(TableOf(e)->encodeChunk(e, 0, nullptr, 0, &used, out, sizeof out), 0);
    Destroy(e);

    // One sample: the frames that cover it after the priming.
    e = CreatePcmToAac(m_, 1, 44100, 16, nullptr);
    ASSERT_NE(e, nullptr);
    int16_t one = 12345;
    EXPECT_EQ(TableOf(e)->encodeChunk(e, 0, &one, 2, &used, out, sizeof out), 0);
    EXPECT_EQ(used, 2);
    frames = 0;
    std::string stream;
    for (int32_t n; (n = TableOf(e)->encodeChunk(e, 0, nullptr, 0, &used, out, sizeof out)) > 0;) {
        stream.append(out, size_t(n));
        ++frames;
        ASSERT_LT(frames, 10);
    }
    EXPECT_EQ(size_t(frames), FramesFor(1, priming));
    // Input after the end, and bad arguments: failure, nothing taken.
    used = -1;
    EXPECT_EQ(TableOf(e)->encodeChunk(e, 0, &one, 2, &used, out, sizeof out), aacenc::kEncodeFailed);
    EXPECT_EQ(used, 0);
    Destroy(e);
    ASSERT_TRUE(WriteWholeFile(Path("one.aac"), stream));
    Decoded d = DecodeNative(Folder(), Path("one.aac"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.Frames(), FramesFor(1, priming) * 1024);

    e = CreatePcmToAac(m_, 1, 44100, 16, nullptr);
    ASSERT_NE(e, nullptr);
    used = -1;
    EXPECT_EQ(TableOf(e)->encodeChunk(e, 0, &one, -2, &used, out, sizeof out), aacenc::kEncodeFailed);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(TableOf(e)->encodeChunk(e, 0, nullptr, 2, &used, out, sizeof out), aacenc::kEncodeFailed);
    EXPECT_EQ(TableOf(e)->encodeChunk(e, 0, &one, 2, nullptr, out, sizeof out), aacenc::kEncodeFailed);
    Destroy(e);
}

// The calling conventions an MSVC-built caller assumes: the slots pop their arguments
// (thiscall), the exports leave them to the caller (cdecl). Measured from ESP around a call
// made by hand.
TEST_F(AacModuleTest, SlotsPopTheirArgumentsAndExportsDoNot) {
    ASSERT_TRUE(StackCheckTellsCdeclFromThiscall());
    AudioEncoder* e = CreatePcmToAac(m_, 2, 44100, 16, nullptr);
    ASSERT_NE(e, nullptr);
    char out[8192];
    int32_t used = 0;
    int16_t pcm[64] = {};
    EXPECT_EQ(MeasureCall(reinterpret_cast<const void*>(TableOf(e)->encodeChunk), e, 0, pcm,
                          sizeof pcm, &used, out, sizeof out)
                  .calleePopped,
              24);
    EXPECT_EQ(used, int32_t(sizeof pcm));

    int32_t rate = 0, channels = 0;
    EXPECT_EQ(MeasureCall(reinterpret_cast<const void*>(m_.getDestChannelInfo), nullptr, e,
                          &rate, &channels)
                  .calleePopped,
              0);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);

    EXPECT_EQ(MeasureCall(reinterpret_cast<const void*>(TableOf(e)->destroy), e,
                          kDestroyFreeMemory)
                  .calleePopped,
              4);
}

// An MSVC-built host keeps the stack only 4-byte aligned; the library inside is built for 16
// (SSE spills): every export and slot, called with ESP 4, 8 and 12 bytes past a boundary,
// works and gives the stream that aligned calls give, LC and HE v2 (SBR and PS).
TEST_F(AacModuleTest, EntryPointsTakeAStackOnlyFourByteAligned) {
    ASSERT_TRUE(StackCanBeMisaligned());
    const auto getStreamConfig = Export<GetStreamConfigFn>(m_.module, kGetStreamConfigExport);
    ASSERT_NE(getStreamConfig, nullptr);
    ASSERT_NE(m_.getEncoderDelay, nullptr);
    const std::string pcm = ToPcm(TestSignal(2, 44100, 5 * 2048), 16);
    for (const char* conf : {"conf:128000", "conf:48000;hev2"}) {
        AudioEncoder* aligned = CreatePcmToAac(m_, 2, 44100, 16, conf);
        ASSERT_NE(aligned, nullptr);
        const EncodeResult expected = EncodeAll(aligned, pcm, 4096);
        ASSERT_TRUE(expected.ok) << expected.error;
        Destroy(aligned);
        for (uint32_t misalignment : {4u, 8u, 12u}) {
            SCOPED_TRACE(std::string(conf) + ", ESP " + std::to_string(misalignment) +
                         " bytes past a boundary");
            uint32_t outputFormat = kFormatAac;
            auto* e = reinterpret_cast<AudioEncoder*>(
                CallMisaligned(misalignment, reinterpret_cast<const void*>(m_.createAudio3),
                               nullptr, 2, 44100, 16, kFormatPcm, &outputFormat, conf));
            ASSERT_NE(e, nullptr);
            const void* encode = reinterpret_cast<const void*>(TableOf(e)->encodeChunk);
            std::string stream;
            char out[8192];
            for (size_t offset = 0;;) {
                const int32_t bytes = int32_t(std::min<size_t>(4096, pcm.size() - offset));
                int32_t used = 0;
                const int32_t n = int32_t(CallMisaligned(
                    misalignment, encode, e, 0, pcm.data() + offset, bytes, &used, out,
                    int32_t(sizeof out)));
                ASSERT_GE(n, 0);
                stream.append(out, size_t(n));
                offset += size_t(used);
                if (bytes == 0 && n == 0) break;
            }
            EXPECT_EQ(stream, expected.stream);
            int32_t rate = 0, channels = 0;
            CallMisaligned(misalignment, reinterpret_cast<const void*>(m_.getDestChannelInfo),
                           nullptr, e, &rate, &channels);
            EXPECT_EQ(rate, 44100);
            uint32_t priming = 0;
            uint64_t taken = 0;
            EXPECT_EQ(CallMisaligned(misalignment,
                                     reinterpret_cast<const void*>(m_.getEncoderDelay), nullptr,
                                     e, &priming, &taken),
                      1u);
            EXPECT_EQ(taken, pcm.size() / 4);
            uint8_t config[16];
            int32_t configBytes = 0, samplesPerFrame = 0, objectType = 0;
            EXPECT_EQ(CallMisaligned(misalignment, reinterpret_cast<const void*>(getStreamConfig),
                                     nullptr, e, config, int32_t(sizeof config), &configBytes,
                                     &samplesPerFrame, &objectType),
                      1u);
            CallMisaligned(misalignment, reinterpret_cast<const void*>(TableOf(e)->destroy), e,
                           kDestroyFreeMemory);
        }
    }
}

// The plug-in unloads the module without destroying the encoder it made (it has no call for
// that): the module gives the memory back itself.
TEST(AacModuleUnload, FreesTheEncodersNobodyDestroyed) {
    // Committed private memory, region by region: the heap's large blocks live there.
    auto privateBytes = [] {
        double total = 0;
        MEMORY_BASIC_INFORMATION region;
        for (const char* p = nullptr; VirtualQuery(p, &region, sizeof region) == sizeof region;) {
            if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += double(region.RegionSize);
            const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
            if (next <= p) break;
            p = next;
        }
        return total;
    };
    auto cycle = [](bool destroy) {
        AacModule m = LoadAacModule();
        ASSERT_TRUE(m.Complete());
        AudioEncoder* e = CreatePcmToAac(m, 8, 96000, 16, nullptr);
        ASSERT_NE(e, nullptr);
        if (destroy) TableOf(e)->destroy(e, kDestroyFreeMemory);
        FreeLibrary(m.module);
    };
    for (int i = 0; i < 3; ++i) cycle(true);  // the heap's own first growth
    const double start = privateBytes();
    for (int i = 0; i < 20; ++i) cycle(true);
    const double destroyed = privateBytes();
    for (int i = 0; i < 20; ++i) cycle(false);
    const double leftAlive = privateBytes();
    printf("20 cycles destroyed: %+.0f KiB; 20 cycles left alive: %+.0f KiB\n",
           (destroyed - start) / 1024, (leftAlive - destroyed) / 1024);
    EXPECT_LT(leftAlive - destroyed, 2 * 1024 * 1024);
}

}  // namespace
}  // namespace m4atest
