#include "libmp4v2/tests/mp4_test_helpers.h"

#include <stdio.h>

namespace m4atest {

bool Mp4Library::Load() {
    module = LoadLibraryA((DistDir() + "\\libmp4v2.dll").c_str());
    if (!module) return false;
    auto get = reinterpret_cast<GetMp4LibFn>(GetProcAddress(module, "getMP4Lib"));
    lib = get ? get() : nullptr;
    return lib != nullptr;
}

Mp4Library::~Mp4Library() {
    if (module) FreeLibrary(module);
}

AacStream ParseAdts(const std::string& adts) {
    AacStream s;
    s.adts = adts;
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    size_t pos = 0;
    while (pos < adts.size()) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(adts.data()) + pos;
        if (adts.size() - pos < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
            s.error = "no ADTS sync at " + std::to_string(pos);
            return s;
        }
        if (!(h[1] & 1)) {
            s.error = "ADTS frame with CRC";
            return s;
        }
        size_t length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        if (length < 7 || length > adts.size() - pos) {
            s.error = "bad ADTS frame length at " + std::to_string(pos);
            return s;
        }
        if (s.frames.empty()) {
            int profile = h[2] >> 6;
            int index = (h[2] >> 2) & 0xF;
            s.channels = ((h[2] & 1) << 2) | (h[3] >> 6);
            s.sampleRate = index < 13 ? kRates[index] : 0;
            int objectType = profile + 1;
            s.config[0] = uint8_t((objectType << 3) | (index >> 1));
            s.config[1] = uint8_t(((index & 1) << 7) | (s.channels << 3));
        }
        s.headers.push_back(adts.substr(pos, 7));
        s.frames.push_back(adts.substr(pos + 7, length - 7));
        pos += length;
    }
    if (s.frames.empty()) s.error = "no frames";
    return s;
}

std::string AdtsPrefix(const AacStream& stream, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < stream.frames.size(); ++i)
        out += stream.headers[i] + stream.frames[i];
    return out;
}

Mp4Track CreateLikeThePlugin(Mp4LibraryInterface* lib, const std::string& path,
                             uint32_t rate, const uint8_t* config, uint32_t configSize) {
    const Mp4LibraryTable& t = *lib->table;
    Mp4Track result;
    result.file = t.create(lib, path.c_str());
    if (!result.file) return result;
    t.setTimeScale(lib, result.file, 90000);
    result.track = t.addAudioTrack(lib, result.file, rate, 1024, 0x40);
    t.setAudioProfileLevel(lib, result.file, 0x0F);
    t.setTrackEsConfiguration(lib, result.file, result.track, config, configSize);
    return result;
}

void Mp4Test::SetUp() {
    TestFolder::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dll_.Load()) << "load " << DistDir() << "\\libmp4v2.dll";
}

AacStream Mp4Test::MakeAac(uint32_t rate, int channels, double seconds, int bitrate) {
    static int counter = 0;
    std::string path = Path("source" + std::to_string(++counter) + ".aac");
    // Two different tones with a little noise, so frame sizes vary and channels differ.
    std::string expr = "0.4*sin(2*PI*440*t)+0.05*(random(0)-0.5)";
    if (channels == 2) expr += "|0.4*sin(2*PI*(300+50*t)*t)+0.05*(random(1)-0.5)";
    char command[1024];
    snprintf(command, sizeof command,
             "ffmpeg -nostdin -v error -f lavfi -i \"aevalsrc='%s':s=%u:d=%.3f\" -ac %d -ar %u "
             "-c:a aac %s -f adts %s",
             expr.c_str(), rate, seconds, channels, rate,
             bitrate ? ("-b:a " + std::to_string(bitrate)).c_str() : "",
             ShellPath(path).c_str());
    NativeResult r = Native(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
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

std::string Mp4Test::ProbeComplaints(const std::string& path) {
    NativeResult r = Native("ffprobe -v error " + ShellPath(path));
    std::string complaints = r.out + r.err;
    if (r.exitCode != 0) complaints += "(exit " + std::to_string(r.exitCode) + ")";
    return complaints;
}

std::string Mp4Test::DecodeDifference(const std::string& adtsPath, const std::string& mp4Path) {
    std::string a = ShellPath(adtsPath + ".pcm"), b = ShellPath(mp4Path + ".pcm");
    NativeResult r = Native(
        "ffmpeg -nostdin -v error -xerror -i " + ShellPath(adtsPath) + " -f s16le -y " + a +
        " && ffmpeg -nostdin -v error -xerror -i " + ShellPath(mp4Path) + " -f s16le -y " + b +
        " && test -s " + a + " && cmp " + a + " " + b + " && stat -c %s " + a);
    if (r.exitCode != 0 || !r.err.empty())
        return "exit " + std::to_string(r.exitCode) + ": " + r.out + r.err;
    return "";
}

}  // namespace m4atest
