/*
 * Gives the tests a path from generated sound to a verdict: ffmpeg encodes AAC, the loaded DLL
 * writes its frames into an MP4, and ffmpeg decodes both files for a byte comparison. SetUp has to
 * succeed first, because the muxing step calls through the library it loads.
 */
#include "libmp4v2/tests/mp4_test_helpers.h"

#include <stdio.h>

namespace m4atest {

void Mp4Test::SetUp() {
    TestFolder::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it is checked here
    // before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dll_.Load()) << "load " << DistDir() << "\\libmp4v2.dll";
}

AacStream Mp4Test::MakeAac(uint32_t rate, int channels, double seconds, int bitrate) {
    // Static, so repeated calls make source1.aac, source2.aac and so on instead of overwriting an
    // earlier stream.
    static int counter = 0;
    std::string path = Path("source" + std::to_string(++counter) + ".aac");
    // Two different tones with a little noise, so frame sizes vary and channels differ.
    std::string expr = "0.4*sin(2*PI*440*t)+0.05*(random(0)-0.5)";
    // The bar separates channel expressions. The second tone's phase is 300t + 50t², so its pitch
    // rises by 100 Hz a second: 300 Hz at the start, 400 Hz after one.
    if (channels == 2) expr += "|0.4*sin(2*PI*(300+50*t)*t)+0.05*(random(1)-0.5)";
    char input[512];
    snprintf(input, sizeof input, "-f lavfi -i \"aevalsrc='%s':s=%u:d=%.3f\" -ac %d -ar %u",
             expr.c_str(), rate, seconds, channels, rate);
    NativeResult r = FfmpegAdts(Folder(), input, path,
                                bitrate ? "-b:a " + std::to_string(bitrate) : "");
    EXPECT_EQ(r.exitCode, 0) << input << "\n" << r.err;
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(path, &bytes)) << path;
    AacStream stream = ParseAdts(bytes);
    EXPECT_EQ(stream.error, "");
    EXPECT_EQ(stream.sampleRate, rate);
    EXPECT_EQ(stream.channels, channels);
    return stream;
}

std::string Mp4Test::MuxWithLibrary(const AacStream& stream, const std::string& name,
                                    size_t count) {
    std::string path = Path(name);
    Mp4Track t = CreateLikeThePlugin(dll_.lib, path, stream.sampleRate, stream.config, 2);
    EXPECT_NE(t.file, nullptr) << path;
    EXPECT_EQ(t.track, 1u);
    // EXPECT_NE records the failure but carries on, so this keeps a null handle from the calls
    // below.
    if (!t.file) return path;
    for (size_t i = 0; i < stream.frames.size() && i < count; ++i) {
        const std::string& f = stream.frames[i];
        EXPECT_TRUE(dll_.T().writeSample(dll_.lib, t.file, t.track,
                                         reinterpret_cast<const uint8_t*>(f.data()),
                                         uint32_t(f.size())))
            << "sample " << i;
    }
    dll_.T().close(dll_.lib, t.file);
    return path;
}

Mp4Test::Verdicts Mp4Test::NativeVerdicts(const std::string& adtsPath,
                                          const std::string& mp4Path, bool probe) {
    std::string a = ShellPath(adtsPath + ".pcm"), b = ShellPath(mp4Path + ".pcm");
    // The && chain stops at the first failure. Without test -s, two empty PCM files would pass cmp
    // as equal.
    std::vector<std::string> commands = {
        "ffmpeg -nostdin -v error -xerror -i " + ShellPath(adtsPath) + " -f s16le -y " + a +
        " && ffmpeg -nostdin -v error -xerror -i " + ShellPath(mp4Path) + " -f s16le -y " + b +
        " && test -s " + a + " && cmp " + a + " " + b + " && stat -c %s " + a};
    if (probe) commands.push_back(ProbeCommand(mp4Path));
    std::vector<NativeResult> r = RunNativeAll(Folder(), commands);
    Verdicts v;
    // Error text counts as failure even when the exit code is 0.
    if (r[0].exitCode != 0 || !r[0].err.empty())
        v.decodeDifference = "exit " + std::to_string(r[0].exitCode) + ": " + r[0].out + r[0].err;
    if (probe) v.probeComplaints = ProbeComplaintsIn(r[1]);
    return v;
}

std::string Mp4Test::DecodeDifference(const std::string& adtsPath, const std::string& mp4Path) {
    return NativeVerdicts(adtsPath, mp4Path, false).decodeDifference;
}

}  // namespace m4atest
