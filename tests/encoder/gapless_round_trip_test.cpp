// Gapless round trips: PCM through the plug-in and the shipped libmp4v2.dll, and what players
// make of the file. The AAC frames come from native ffmpeg (1024 priming samples) replayed by
// the fake AAC module, or from the shipped enc_aac.dll when it states its delay.
#include <stdio.h>

#include <algorithm>

#include "components/aac_module_interface.h"
#include "libmp4v2/tests/mp4_box_reader.h"
#include "libmp4v2/tests/mp4_test_helpers.h"
#include "tests/encoder/encoder_fixture.h"

namespace m4atest {
namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

struct Case {
    uint32_t rate;
    int channels;
    uint64_t samples;  // per channel
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.channels << " ch " << c.rate << " Hz " << c.samples << " samples";
}
std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
    return std::to_string(p.param.channels) + "ch" + std::to_string(p.param.rate) + "_" +
           std::to_string(p.param.samples);
}

// Channel 0 of interleaved 16-bit PCM.
std::vector<int16_t> FirstChannel(const std::string& pcm, int channels) {
    std::vector<int16_t> out(pcm.size() / (2 * size_t(channels)));
    for (size_t i = 0; i < out.size(); ++i)
        memcpy(&out[i], pcm.data() + i * 2 * size_t(channels), 2);
    return out;
}

// The lag (decoded sample i matches input sample i - lag) of the strongest correlation,
// searched over +-2048 samples on a window in the middle of the input.
int BestLag(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded) {
    const int kRange = 2048;
    size_t n = std::min(input.size(), decoded.size());
    if (n < 3 * size_t(kRange)) return 99999;
    size_t begin = kRange, end = std::min(n - kRange, size_t(kRange) + 16384);
    int best = 0;
    double bestSum = -1e300;
    for (int lag = -kRange; lag <= kRange; ++lag) {
        double sum = 0;
        for (size_t i = begin; i < end; ++i) sum += double(input[i]) * decoded[i + lag];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

// Sample rate, channels and data bytes of a WAV file.
bool ReadWav(const std::string& bytes, uint32_t* rate, int* channels, uint64_t* dataBytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE"))
        return false;
    *rate = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size;
        memcpy(&size, bytes.data() + at + 4, 4);
        if (!bytes.compare(at, 4, "fmt ") && at + 16 <= bytes.size()) {
            uint16_t count;
            memcpy(&count, bytes.data() + at + 10, 2);
            memcpy(rate, bytes.data() + at + 12, 4);
            *channels = count;
        }
        if (!bytes.compare(at, 4, "data")) {
            *dataBytes = std::min<uint64_t>(size, bytes.size() - at - 8);
            return *rate != 0;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

class GaplessRoundTrip : public EncoderTest {
protected:
    // `samples` frames of a sweep with noise, different in every channel (16-bit).
    std::string MakeInput(const Case& c) {
        std::string expr;
        for (int ch = 0; ch < c.channels; ++ch) {
            if (ch) expr += "|";
            expr += "0.3*sin(2*PI*(" + std::to_string(150 + 70 * ch) + "+" +
                    std::to_string(400 - 50 * ch) + "*t)*t)+0.1*(random(" + std::to_string(ch) +
                    ")-0.5)";
        }
        std::string pcm = Path("input.pcm");
        NativeResult r = Native(
            "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='" + expr + "':s=" +
            std::to_string(c.rate) + ":d=" + std::to_string(c.samples / c.rate + 1) +
            "\" -af atrim=end_sample=" + std::to_string(c.samples) + " -f s16le " +
            ShellPath(pcm));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string bytes;
        EXPECT_TRUE(ReadWholeFile(pcm, &bytes));
        EXPECT_EQ(bytes.size(), c.samples * 2 * c.channels);
        return bytes;
    }

    // ffmpeg's ADTS frames of the input; their count.
    size_t MakeAdts(const Case& c, const std::string& adtsPath) {
        NativeResult r = Native(
            "ffmpeg -nostdin -v error -y -f s16le -ar " + std::to_string(c.rate) + " -ac " +
            std::to_string(c.channels) + (c.channels == 6 ? " -channel_layout 5.1" : "") +
            " -i " + ShellPath(Path("input.pcm")) + " -c:a aac -f adts " + ShellPath(adtsPath));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string adts;
        EXPECT_TRUE(ReadWholeFile(adtsPath, &adts));
        return adts.empty() ? 0 : ParseAdts(adts).frames.size();
    }

    // The host's calls: chunks of at most 4096 bytes while there is input, then empty calls
    // until no frame comes.
    void Encode(AudioEncoder* encoder, const std::string& pcm, const std::string& m4a) {
        static char output[65536];
        std::string chunk;
        for (size_t at = 0; at < pcm.size();) {
            chunk = pcm.substr(at, 4096);
            int32_t used = 0;
            int32_t n = encoder->EncodeChunk(0, &chunk[0], int32_t(chunk.size()), &used, output,
                                             sizeof output);
            ASSERT_GE(n, 0);
            ASSERT_GE(used, 0);
            at += size_t(used);
        }
        for (int i = 0; i < 100000; ++i) {
            int32_t used = 0;
            if (encoder->EncodeChunk(0, output, 0, &used, output, sizeof output) <= 0) break;
        }
        plugin_.finishAudio3(m4a.c_str(), encoder);
        encoder->Destroy(kDestroyFreeMemory);
    }

    // Everything a player reads from a file of `c.samples` valid samples after `priming`.
    void ExpectExactLength(const Case& c, const std::string& m4a, const std::string& pcm,
                           uint32_t priming) {
        Mp4FileInfo info = ReadMp4File(m4a);
        EXPECT_EQ(Joined(Check(info)), "");
        NativeResult probe = Native("ffprobe -v error " + ShellPath(m4a));
        EXPECT_EQ(probe.exitCode, 0);
        EXPECT_EQ(probe.out + probe.err, "");
        const uint64_t media = uint64_t(info.sampleCount) * 1024;
        std::vector<uint8_t> config = info.decoderSpecificInfo;
        if (c.rate <= 24000) {
            ASSERT_EQ(config.size(), 5u) << "explicit no-SBR signalling";
            EXPECT_EQ(config[2], 0x56);
            EXPECT_EQ(config[3], 0xE5);
            EXPECT_EQ(config[4], 0x00);
        } else {
            EXPECT_EQ(config.size(), 2u);
        }
        if (c.samples == 0) {
            EXPECT_TRUE(info.edits.empty()) << "no valid samples: no edit list";
            EXPECT_FALSE(info.hasMeta);
            EXPECT_EQ(info.movieDuration, CeilDiv(media * 90000, c.rate));
            return;
        }
        const uint64_t segment = CeilDiv(c.samples * 90000, c.rate);
        const uint64_t padding = media - priming - c.samples;
        ASSERT_EQ(info.edits.size(), 1u);
        EXPECT_EQ(info.edits[0].mediaTime, int64_t(priming));
        EXPECT_EQ(info.edits[0].segmentDuration, segment);
        EXPECT_EQ(info.movieDuration, segment);
        EXPECT_EQ(info.trackDuration, segment);
        EXPECT_EQ(info.mediaDuration, media);
        EXPECT_EQ(info.rollDistances, std::vector<int16_t>{-1});
        ASSERT_EQ(info.sbgpRuns.size(), 1u);
        EXPECT_EQ(info.sbgpRuns[0].sampleCount, info.sampleCount);
        const Mp4FileInfo::Freeform* smpb = info.FindFreeform("iTunSMPB");
        ASSERT_NE(smpb, nullptr);
        std::vector<uint64_t> ours = ParseITunSmpb(smpb->text);
        ASSERT_EQ(ours.size(), 12u) << smpb->text;
        EXPECT_EQ(ours[1], priming);
        EXPECT_EQ(ours[2], padding);
        EXPECT_EQ(ours[3], c.samples);

        const double seconds = double(c.samples) / c.rate;
        NativeResult duration = Native(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 " + ShellPath(m4a));
        EXPECT_NEAR(atof(duration.out.c_str()), seconds, 0.001) << "ffprobe: " << duration.out;
        NativeResult mediainfo =
            Native("mediainfo --Inform='Audio;%Duration%' " + ShellPath(m4a));
        // mediainfo counts the edit in whole frames and misreads edits of about 1000-1023
        // samples as two frames (measured: 1000 and 1023 samples at 44.1 kHz read 46 and
        // 47 ms, while 1, 700, 1024 and 1025 read right); from one frame on it is exact.
        if (c.samples >= 1024)
            EXPECT_NEAR(atof(mediainfo.out.c_str()), 1000 * seconds, 1.0)
                << "mediainfo: " << mediainfo.out;
        NativeResult tag = Native(
            "/usr/bin/python3 -c \"import sys, mutagen.mp4; f = mutagen.mp4.MP4(sys.argv[1]); "
            "print(bytes(f['----:com.apple.iTunes:iTunSMPB'][0]).decode())\" " +
            ShellPath(m4a));
        EXPECT_EQ(tag.exitCode, 0) << tag.err;
        EXPECT_EQ(ParseITunSmpb(tag.out.substr(0, tag.out.find('\n'))), ours) << "mutagen";
        printf("[ measured ] %d ch %u Hz %llu samples: ffprobe %s s, mediainfo %s ms, want %.6f s\n",
               c.channels, c.rate, static_cast<unsigned long long>(c.samples),
               duration.out.substr(0, duration.out.find('\n')).c_str(),
               mediainfo.out.substr(0, mediainfo.out.find('\n')).c_str(), seconds);

        // FFmpeg applies the edit's start: never priming, at most the end padding more.
        std::string decodedPath = m4a + ".pcm", decoded;
        NativeResult decode = Native("ffmpeg -nostdin -v error -xerror -i " + ShellPath(m4a) +
                                     " -f s16le -y " + ShellPath(decodedPath));
        ASSERT_EQ(decode.exitCode, 0) << decode.err;
        ASSERT_TRUE(ReadWholeFile(decodedPath, &decoded));
        const uint64_t frameBytes = 2 * uint64_t(c.channels);
        printf("[ measured ] FFmpeg decodes %llu samples (input %llu, padding %llu)\n",
               static_cast<unsigned long long>(decoded.size() / frameBytes),
               static_cast<unsigned long long>(c.samples),
               static_cast<unsigned long long>(padding));
        // FFmpeg 5.1 drops an edit that starts inside a frame and ends in the same one
        // (measured: 1 sample after 1600 priming decodes to nothing; without the edit list,
        // from iTunSMPB alone, it decodes right); the stated durations above still hold.
        const bool insideOneFrame = priming % 1024 && priming % 1024 + c.samples <= 1024;
        if (!insideOneFrame) EXPECT_GE(decoded.size(), c.samples * frameBytes);
        EXPECT_LE(decoded.size(), (c.samples + padding) * frameBytes);
        if (c.samples >= 6144) {
            int lag = BestLag(FirstChannel(pcm, c.channels), FirstChannel(decoded, c.channels));
            printf("[ measured ] cross-correlation lag %d\n", lag);
            EXPECT_EQ(lag, 0) << "the decode lines up with the input";
        }

        // faad takes the no-SBR extension at its word: the real rate, not twice the length.
        // Its MP4 reader gives up silently (no output, exit 0) on frames near AAC's ceiling of
        // 6144 bits a channel, which the same frames as ADTS do not make it do (measured:
        // 761-byte frames, 8 kHz mono at 48 kbit/s); such files are left to the other tools.
        if (c.rate <= 24000 && info.bufferSizeDB < 700u * uint32_t(c.channels)) {
            std::string wavPath = m4a + ".wav", wav;
            NativeResult faad =
                Native("faad -q -o " + ShellPath(wavPath) + " " + ShellPath(m4a) + " 2>&1");
            EXPECT_EQ(faad.exitCode, 0) << faad.out;
            EXPECT_EQ(faad.out.find("xcess"), std::string::npos) << faad.out;
            EXPECT_EQ(faad.out.find("arning"), std::string::npos) << faad.out;
            ASSERT_TRUE(ReadWholeFile(wavPath, &wav));
            uint32_t rate = 0;
            int channels = 0;
            uint64_t dataBytes = 0;
            ASSERT_TRUE(ReadWav(wav, &rate, &channels, &dataBytes)) << "faad's WAV";
            EXPECT_EQ(rate, c.rate);
            // faad plays mono as two channels (room for parametric stereo), FFmpeg's files too.
            EXPECT_EQ(channels, c.channels == 1 ? 2 : c.channels);
            const uint64_t samples = channels ? dataBytes / (2 * uint64_t(channels)) : 0;
            printf("[ measured ] faad: %u Hz, %d ch, %llu samples\n", rate, channels,
                   static_cast<unsigned long long>(samples));
            EXPECT_GE(samples, c.samples);
            EXPECT_LE(samples, media);
        }
    }
};

class FfmpegFrames : public GaplessRoundTrip, public ::testing::WithParamInterface<Case> {};

TEST_P(FfmpegFrames, FileStatesExactlyTheInput) {
    const Case c = GetParam();
    InstallPlugin(FakeAacFolder(), RealMp4Folder());
    std::string pcm = MakeInput(c);
    std::string adts = Path("input.aac");
    size_t frames = MakeAdts(c, adts);
    ASSERT_FALSE(HasFailure());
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

INSTANTIATE_TEST_SUITE_P(
    Rates, FfmpegFrames,
    ::testing::Values(Case{8000, 1, 8017}, Case{8000, 2, 8017}, Case{8000, 6, 8017},
                      Case{22050, 1, 22067}, Case{22050, 2, 22067}, Case{22050, 6, 22067},
                      Case{44100, 1, 44117}, Case{44100, 2, 44117}, Case{44100, 6, 44117},
                      Case{48000, 1, 48017}, Case{48000, 2, 48017}, Case{48000, 6, 48017},
                      Case{96000, 1, 96017}, Case{96000, 2, 96017}, Case{96000, 6, 96017}),
    CaseName);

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
    direct.T().close(direct.lib, t.file);

    std::string ours = BytesWithoutTimes(Path("plugin.m4a"));
    ASSERT_FALSE(ours.empty());
    EXPECT_TRUE(ours == BytesWithoutTimes(reference));
    EXPECT_TRUE(ReadMp4File(Path("plugin.m4a")).edits.empty());
}

// The shipped AAC module, once it states its delay: the same bars through the real encoder.
class RealModule : public GaplessRoundTrip, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        GaplessRoundTrip::SetUp();
        if (HasFatalFailure()) return;
        HMODULE aac = LoadLibraryA((DistDir() + "\\enc_aac.dll").c_str());
        if (!aac) GTEST_SKIP() << "no enc_aac.dll was built";
        auto delay = reinterpret_cast<GetEncoderDelayFn>(
            reinterpret_cast<void*>(GetProcAddress(aac, "GetEncoderDelay")));
        FreeLibrary(aac);
        if (!delay) GTEST_SKIP() << "the shipped enc_aac.dll does not export GetEncoderDelay yet";
    }

    // The priming the module states for an object made like the plug-in makes it.
    uint32_t StatedPriming(const Case& c) {
        HMODULE aac = LoadLibraryA((DistDir() + "\\enc_aac.dll").c_str());
        auto create = reinterpret_cast<CreateAudio3Fn>(
            reinterpret_cast<void*>(GetProcAddress(aac, "CreateAudio3")));
        auto delay = reinterpret_cast<GetEncoderDelayFn>(
            reinterpret_cast<void*>(GetProcAddress(aac, "GetEncoderDelay")));
        uint32_t format = kFormatAac, priming = 0;
        AudioEncoder* e = create ? create(c.channels, int32_t(c.rate), 16, kFormatPcm, &format,
                                          "conf:128000")
                                 : nullptr;
        EXPECT_NE(e, nullptr);
        if (e) {
            EXPECT_EQ(delay(e, &priming, nullptr), 1);
            e->Destroy(kDestroyFreeMemory);
        }
        FreeLibrary(aac);
        return priming;
    }
};

TEST_P(RealModule, FileStatesExactlyTheInput) {
    const Case c = GetParam();
    uint32_t priming = StatedPriming(c);
    InstallPlugin(DistDir(), RealMp4Folder());
    std::string pcm = MakeInput(c);
    ASSERT_FALSE(HasFailure());
    AudioEncoder* encoder = Create(c.channels, int32_t(c.rate));
    ASSERT_NE(encoder, nullptr);
    std::string m4a = Path("out.m4a");
    Encode(encoder, pcm, m4a);
    ExpectExactLength(c, m4a, pcm, priming);
}

// m4a-encode, the command-line host, over the shipped modules: a WAV in, the exact length out.
TEST_P(RealModule, M4aEncodeStatesExactlyTheInput) {
    const Case c = GetParam();
    uint32_t priming = StatedPriming(c);
    std::string pcm = MakeInput(c);
    std::string wav = Path("input.wav"), m4a = Path("out.m4a");
    NativeResult made = Native(
        "ffmpeg -nostdin -v error -y -f s16le -ar " + std::to_string(c.rate) + " -ac " +
        std::to_string(c.channels) + (c.channels == 6 ? " -channel_layout 5.1" : "") + " -i " +
        ShellPath(Path("input.pcm")) + " -c:a pcm_s16le " + ShellPath(wav));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // At the low rates a moderate bitrate, so that faad reads these files too (see
    // ExpectExactLength); elsewhere the default.
    const std::string bitrate =
        c.rate <= 24000 ? " --bitrate " + std::to_string(16 * c.channels) : "";
    std::string command = "\"" + DistDir() + "\\m4a-encode.exe\"" + bitrate + " --config \"" +
                          Path("encode.ini") + "\" \"" + wav + "\" \"" + m4a + "\"";
    STARTUPINFOA si = {sizeof si};
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(code, 0u);
    ExpectExactLength(c, m4a, pcm, priming);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RealModule,
    ::testing::Values(Case{8000, 1, 8017}, Case{8000, 2, 8017}, Case{8000, 6, 8017},
                      Case{22050, 2, 22067}, Case{44100, 1, 44117}, Case{44100, 2, 44117},
                      Case{44100, 6, 44117}, Case{48000, 2, 48017}, Case{96000, 2, 96017},
                      Case{96000, 6, 96017}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Short, RealModule,
    ::testing::Values(Case{44100, 2, 0}, Case{44100, 2, 1}, Case{44100, 2, 1023},
                      Case{44100, 2, 1024}, Case{44100, 2, 1025}, Case{44100, 2, 2048}),
    CaseName);

}  // namespace
}  // namespace m4atest
