// Where set-up finds its folders: a temporary folder or plug-in folder named outside the code
// page, and paths as long as the 8-bit file APIs (temporary file) and the module-name buffer
// (plug-in) allow. The companions are the fakes, except in one whole encoding.
#include <math.h>
#include <stdio.h>

#include "tests/support/encoder_fixture.h"

namespace m4atest {
namespace {

using Names = std::vector<std::string>;

// `wide` in the code page, or false where a character is not in it as itself.
bool InCodePage(const std::wstring& wide, std::string* narrow = nullptr) {
    char bytes[1100];
    BOOL usedDefault = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, bytes,
                                sizeof bytes, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return false;
    if (narrow) *narrow = bytes;
    return true;
}

bool Ascii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::wstring ModuleFile(const wchar_t* name) {
    HMODULE module = GetModuleHandleW(name);
    wchar_t path[1024];
    DWORD n = module ? GetModuleFileNameW(module, path, 1024) : 0;
    return std::wstring(path, n);
}

// `base` grown by folders of at most 100 characters to exactly `length` characters.
std::wstring FolderOfLength(const std::wstring& base, size_t length) {
    std::wstring folder = base;
    while (length - folder.size() > 101) {
        size_t segment = length - folder.size() - 100 == 1 ? 99 : 100;
        folder += L"\\" + std::wstring(segment - 1, L'p');
    }
    if (length - folder.size() >= 2) folder += L"\\" + std::wstring(length - folder.size() - 1, L'q');
    return folder;
}

// The name this process's next temporary file will have, after the one of `lastPath`.
std::string NextTempName(const std::string& lastPath) {
    unsigned long counter = strtoul(lastPath.substr(lastPath.rfind('_') + 1).c_str(), nullptr, 16);
    char name[64];
    wsprintfA(name, "qz_mp4_%lx_%lx.tmp", GetCurrentProcessId(), counter + 1);
    return name;
}

const Names kSetUpWithoutFile = {"mp4 attach",      "mp4 getMP4Lib", "aac attach",
                                 "aac create",      "aac channelinfo", "aac destroy",
                                 "aac detach",      "mp4 detach"};

class EncoderPaths : public EncoderTest {
protected:
    // The folders of an earlier run are beyond the 8-bit clean-up of every test's folder.
    void SetUp() override {
        const ::testing::TestInfo* info =
            ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(RemoveTreeW(Wide(BuildDir() + "\\test-work\\" + info->test_suite_name() +
                                     "." + info->name())));
        EncoderTest::SetUp();
    }
    std::wstring WideFolder() const { return Wide(Folder()); }
    // TMP of this process, as a host's user would have it.
    void UseTemporaryFolder(const std::wstring& folder) {
        ASSERT_TRUE(MakeFoldersW(folder));
        SetEnvironmentVariableW(L"TMP", (folder + L"\\").c_str());
    }
    // One whole encoding of one fake frame onto out.m4a.
    void EncodeOneFrame(AudioEncoder* encoder) {
        EncodeAndFinish(encoder, "", Path("out.m4a"));
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(Path("out.m4a"), &bytes));
        EXPECT_EQ(bytes, FakeFrame(0, 20).substr(7));
    }
};

struct TempNameCase {
    const wchar_t* name;
    const wchar_t* bestFit;  // what the code page's "best fit" makes of it; null: none
    bool inCodePage;
};

TEST_F(EncoderPaths, TemporaryFolderOutsideTheCodePageGoesByItsShortName) {
    const TempNameCase cases[] = {
        {L"山田", nullptr, false},
        {L"Дмитрий", nullptr, false},
        {L"Łódź", L"Lódz", false},  // an existing folder of the look-alike name stays untouched
        {L"café", nullptr, true},   // in the code page: the name itself, as always
    };
    for (const TempNameCase& c : cases) {
        if (InCodePage(c.name) != c.inCodePage)
            GTEST_SKIP() << "code page " << GetACP() << " does not give the cases their meaning";
    }
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    int round = 0;
    for (const TempNameCase& c : cases) {
        std::wstring folder = WideFolder() + L"\\t" + std::to_wstring(++round) + L"\\" + c.name;
        SCOPED_TRACE(round);
        UseTemporaryFolder(folder);
        std::wstring decoy = WideFolder() + L"\\t" + std::to_wstring(round) + L"\\" +
                             (c.bestFit ? c.bestFit : L"unused");
        ASSERT_TRUE(MakeFoldersW(decoy));
        DeleteFileA(Path("events.log").c_str());
        AacControl("results=20\n");

        AudioEncoder* encoder = Create(2, 44100);
        ASSERT_NE(encoder, nullptr);
        std::string temp = LastTempPath();
        std::string name = temp.substr(temp.rfind('\\') + 1);
        EXPECT_EQ(ListFolderW(folder), std::vector<std::wstring>{Wide(name)}) << temp;
        std::string narrow;
        if (c.inCodePage) {
            ASSERT_TRUE(InCodePage(folder, &narrow));
            EXPECT_EQ(temp, narrow + "\\" + name);
        } else {
            EXPECT_TRUE(Ascii(temp)) << temp;
            EXPECT_EQ(temp.find('?'), std::string::npos) << temp;
        }
        EncodeOneFrame(encoder);
        EXPECT_TRUE(ListFolderW(folder).empty());
        EXPECT_TRUE(ListFolderW(decoy).empty());
    }
}

// Where the volume keeps no short names, GetShortPathNameW hands back the long name (or
// fails): then no 8-bit name reaches the folder, and set-up fails before any file is made.
DWORD WINAPI NoShortNameGiven(LPCWSTR longName, LPWSTR shortName, DWORD size) {
    DWORD length = lstrlenW(longName);
    if (length >= size) return length + 1;
    lstrcpyW(shortName, longName);
    return length;
}
DWORD WINAPI ShortNameFails(LPCWSTR, LPWSTR, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

TEST_F(EncoderPaths, WithoutAShortNameAFolderOutsideTheCodePageFailsSetUp) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    std::wstring folder = WideFolder() + L"\\山田";
    ASSERT_FALSE(InCodePage(folder));
    UseTemporaryFolder(folder);
    for (void* hook : {reinterpret_cast<void*>(&NoShortNameGiven),
                       reinterpret_cast<void*>(&ShortNameFails)}) {
        ASSERT_NE(PatchImport(plugin_.module, "kernel32.dll", "GetShortPathNameW", hook),
                  nullptr);
        DeleteFileA(Path("events.log").c_str());
        EXPECT_EQ(Create(2, 44100), nullptr);
        EXPECT_EQ(EventNames(), kSetUpWithoutFile);
        EXPECT_TRUE(ListFolderW(folder).empty());
        EXPECT_EQ(ListFolderW(WideFolder() + L"\\tmp").size(), 0u);
    }
}

TEST_F(EncoderPaths, PluginFolderOutsideTheCodePageLoadsTheCompanionsFromThere) {
    std::wstring folder = WideFolder() + L"\\プラグイン";
    ASSERT_FALSE(InCodePage(folder));
    // Companions of the right names in the current directory must not be picked up instead.
    std::string decoys = MakeFolderWith("decoys", FakeMp4Folder(), {"libmp4v2.dll"});
    MakeFolderWith("decoys", FakeAacFolder(), {"enc_aac.dll"});
    ASSERT_TRUE(SetCurrentDirectoryA(decoys.c_str()));
    InstallPluginIn(folder, FakeAacFolder(), FakeMp4Folder());
    AacControl("results=20\n");

    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(ModuleFile(L"libmp4v2.dll"), folder + L"\\libmp4v2.dll");
    EXPECT_EQ(ModuleFile(L"enc_aac.dll"), folder + L"\\enc_aac.dll");
    EncodeOneFrame(encoder);
    EXPECT_EQ(GetModuleHandleW(L"libmp4v2.dll"), nullptr) << "unloaded by destroy";
    EXPECT_EQ(GetModuleHandleW(L"enc_aac.dll"), nullptr);
}

struct PluginLengthCase {
    size_t pathLength;  // of the plug-in's own file
    bool works;
};

TEST_F(EncoderPaths, PluginPathWorksUpToItsBuffer) {
    // 260: the companions' paths pass MAX_PATH. 519: the longest name the 520-character
    // buffer holds whole; 520 would be cut short.
    const PluginLengthCase cases[] = {{259, true}, {260, true}, {519, true}, {520, false}};
    const size_t kFile = lstrlenW(L"\\enc_m4a.dll");
    int round = 0;
    for (const PluginLengthCase& c : cases) {
        SCOPED_TRACE(c.pathLength);
        std::wstring folder = FolderOfLength(
            WideFolder() + L"\\plugin" + std::to_wstring(++round), c.pathLength - kFile);
        ASSERT_EQ(folder.size() + kFile, c.pathLength);
        InstallPluginIn(folder, FakeAacFolder(), FakeMp4Folder());
        DeleteFileA(Path("events.log").c_str());

        AudioEncoder* encoder = Create(2, 44100);
        if (c.works) {
            ASSERT_NE(encoder, nullptr);
            EXPECT_EQ(ModuleFile(L"libmp4v2.dll"), folder + L"\\libmp4v2.dll");
            EXPECT_EQ(ModuleFile(L"enc_aac.dll"), folder + L"\\enc_aac.dll");
            encoder->Destroy(kDestroyFreeMemory);
        } else {
            EXPECT_EQ(encoder, nullptr);
            EXPECT_TRUE(Log().empty()) << "nothing loaded";
        }
        EXPECT_EQ(GetModuleHandleW(L"libmp4v2.dll"), nullptr);
        EXPECT_EQ(GetModuleHandleW(L"enc_aac.dll"), nullptr);
        EXPECT_TRUE(TempFiles().empty());
        FreeLibrary(plugin_.module);
    }
}

TEST_F(EncoderPaths, TemporaryPathWorksUpTo259Characters) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    // The file's name carries counters: learn it from one set-up first.
    AudioEncoder* first = Create(2, 44100);
    ASSERT_NE(first, nullptr);
    std::string last = LastTempPath();
    first->Destroy(kDestroyFreeMemory);

    for (size_t length : {259u, 260u}) {
        SCOPED_TRACE(length);
        std::string name = NextTempName(last);
        std::wstring folder = FolderOfLength(WideFolder() + L"\\t" + std::to_wstring(length),
                                             length - name.size() - 1);
        UseTemporaryFolder(folder);
        DeleteFileA(Path("events.log").c_str());
        AudioEncoder* encoder = Create(2, 44100);
        if (length <= 259) {
            ASSERT_NE(encoder, nullptr);
            last = LastTempPath();
            EXPECT_EQ(last.size(), length) << last;
            EXPECT_EQ(last.substr(last.rfind('\\') + 1), name);
            EXPECT_EQ(ListFolderW(folder), std::vector<std::wstring>{Wide(name)});
            encoder->Destroy(kDestroyFreeMemory);
        } else {
            // Refused before any file is made: not under its name, nor under one cut short.
            EXPECT_EQ(encoder, nullptr);
            EXPECT_EQ(EventNames(), kSetUpWithoutFile);
            EXPECT_TRUE(ListFolderW(folder).empty());
        }
    }
}

// The shipped modules, from a plug-in folder and into a temporary folder both outside the
// code page: a whole .m4a of the real encoder's frames.
TEST_F(EncoderPaths, ShippedModulesWorkWithBothFoldersOutsideTheCodePage) {
    std::string aac = DistDir() + "\\enc_aac.dll";
    if (!FileExists(aac)) GTEST_SKIP() << aac << " is not built";
    std::wstring plugin = WideFolder() + L"\\プラグイン";
    std::wstring temp = WideFolder() + L"\\山田";
    ASSERT_FALSE(InCodePage(plugin));
    ASSERT_FALSE(InCodePage(temp));
    InstallPluginIn(plugin, DistDir(), RealMp4Folder());
    UseTemporaryFolder(temp);
    std::string pcm;  // one second of a 440 Hz tone, 16-bit stereo
    for (int i = 0; i < 44100; ++i) {
        int16_t sample = int16_t(8000 * sin(2 * 3.14159265358979 * 440 * i / 44100));
        for (int channel = 0; channel < 2; ++channel) pcm.append(reinterpret_cast<char*>(&sample), 2);
    }
    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(ModuleFile(L"enc_aac.dll"), plugin + L"\\enc_aac.dll");
    EXPECT_EQ(ListFolderW(temp).size(), 1u) << "the temporary file is there";
    EncodeAndFinish(encoder, pcm, Path("out.m4a"));
    EXPECT_TRUE(ListFolderW(temp).empty());
    NativeResult stream = Native(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,"
        "channels:format=duration -of csv=p=0 " + ShellPath(Path("out.m4a")));
    EXPECT_EQ(stream.exitCode, 0) << stream.err;
    EXPECT_EQ(stream.out.substr(0, stream.out.find('\n')), "aac,44100,2") << stream.out;
}

}  // namespace
}  // namespace m4atest
