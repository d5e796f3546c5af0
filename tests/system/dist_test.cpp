// What a build leaves in dist/: the three DLLs that go into the host's plug-in folder, the
// program, the libraries that will ship beside it, the licences that travel with the libraries,
// and the release's zip and installer; nothing else (the tests' fakes never land there). Each module's face as its callers
// meet it: exactly its exports, and no DLL beyond the system's.
#include <string.h>

#include <algorithm>

#include "tests/support/pe_file.h"
#include "m4a_version.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

struct Shipped {
    const char* file;
    std::vector<std::string> exports;  // sorted; for a text file: none
    std::vector<std::string> imports;  // the system DLLs it may import; text: none
    const char* sameAs = nullptr;      // a text file: the file (Linux path) it is a copy of
    const char* holds = nullptr;       // a text file: a line it holds
    // Another project's DLL (its exports are its own API, checked by its tests), or the
    // release's two files (checked by the release's tests): listed, not read here.
    enum Kind { Ours, Library, Release } kind = Ours;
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
    {"m4a-encode.exe", {},
     {"kernel32.dll", "user32.dll", "msvcrt.dll", "version.dll", "libsndfile-1.dll",
      "libsoxr.dll"}},
    {"FDK-AAC-LICENSE.txt", {}, {}, M4A_FDK_PREFIX "/NOTICE"},
    {"libFLAC-LICENSE.txt", {}, {}, M4A_FLAC_PREFIX "/COPYING.Xiph"},
    {"TagLib-LICENSE.txt", {}, {}, M4A_TAGLIB_PREFIX "/COPYING.MPL"},
    // Names the Debian source package version it was built from: the source to get.
    {"TagLib-SOURCE.txt", {}, {}, nullptr, "taglib, version "},
    {"libebur128-LICENSE.txt", {}, {}, M4A_EBUR128_PREFIX "/COPYING"},
    // LGPL libraries as DLLs of their own, beside the program that will use them.
    {"libsoxr.dll", {}, {"kernel32.dll", "msvcrt.dll"}, nullptr, nullptr, Shipped::Library},
    {"libsndfile-1.dll", {}, {"kernel32.dll", "msvcrt.dll"}, nullptr, nullptr, Shipped::Library},
    {"libsoxr-LICENSE.txt", {}, {}, nullptr, "GNU LESSER GENERAL PUBLIC LICENSE"},
    {"libsoxr-SOURCE.txt", {}, {}, nullptr, "from Debian's source package libsoxr, version "},
    {"libsndfile-LICENSE.txt", {}, {}, nullptr, "GNU LESSER GENERAL PUBLIC LICENSE"},
    {"libsndfile-SOURCE.txt", {}, {}, nullptr, "from Debian's source package libsndfile, version "},
    {"m4a-aac-plugin-" M4A_VERSION_TEXT "-win32.zip", {}, {}, nullptr, nullptr, Shipped::Release},
    {"m4a-aac-plugin-" M4A_VERSION_TEXT "-setup.exe", {}, {}, nullptr, nullptr, Shipped::Release},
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
    if (s.kind == Shipped::Release) return;
    if (!s.imports.empty()) {
        PeTables pe = ReadPeTables(path);
        ASSERT_TRUE(pe.ok) << pe.error;
        std::vector<std::string> exports = pe.exports;
        std::sort(exports.begin(), exports.end());
        if (s.kind == Shipped::Library) {
            EXPECT_FALSE(exports.empty());
        } else {
            EXPECT_EQ(exports, s.exports);
        }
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
    if (s.holds && strcmp(s.file, "TagLib-SOURCE.txt") == 0) {
        std::string version;
        ASSERT_TRUE(ReadWholeFile(WindowsPath(kTaglibVersionFile), &version));
        version = version.substr(0, version.find('\n'));
        EXPECT_NE(text.find(s.holds + version), std::string::npos) << text;
    } else if (s.holds) {
        EXPECT_NE(text.find(s.holds), std::string::npos) << s.file;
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
