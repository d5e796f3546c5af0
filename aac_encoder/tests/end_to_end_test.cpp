// WAV -> m4a-encode.exe -> plug-in -> enc_aac.dll + libmp4v2.dll -> .m4a, all shipped files
// from dist/, checked by the native ffprobe, ffmpeg and mediainfo (and our own box reader
// where it is built).
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "aac_encoder/tests/aac_test_helpers.h"
#if M4A_HAVE_BOX_READER
#include "libmp4v2/tests/mp4_box_reader.h"
#endif

namespace m4atest {
namespace {

constexpr int kRate = 44100;
constexpr int kFrames = kRate * 8 + 500;  // 8 s and a part frame

// A canonical 44-byte-header PCM WAV.
std::string Wav(const std::string& pcm, int channels, int rate, int bits) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint16_t align = uint16_t(channels * bits / 8);
    return "RIFF" + u32(uint32_t(36 + pcm.size())) + "WAVEfmt " + u32(16) + u16(1) +
           u16(uint16_t(channels)) + u32(uint32_t(rate)) + u32(uint32_t(rate) * align) +
           u16(align) + u16(uint16_t(bits)) + "data" + u32(uint32_t(pcm.size())) + pcm;
}

// Runs a program of dist/ with `arguments`; its exit code, stderr in `err`.
int RunDist(const std::string& folder, const std::string& program, const std::string& arguments,
            std::string* err) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const std::string errPath = folder + "\\" + program + ".err";
    HANDLE errFile = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = errFile;
    startup.hStdError = errFile;
    std::string commandLine = "\"" + DistDir() + "\\" + program + "\" " + arguments;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                        nullptr, folder.c_str(), &startup, &process);
    CloseHandle(errFile);
    if (!started) return -1;
    DWORD code = 99;
    if (WaitForSingleObject(process.hProcess, 300000) == WAIT_TIMEOUT)
        TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    ReadWholeFile(errPath, err);
    return int(code);
}

std::string Field(const std::string& lines, const std::string& name) {
    const std::string key = name + "=";
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
        at = end + 1;
    }
    return "";
}

struct Case {
    int channels;
    int kbps;
};

class AacEndToEnd : public TestFolder, public ::testing::WithParamInterface<Case> {};

TEST_P(AacEndToEnd, WavBecomesAPlayableM4a) {
    const Case c = GetParam();
    // White noise: the encoder has a use for every bit it is given.
    const std::vector<float> signal = NoiseSignal(c.channels, kFrames, 7);
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), Wav(ToPcm(signal, 16), c.channels, kRate, 16)));

    std::string err;
    const int code = RunDist(Folder(), "m4a-encode.exe",
                             "--bitrate " + std::to_string(c.kbps) + " --config \"" +
                                 Path("settings.ini") + "\" in.wav out.m4a",
                             &err);
    ASSERT_EQ(code, 0) << err;

    // ffprobe: nothing to say about the file.
    NativeResult probe = Native("ffprobe -v error " + ShellPath(Path("out.m4a")));
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.err, "");

    // The priming the module states for such an encoder.
    AacModule aac = LoadAacModule();
    ASSERT_TRUE(aac.Complete() && aac.getEncoderDelay);
    AudioEncoder* stating = CreatePcmToAac(aac, c.channels, kRate, 16, nullptr);
    ASSERT_NE(stating, nullptr);
    uint32_t priming = 0;
    ASSERT_EQ(aac.getEncoderDelay(stating, &priming, nullptr), 1);
    TableOf(stating)->destroy(stating, kDestroyFreeMemory);
    FreeLibrary(aac.module);

    // A full decode without a complaint: the edit list skips the encoder's priming, so every
    // input sample is in it from the first one on, then the padding of the last frame.
    Decoded d = DecodeNative(Folder(), Path("out.m4a"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.channels, c.channels);
    const size_t frames = (size_t(kFrames) + priming + 1023) / 1024;
    EXPECT_EQ(d.Frames(), frames * 1024 - priming);

    // mediainfo reads the esds and the headers.
    NativeResult info = Native(
        "mediainfo --Inform='Audio;Format=%Format%\\nFeatures=%Format_AdditionalFeatures%\\n"
        "Channels=%Channel(s)%\\nRate=%SamplingRate%\\nDuration=%Duration%\\n"
        "BitRate=%BitRate%\\nCodecID=%CodecID%\\n' " + ShellPath(Path("out.m4a")));
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(Field(info.out, "Format"), "AAC") << info.out;
    EXPECT_EQ(Field(info.out, "Features"), "LC") << info.out;
    EXPECT_EQ(Field(info.out, "CodecID"), "mp4a-40-2") << info.out;
    EXPECT_EQ(atoi(Field(info.out, "Channels").c_str()), c.channels) << info.out;
    EXPECT_EQ(atoi(Field(info.out, "Rate").c_str()), kRate) << info.out;
    // Exactly the input: mediainfo honours the edit list.
    const double expectedMs = kFrames * 1000.0 / kRate;
    EXPECT_NEAR(atof(Field(info.out, "Duration").c_str()), expectedMs, 1.0) << info.out;
    const double bitrate = atof(Field(info.out, "BitRate").c_str());
    // CBR at what was asked, except mono at 320: above the most one channel carries at
    // 44.1 kHz (6144 bits a frame, 264600 bit/s), the library's limit, which it then spends.
    const double expected = std::min(c.kbps * 1000.0, 264600.0 * c.channels);
    EXPECT_NEAR(bitrate, expected, expected * 0.08) << info.out;
    RecordProperty("bitrate", std::to_string(bitrate));
    printf("%d ch %d kbit/s: mediainfo bitrate %.0f, duration %s ms\n", c.channels, c.kbps,
           bitrate, Field(info.out, "Duration").c_str());

#if M4A_HAVE_BOX_READER
    Mp4FileInfo mp4 = ReadMp4File(Path("out.m4a"));
    ASSERT_TRUE(mp4.readable);
    EXPECT_EQ(Check(mp4), std::vector<std::string>{});
    EXPECT_EQ(mp4.sampleCount, frames);
    EXPECT_EQ(mp4.mediaTimeScale, uint32_t(kRate));
    EXPECT_EQ(mp4.channels, c.channels);
    EXPECT_EQ(mp4.decoderSpecificInfo,
              (std::vector<uint8_t>{0x12, uint8_t(c.channels << 3)}));  // 44.1 kHz, LC
#endif
}

INSTANTIATE_TEST_SUITE_P(Bitrates, AacEndToEnd,
                         ::testing::Values(Case{2, 64}, Case{2, 128}, Case{2, 192}, Case{2, 320},
                                           Case{1, 64}, Case{1, 128}, Case{1, 192}, Case{1, 320}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.channels == 1 ? "mono_" : "stereo_") +
                                    std::to_string(p.param.kbps) + "kbps";
                         });

}  // namespace
}  // namespace m4atest
