// libebur128 as built for Windows, on the samples of WAV files that native ffmpeg's ebur128
// filter measures too: integrated loudness within 0.1 LU of ffmpeg's, and a tone's true peak.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ebur128.h"
#include "tests/support/signals.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

constexpr int kChannels = 2;

struct Signal {
    const char* name;
    int rate;
    std::vector<float> samples;
};

// A 1 kHz sine with its peak at -20 dBFS on both channels, and chirps across the band (where
// the K-weighting's shelf and high-pass act) at another rate; 10 s each.
std::vector<Signal> Signals() {
    std::vector<float> tone(size_t(48000) * 10 * kChannels);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = float(0.1 * sin(2 * 3.14159265358979323846 * 1000.0 * double(i / kChannels) /
                                  48000.0));
    }
    return {{"tone", 48000, tone}, {"chirps", 44100, TestSignal(kChannels, 44100, 441000, 0.5f)}};
}

std::vector<int16_t> AsShorts(const std::string& pcm) {
    std::vector<int16_t> s(pcm.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = int16_t(uint16_t(uint8_t(pcm[2 * i])) | uint16_t(uint8_t(pcm[2 * i + 1])) << 8);
    }
    return s;
}

// ffmpeg's integrated loudness: the last value its filter states, in thousandths.
bool FfmpegLoudness(const NativeResult& r, double* lufs) {
    const std::string key = "lavfi.r128.I=";
    size_t at = r.out.rfind(key);
    if (r.exitCode != 0 || at == std::string::npos) return false;
    *lufs = strtod(r.out.c_str() + at + key.size(), nullptr);
    return true;
}

class Ebur128 : public TestFolder {};

TEST_F(Ebur128, IntegratedLoudnessMatchesFfmpegAndAToneKeepsItsTruePeak) {
    const std::vector<Signal> signals = Signals();
    std::vector<std::string> commands;
    std::vector<std::vector<int16_t>> shorts;
    for (const Signal& s : signals) {
        const std::string pcm = ToPcm(s.samples, 16);
        const std::string wav = Path(std::string(s.name) + ".wav");
        ASSERT_TRUE(WriteWholeFile(
            wav, Riff(Chunk("fmt ", FmtBody(1, kChannels, uint32_t(s.rate), 16)) +
                      Chunk("data", pcm))));
        shorts.push_back(AsShorts(pcm));
        commands.push_back("ffmpeg -nostats -v error -i " + ShellPath(wav) +
                           " -af ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=-"
                           " -f null -");
    }
    NativeBatch batch = StartNativeAll(Folder(), commands);

    std::vector<double> ours;
    double tonePeak = 0;
    for (size_t n = 0; n < signals.size(); ++n) {
        ebur128_state* st = ebur128_init(kChannels, unsigned(signals[n].rate),
                                         EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        ASSERT_NE(st, nullptr);
        // In blocks of a size that does not divide the library's 100 ms steps, as an encoder's
        // buffers come.
        const size_t frames = shorts[n].size() / kChannels, block = 1153;
        for (size_t at = 0; at < frames; at += block) {
            const size_t count = frames - at < block ? frames - at : block;
            ASSERT_EQ(ebur128_add_frames_short(st, &shorts[n][at * kChannels], count),
                      EBUR128_SUCCESS);
        }
        double lufs = 0;
        ASSERT_EQ(ebur128_loudness_global(st, &lufs), EBUR128_SUCCESS);
        ours.push_back(lufs);
        if (n == 0) {
            for (unsigned c = 0; c < kChannels; ++c) {
                double peak = 0;
                ASSERT_EQ(ebur128_true_peak(st, c, &peak), EBUR128_SUCCESS);
                tonePeak = peak > tonePeak ? peak : tonePeak;
            }
        }
        ebur128_destroy(&st);
    }

    std::vector<NativeResult> results = FinishNativeAll(batch);
    for (size_t n = 0; n < signals.size(); ++n) {
        double theirs = 0;
        ASSERT_TRUE(FfmpegLoudness(results[n], &theirs)) << results[n].err;
        EXPECT_NEAR(ours[n], theirs, 0.1) << signals[n].name;
        RecordProperty(std::string(signals[n].name) + "_lufs", std::to_string(ours[n]));
    }
    // The tone's samples reach its peak (3277 of 32768): its true peak is no higher.
    EXPECT_NEAR(20 * log10(tonePeak), 20 * log10(3277.0 / 32768.0), 0.05);
}

}  // namespace
}  // namespace m4atest
