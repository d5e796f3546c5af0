// enc_aac.dll under Wine against Debian's native 64-bit libfdk-aac (native-fdk-encode) on the
// same 16-bit PCM, the driver stating its settings itself (nothing of enc_aac/fdk_settings.h),
// both asking the library for raw frames: the streams must be identical byte for byte, so a
// setting the module skips or gets wrong shows; every channel count has a row.
// The library computes a few things in floating point; built for x87 it rounds them
// differently from a 64-bit build and the streams part on some inputs, so this is also what
// shows whether the module's build matches. The headers the module puts in front are held
// against those the library writes when asked for ADTS, and the payload against the bitrate
// asked for (CBR). VBR rows run each of the library's modes; the driver sets no bitrate for
// them. HE and HE v2 rows also hold the AudioSpecificConfig the module gives against the
// library's, and check that the profile is really encoded, not LC in its place.
#include <math.h>

#include "enc_aac/tests/aac_test_helpers.h"

namespace m4atest {
namespace {

constexpr double kPi = 3.14159265358979323846;

enum class Kind { Speech, Transients, Noise, Chords, Silence, Chirps };

// Voiced syllables (a pulse train of wandering pitch through three formants) with fricative
// noise between them.
std::vector<float> Speech(int channels, int rate, int frames) {
    std::vector<float> s(size_t(channels) * size_t(frames));
    uint32_t x = 11;
    double phase = 0, previousNoise = 0;
    const double formants[] = {500, 1500, 2500};
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double f0 = 110 + 30 * sin(2 * kPi * 0.7 * t);
        phase += 2 * kPi * f0 / rate;
        const double syllable = sin(2 * kPi * 3.5 * t);
        const double voiced = syllable > 0 ? syllable * syllable : 0;
        double v = 0;
        for (int k = 1; k * f0 < 0.45 * rate && k * f0 < 4000; ++k) {
            double weight = 0;
            for (double f : formants) weight += 1 / (1 + (k * f0 - f) * (k * f0 - f) / 1e4);
            v += weight * sin(k * phase);
        }
        x = x * 1664525u + 1013904223u;
        const double noise = double(int32_t(x)) / 2147483648.0;
        const double fricative = syllable < -0.6 ? (noise - previousNoise) * 0.15 : 0;
        previousNoise = noise;
        const double value = 0.12 * voiced * v + fricative;
        for (int c = 0; c < channels; ++c)
            s[size_t(i) * channels + c] = float(value * (c == 1 ? 0.8 : 1.0));
    }
    return s;
}

// Castanet-like clicks: decaying noise bursts every quarter second over silence, a different
// burst on each channel.
std::vector<float> Transients(int channels, int rate, int frames) {
    std::vector<float> s(size_t(channels) * size_t(frames));
    uint32_t x = 3;
    for (int i = 0; i < frames; ++i) {
        const double since = fmod(double(i) / rate, 0.25);
        const double envelope = since < 0.03 ? 0.8 * exp(-since * 200) : 0;
        for (int c = 0; c < channels; ++c) {
            x = x * 1664525u + 1013904223u;
            s[size_t(i) * channels + c] = float(envelope * double(int32_t(x)) / 2147483648.0);
        }
    }
    return s;
}

// Three-note chords of six harmonics each, a new chord every half second.
std::vector<float> Chords(int channels, int rate, int frames) {
    static const double roots[][3] = {{220, 277.18, 329.63}, {196, 246.94, 293.66},
                                      {174.61, 220, 261.63}, {164.81, 207.65, 246.94}};
    std::vector<float> s(size_t(channels) * size_t(frames));
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const int chord = int(t / 0.5) % 4;
        const double attack = fmin(1, fmod(t, 0.5) * 50) * exp(-fmod(t, 0.5) * 2);
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            for (int n = 0; n < 3; ++n)
                for (int k = 1; k <= 6; ++k)
                    v += sin(2 * kPi * roots[chord][n] * k * (c == 1 ? 1.002 : 1) * t) / k;
            s[size_t(i) * channels + c] = float(0.1 * attack * v);
        }
    }
    return s;
}

std::vector<float> Make(Kind kind, int channels, int rate, int frames) {
    switch (kind) {
        case Kind::Speech: return Speech(channels, rate, frames);
        case Kind::Transients: return Transients(channels, rate, frames);
        case Kind::Noise: return NoiseSignal(channels, frames, 9);
        case Kind::Chords: return Chords(channels, rate, frames);
        case Kind::Silence: return std::vector<float>(size_t(channels) * size_t(frames));
        case Kind::Chirps: return TestSignal(channels, rate, frames);
    }
    return {};
}

struct Case {
    const char* name;
    Kind kind;
    int channels;
    int rate;
    int32_t bitrate;
    // 30 s of signal whose payload (the frames without headers, over the stream's duration)
    // carries the asked bitrate within 1 %. Noise spends the whole budget; the bit reservoir
    // the library starts with full adds a fixed few kbit, 3.7 % over 3 s at 64 kbit/s, 0.4 %
    // over 30 s. With the header counted against the budget it was 1.2 % below at 192 kbit/s
    // and 3.4 % at 64 (stereo, 44.1 kHz).
    bool fullBudget = false;
    const char* profile = "";  // "he", "hev2": the profile field
    int vbr = 0;               // the library's VBR mode 1-5; 0: CBR at `bitrate`
};

// The object type a row must be encoded with.
int ObjectTypeOf(const Case& c) {
    const std::string p = c.profile;
    return p == "he" ? 5 : p == "hev2" ? 29 : 2;
}

// Where two streams part: "" when identical.
std::string FirstDifference(const std::string& ours, const std::string& native) {
    if (ours == native) return "";
    size_t at = 0;
    int frame = 0;
    while (at + 7 <= ours.size() && at + 7 <= native.size()) {
        const size_t length =
            ReadAdtsHeader(reinterpret_cast<const uint8_t*>(ours.data()) + at).length;
        if (length < 7 || ours.compare(at, length, native, at, length) != 0) break;
        at += length;
        ++frame;
    }
    return "streams part in frame " + std::to_string(frame) + " (byte " + std::to_string(at) +
           "); sizes " + std::to_string(ours.size()) + " and " + std::to_string(native.size());
}

// Our headers against the library's own ADTS headers: every field the same but the frame
// length (the frames differ) and the buffer fullness (0x7FF in ours); "" or the first problem.
std::string HeadersDiffer(const AacStream& ours, const AacStream& library) {
    if (library.headers.empty()) return "the library wrote no ADTS frames";
    const auto* l = reinterpret_cast<const uint8_t*>(library.headers[0].data());
    for (size_t i = 0; i < ours.headers.size(); ++i) {
        const auto* h = reinterpret_cast<const uint8_t*>(ours.headers[i].data());
        const std::string where = "frame " + std::to_string(i) + ": ";
        // sync, ID, layer, protection_absent, profile, rate, private bit, channel
        // configuration, original/home, copyright bits; raw data blocks
        if (h[0] != l[0] || h[1] != l[1] || h[2] != l[2] || (h[3] & 0xFC) != (l[3] & 0xFC) ||
            (h[6] & 3) != (l[6] & 3))
            return where + "fields unlike the library's";
        if (ReadAdtsHeader(h).length != 7 + ours.frames[i].size()) return where + "length";
        if (((h[5] & 0x1F) << 6 | h[6] >> 2) != 0x7FF) return where + "buffer fullness";
    }
    return "";
}

class Identity : public TestFolder, public ::testing::WithParamInterface<Case> {};

TEST_P(Identity, StreamIsTheNativeLibrarysByteForByte) {
    const Case c = GetParam();
    const int frames = c.fullBudget ? c.rate * 30 : c.rate * 3 + 123;
    const std::string pcm = ToPcm(Make(c.kind, c.channels, c.rate, frames), 16);

    AacModule m = LoadAacModule();
    ASSERT_TRUE(m.Complete()) << AacModulePath();
    const std::string conf = "conf:" + std::to_string(c.bitrate) +
                             (*c.profile ? std::string(";") + c.profile : "") +
                             (c.vbr ? ";vbr" + std::to_string(c.vbr) : "");
    AudioEncoder* e = CreatePcmToAac(m, c.channels, c.rate, 16, conf.c_str());
    ASSERT_NE(e, nullptr);
    uint32_t priming = 0;
    EXPECT_EQ(m.getEncoderDelay(e, &priming, nullptr), 1);
    const auto getStreamConfig = Export<GetStreamConfigFn>(m.module, kGetStreamConfigExport);
    ASSERT_NE(getStreamConfig, nullptr);
    uint8_t config[64];
    int32_t configBytes = 0, samplesPerFrame = 0, objectType = 0;
    EXPECT_EQ(getStreamConfig(e, config, sizeof config, &configBytes, &samplesPerFrame,
                              &objectType),
              1);
    EncodeResult ours = EncodeAll(e, pcm, 6000);
    TableOf(e)->destroy(e, kDestroyFreeMemory);
    FreeLibrary(m.module);
    ASSERT_TRUE(ours.ok) << ours.error;

    // In VBR the driver sets no bitrate at all: the one in the module's text must change nothing.
    NativeEncode native = EncodeNative(Folder(), c.channels, c.rate, c.bitrate, pcm, false,
                                       c.profile, c.vbr);
    ASSERT_TRUE(native.ok) << native.error;
    // The priming includes the zeros in front: whole frames for SBR (native.zeros > 0 there,
    // so a module that fed none would differ here and in every frame).
    EXPECT_EQ(priming, native.delay + native.zeros);
    if (ObjectTypeOf(c) != 2) {
        EXPECT_GT(native.zeros, 0u);
        EXPECT_EQ(priming % 2048, 0u);
    } else {
        EXPECT_EQ(native.zeros, 0u);
    }
    EXPECT_EQ(objectType, ObjectTypeOf(c));
    EXPECT_EQ(native.objectType, ObjectTypeOf(c));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(config), size_t(configBytes)), native.config);
    EXPECT_EQ(samplesPerFrame, ObjectTypeOf(c) == 2 ? 1024 : 2048);
    ASSERT_FALSE(ours.stream.empty());
    EXPECT_EQ(FirstDifference(ours.stream, native.stream), "") << c.name;

    const AacStream parsed = ParseAdts(ours.stream);
    ASSERT_EQ(parsed.error, "");
    NativeEncode library = EncodeNative(Folder(), c.channels, c.rate, c.bitrate, pcm, true,
                                        c.profile, c.vbr);
    ASSERT_TRUE(library.ok) << library.error;
    EXPECT_EQ(HeadersDiffer(parsed, ParseAdts(library.stream)), "");

    // PayloadBitrate counts 1024 samples a frame: for SBR that is at the core's rate.
    const double bitrate = PayloadBitrate(parsed, c.rate * 1024 / samplesPerFrame);
    if (c.fullBudget) {
        EXPECT_NEAR(bitrate, c.bitrate, c.bitrate * 0.01);
    }
    // The library runs VBR without a bitrate (it reports none) and CBR at one.
    EXPECT_EQ(native.bitrate < 0, c.vbr != 0) << native.bitrate;
    printf("%s: %zu frames, %zu bytes, %s; payload %.2f kbit/s\n", c.name,
           ours.frameSizes.size(), ours.stream.size(),
           ours.stream == native.stream ? "identical" : "DIFFERENT", bitrate / 1000);
}

// With SBR the module gives the library the leading zeros and whole 2048-sample frames and then
// what is left, as the native driver does; HE v2's frames depend on that. Every kind of
// remainder of zeros and input (1978 zeros for HE, 95 for HE v2): none, one sample (the
// module's last block of input then overflows the staged frame: two calls carry input at the
// end), the half frame the module steps in, and one more.
TEST_F(TestFolder, SbrStreamsEndAsTheNativeLibrarysWhateverIsLeft) {
    AacModule m = LoadAacModule();
    ASSERT_TRUE(m.Complete()) << AacModulePath();
    for (const char* profile : {"he", "hev2"}) {
        const int zeros = strcmp(profile, "he") == 0 ? 1978 : 95;
        for (int left : {0, 1, 1024, 1025}) {
            const std::string what = std::string(profile) + ", " + std::to_string(left) + " left";
            const std::string pcm =
                ToPcm(Make(Kind::Chords, 2, 44100, 8 * 2048 - zeros + left), 16);
            const std::string conf = std::string("conf:48000;") + profile;
            AudioEncoder* e = CreatePcmToAac(m, 2, 44100, 16, conf.c_str());
            ASSERT_NE(e, nullptr);
            EncodeResult ours = EncodeAll(e, pcm, 1000);
            TableOf(e)->destroy(e, kDestroyFreeMemory);
            ASSERT_TRUE(ours.ok) << what << ": " << ours.error;
            NativeEncode native = EncodeNative(Folder(), 2, 44100, 48000, pcm, false, profile);
            ASSERT_TRUE(native.ok) << native.error;
            EXPECT_EQ(FirstDifference(ours.stream, native.stream), "") << what;
        }
    }
    FreeLibrary(m.module);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Identity,
    ::testing::Values(Case{"speech_64k", Kind::Speech, 2, 44100, 64000},
                      Case{"speech_128k", Kind::Speech, 2, 44100, 128000},
                      Case{"transients_64k", Kind::Transients, 2, 44100, 64000},
                      Case{"transients_128k", Kind::Transients, 2, 44100, 128000},
                      Case{"noise_64k", Kind::Noise, 2, 44100, 64000},
                      Case{"noise_128k", Kind::Noise, 2, 44100, 128000},
                      Case{"chords_64k", Kind::Chords, 2, 44100, 64000},
                      Case{"chords_128k", Kind::Chords, 2, 44100, 128000},
                      Case{"silence_128k", Kind::Silence, 2, 44100, 128000},
                      Case{"mono_chords_64k", Kind::Chords, 1, 44100, 64000},
                      Case{"mono_speech_96k", Kind::Speech, 1, 48000, 96000},
                      Case{"channels3_speech_160k", Kind::Speech, 3, 48000, 160000},
                      Case{"channels4_chords_192k", Kind::Chords, 4, 44100, 192000},
                      Case{"channels5_transients_256k", Kind::Transients, 5, 48000, 256000},
                      Case{"surround51_chirps_320k", Kind::Chirps, 6, 48000, 320000},
                      Case{"surround51_transients_320k", Kind::Transients, 6, 48000, 320000},
                      Case{"surround71_chords_448k", Kind::Chords, 8, 44100, 448000},
                      Case{"rate8000_speech_16k", Kind::Speech, 1, 8000, 16000},
                      Case{"rate8000_chords_24k", Kind::Chords, 2, 8000, 24000},
                      Case{"rate96000_chords_192k", Kind::Chords, 2, 96000, 192000},
                      Case{"rate96000_transients_256k", Kind::Transients, 2, 96000, 256000},
                      Case{"budget_noise_64k", Kind::Noise, 2, 44100, 64000, true},
                      Case{"budget_noise_128k", Kind::Noise, 2, 44100, 128000, true},
                      Case{"budget_noise_192k", Kind::Noise, 2, 44100, 192000, true},
                      Case{"he_speech_32k", Kind::Speech, 2, 44100, 32000, false, "he"},
                      Case{"he_chords_48k", Kind::Chords, 2, 44100, 48000, false, "he"},
                      Case{"he_transients_64k", Kind::Transients, 2, 44100, 64000, false, "he"},
                      Case{"he_noise_32k_48khz", Kind::Noise, 2, 48000, 32000, false, "he"},
                      Case{"he_speech_48k_48khz", Kind::Speech, 2, 48000, 48000, false, "he"},
                      Case{"he_chirps_64k_48khz", Kind::Chirps, 2, 48000, 64000, false, "he"},
                      Case{"hev2_chords_32k", Kind::Chords, 2, 44100, 32000, false, "hev2"},
                      Case{"hev2_speech_48k", Kind::Speech, 2, 44100, 48000, false, "hev2"},
                      Case{"hev2_noise_64k", Kind::Noise, 2, 44100, 64000, false, "hev2"},
                      Case{"hev2_transients_32k_48khz", Kind::Transients, 2, 48000, 32000, false,
                           "hev2"},
                      Case{"hev2_chirps_48k_48khz", Kind::Chirps, 2, 48000, 48000, false, "hev2"},
                      Case{"hev2_silence_64k_48khz", Kind::Silence, 2, 48000, 64000, false, "hev2"},
                      Case{"he_mono_speech_32k", Kind::Speech, 1, 44100, 32000, false, "he"},
                      Case{"he_rate22050_chords_24k", Kind::Chords, 2, 22050, 24000, false, "he"},
                      // The library's VBR modes: the bitrate in the text is ignored.
                      Case{"vbr1_speech", Kind::Speech, 2, 44100, 128000, false, "", 1},
                      Case{"vbr1_transients", Kind::Transients, 2, 44100, 128000, false, "", 1},
                      Case{"vbr1_noise", Kind::Noise, 2, 44100, 128000, false, "", 1},
                      Case{"vbr1_chords", Kind::Chords, 2, 44100, 128000, false, "", 1},
                      Case{"vbr1_chirps", Kind::Chirps, 2, 44100, 128000, false, "", 1},
                      Case{"vbr2_speech", Kind::Speech, 2, 44100, 128000, false, "", 2},
                      Case{"vbr2_transients", Kind::Transients, 2, 44100, 128000, false, "", 2},
                      Case{"vbr2_noise", Kind::Noise, 2, 44100, 128000, false, "", 2},
                      Case{"vbr2_chords", Kind::Chords, 2, 44100, 128000, false, "", 2},
                      Case{"vbr2_chirps", Kind::Chirps, 2, 44100, 128000, false, "", 2},
                      Case{"vbr3_speech", Kind::Speech, 2, 44100, 128000, false, "", 3},
                      Case{"vbr3_transients", Kind::Transients, 2, 44100, 128000, false, "", 3},
                      Case{"vbr3_noise", Kind::Noise, 2, 44100, 128000, false, "", 3},
                      Case{"vbr3_chords", Kind::Chords, 2, 44100, 128000, false, "", 3},
                      Case{"vbr3_chirps", Kind::Chirps, 2, 44100, 128000, false, "", 3},
                      Case{"vbr4_speech", Kind::Speech, 2, 44100, 128000, false, "", 4},
                      Case{"vbr4_transients", Kind::Transients, 2, 44100, 128000, false, "", 4},
                      Case{"vbr4_noise", Kind::Noise, 2, 44100, 128000, false, "", 4},
                      Case{"vbr4_chords", Kind::Chords, 2, 44100, 128000, false, "", 4},
                      Case{"vbr4_chirps", Kind::Chirps, 2, 44100, 128000, false, "", 4},
                      Case{"vbr5_speech", Kind::Speech, 2, 44100, 128000, false, "", 5},
                      Case{"vbr5_transients", Kind::Transients, 2, 44100, 128000, false, "", 5},
                      Case{"vbr5_noise", Kind::Noise, 2, 44100, 128000, false, "", 5},
                      Case{"vbr5_chords", Kind::Chords, 2, 44100, 128000, false, "", 5},
                      Case{"vbr5_chirps", Kind::Chirps, 2, 44100, 128000, false, "", 5},
                      Case{"vbr3_mono_speech_48khz", Kind::Speech, 1, 48000, 128000, false, "", 3},
                      Case{"vbr4_surround51_chirps", Kind::Chirps, 6, 48000, 128000, false, "", 4},
                      Case{"vbr5_rate96000_chords", Kind::Chords, 2, 96000, 128000, false, "", 5},
                      Case{"vbr2_rate8000_speech", Kind::Speech, 1, 8000, 128000, false, "", 2},
                      Case{"vbr5_silence", Kind::Silence, 2, 44100, 128000, false, "", 5},
                      Case{"vbr2_he_speech", Kind::Speech, 2, 44100, 128000, false, "he", 2},
                      Case{"vbr1_hev2_chords", Kind::Chords, 2, 44100, 128000, false, "hev2", 1}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace m4atest
