// What a build leaves in dist/, as the README's table lists it: the three DLLs that go into the
// host's plug-in folder, the program, and the licences that travel with the libraries inside
// them; nothing else (the tests' fakes never land there). Each module's face as its callers
// meet it: exactly its exports, and no DLL beyond the system's.
#include <algorithm>

#include "tests/support/pe_file.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

struct Shipped {
    const char* file;
    std::vector<std::string> exports;  // sorted; for a text file: none
    std::vector<std::string> imports;  // the system DLLs it may import; text: none
    const char* sameAs = nullptr;      // a text file: the file (Linux path) it is a copy of
    const char* holds = nullptr;       // a text file: a line it holds
};

const std::string kTaglibVersionFile = std::string(M4A_TAGLIB_PREFIX) + "/source-version.txt";

const Shipped kShipped[] = {
    {"enc_m4a.dll",
     {"ConfigAudio3", "CreateAudio3", "FinishAudio3", "GetAudioTypes3", "SetConfigItem"},
     {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "gdi32.dll"}},
    {"enc_aac.dll",
     {"CreateAudio3", "GetDestChannelInfo", "GetEncoderDelay", "GetStreamConfig"},
     {"kernel32.dll", "msvcrt.dll", "bcrypt.dll"}},
    {"libmp4v2.dll",
     {"getMP4LastError", "getMP4Lib", "setMP4Gapless"},
     {"kernel32.dll", "msvcrt.dll"}},
    {"m4a-encode.exe", {}, {"kernel32.dll", "user32.dll", "msvcrt.dll", "version.dll"}},
    {"FDK-AAC-LICENSE.txt", {}, {}, M4A_FDK_PREFIX "/NOTICE"},
    {"libFLAC-LICENSE.txt", {}, {}, M4A_FLAC_PREFIX "/COPYING.Xiph"},
    {"TagLib-LICENSE.txt", {}, {}, M4A_TAGLIB_PREFIX "/COPYING.MPL"},
    // Names the Debian source package version it was built from: the source to get.
    {"TagLib-SOURCE.txt", {}, {}, nullptr, "taglib, version "},
};

TEST(Dist, HoldsExactlyTheShippedFiles) {
    std::vector<std::string> listed = ListFolder(DistDir()), expected;
    for (const Shipped& s : kShipped) expected.push_back(s.file);
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

class DistFile : public ::testing::TestWithParam<Shipped> {};

TEST_P(DistFile, IsWhatTheReadmeSays) {
    const Shipped& s = GetParam();
    const std::string path = DistDir() + "\\" + s.file;
    if (!s.imports.empty()) {
        PeTables pe = ReadPeTables(path);
        ASSERT_TRUE(pe.ok) << pe.error;
        std::vector<std::string> exports = pe.exports;
        std::sort(exports.begin(), exports.end());
        EXPECT_EQ(exports, s.exports);
        EXPECT_EQ(ImportsBeyond(pe, s.imports), std::vector<std::string>{});
        return;
    }
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, &text)) << path;
    EXPECT_GT(text.size(), 100u);
    if (s.sameAs) {
        std::string original;
        ASSERT_TRUE(ReadWholeFile(WindowsPath(s.sameAs), &original)) << s.sameAs;
        EXPECT_TRUE(text == original) << s.file << " is not " << s.sameAs;
    }
    if (s.holds) {
        std::string version;
        ASSERT_TRUE(ReadWholeFile(WindowsPath(kTaglibVersionFile), &version));
        version = version.substr(0, version.find('\n'));
        EXPECT_NE(text.find(s.holds + version), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DistFile, ::testing::ValuesIn(kShipped),
                         [](const ::testing::TestParamInfo<Shipped>& p) {
                             std::string name = p.param.file;
                             std::replace(name.begin(), name.end(), '.', '_');
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace m4atest
