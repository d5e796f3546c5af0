// libsndfile-1.dll as built for Windows: its face (the API alone, system DLLs alone, its
// licences and source note beside it), the PCM containers alone among its formats, and files
// that native ffmpeg made from one WAV (AIFF, AIFF-C none/sowt/fl32/fl64, W64, CAF) read back
// to that WAV's samples.
#include <windows.h>

#include <string>
#include <vector>

#include "sndfile.h"
#include "tests/support/pe_file.h"
#include "tests/support/signals.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

TEST(SndfileDll, ExportsItsApiAloneImportsOnlySystemDllsAndShipsWithItsLicences) {
    PeTables pe = ReadPeTables(DistDir() + "\\libsndfile-1.dll");
    ASSERT_TRUE(pe.ok) << pe.error;
    // Compared as a whole list, so a failure prints the names of the unexpected DLLs and not just
    // their number.
    EXPECT_EQ(ImportsBeyond(pe, {"kernel32.dll", "msvcrt.dll"}), std::vector<std::string>{});
    // The loop below would pass on an empty list, so a DLL without exports has to stop the test
    // here.
    ASSERT_FALSE(pe.exports.empty());
    // A search from the end that starts at position 0 can match only there, which makes this a
    // prefix test: "sf_open" gives 0, "my_sf_open" gives npos.
    for (const std::string& name : pe.exports) EXPECT_EQ(name.rfind("sf_", 0), 0u) << name;

    std::string licence, note;
    ASSERT_TRUE(ReadWholeFile(DistDir() + "\\libsndfile-LICENSE.txt", &licence));
    EXPECT_NE(licence.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
    EXPECT_NE(licence.find("Apache License"), std::string::npos);      // its ALAC code's
    EXPECT_NE(licence.find("Jutta Degener"), std::string::npos);       // its GSM 6.10 code's
    ASSERT_TRUE(ReadWholeFile(DistDir() + "\\libsndfile-SOURCE.txt", &note));
    EXPECT_NE(note.find("apt-get source libsndfile="), std::string::npos);
}

TEST(SndfileFormats, KnowsThePcmContainersAndNoFormatOfAnExternalCodec) {
    int count = 0;
    // These queries concern the library and not an open file, hence the null handle.
    ASSERT_EQ(sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count), 0);
    std::vector<std::string> extensions;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info = {};
        // The field goes in as an index from 0 to count - 1 and comes back as a format code, so
        // each pass starts from a fresh struct.
        info.format = i;
        ASSERT_EQ(sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info), 0);
        extensions.push_back(info.extension);
    }
    const std::string all = Joined(extensions);
    // The newline in each literal pins the end of an extension: "wav" followed by further letters
    // would not match.
    for (const char* known : {"wav\n", "aiff\n", "w64\n", "caf\n"}) {
        EXPECT_NE(all.find(known), std::string::npos) << known << all;
    }
    for (const char* external : {"flac\n", "oga\n", "mp3\n"}) {
        EXPECT_EQ(all.find(external), std::string::npos) << external << all;
    }
}

std::wstring Wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    // One wide character per byte is room enough; a double-byte character takes two bytes but
    // gives one, so the string is cut to the count returned. The length is passed explicitly, so
    // no terminator is counted, and an empty string stays empty.
    w.resize(size_t(MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), &w[0], int(w.size()))));
    return w;
}

class Sndfile : public TestFolder {};

TEST_F(Sndfile, ContainersMadeByFfmpegReadBackToTheWavsSamples) {
    const int channels = 2, rate = 44100, frames = 44100;
    const std::string pcm = ToPcm(TestSignal(channels, rate, frames), 16);
    const std::string wav = Path("source.wav");
    ASSERT_TRUE(WriteWholeFile(
        wav, Riff(Chunk("fmt ", FmtBody(1, channels, rate, 16)) + Chunk("data", pcm))));
    // The 16-bit samples as libsndfile scales them, exactly representable in every container.
    std::vector<double> expected(pcm.size() / 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over its
        // neighbour. Bytes 00 40 give 0x4000, which is 16384 and becomes 0.5; bytes 00 80 give
        // -32768 and become -1.0.
        const uint16_t bits = uint16_t(uint8_t(pcm[2 * i]) | uint8_t(pcm[2 * i + 1]) << 8);
        expected[i] = int16_t(bits) / 32768.0;
    }

    const struct {
        const char* file;
        const char* ffmpeg;  // output options; none: the source WAV itself
        int major, subtype;
    } cases[] = {
        {"source.wav", nullptr, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
        {"none.aiff", "-c:a pcm_s16be -f aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16},
        {"none24.aiff", "-c:a pcm_s24be -f aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_24},
        {"sowt.aifc", "-c:a pcm_s16le -f aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16},
        {"fl32.aifc", "-c:a pcm_f32be -f aiff", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
        {"fl64.aifc", "-c:a pcm_f64be -f aiff", SF_FORMAT_AIFF, SF_FORMAT_DOUBLE},
        {"pcm16.w64", "-c:a pcm_s16le -f w64", SF_FORMAT_W64, SF_FORMAT_PCM_16},
        {"pcm24.w64", "-c:a pcm_s24le -f w64", SF_FORMAT_W64, SF_FORMAT_PCM_24},
        {"pcm16.caf", "-c:a pcm_s16be -f caf", SF_FORMAT_CAF, SF_FORMAT_PCM_16},
    };
    std::vector<std::string> commands;
    // The source WAV needs no command, so the results do not line up with the cases by index.
    for (const auto& c : cases) {
        if (c.ffmpeg) {
            commands.push_back("ffmpeg -v error -i " + ShellPath(wav) + " " + c.ffmpeg + " " +
                               ShellPath(Path(c.file)));
        }
    }
    std::vector<NativeResult> made = RunNativeAll(Folder(), commands);
    for (const NativeResult& r : made) ASSERT_EQ(r.exitCode, 0) << r.err;

    for (const auto& c : cases) {
        SF_INFO info = {};
        SNDFILE* file = sf_wchar_open(Wide(Path(c.file)).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << c.file << ": " << sf_strerror(nullptr);
        // The two masks leave out the byte-order bits, so little-endian sowt is expected to look
        // just like big-endian AIFF.
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << c.file;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << c.file;
        EXPECT_EQ(info.channels, channels) << c.file;
        EXPECT_EQ(info.samplerate, rate) << c.file;
        EXPECT_EQ(info.frames, frames) << c.file;

        // That is 88200 + 2 doubles. Asking for 44101 frames shows up a container that yields more
        // than the 44100 it should.
        std::vector<double> samples(expected.size() + channels);  // room for one frame too many
        const sf_count_t read = sf_readf_double(file, samples.data(), frames + 1);
        sf_close(file);
        EXPECT_EQ(read, frames) << c.file;
        // Drops the spare frame, whose zeros would otherwise make the vectors differ in length.
        samples.resize(size_t(read) * channels);
        // Exact equality holds for the 24-bit files too: 16384 is stored as 4194304, and divided
        // by 8388608 that is again 0.5.
        EXPECT_TRUE(samples == expected) << c.file;
    }
}

}  // namespace
}  // namespace m4atest
