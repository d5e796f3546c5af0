/*
 * Sets up encoder tests: it puts the plug-in and chosen companion modules into a folder, loads it,
 * and diverts its message boxes into a list. SetUp points the fakes at a log and control files in
 * the test's folder, so it has to run before a module is loaded. A test then steers the fakes
 * through the control files, drives an encoder with Create and EncodeAndFinish, and reads back
 * what happened with Events. The wide-path helpers serve folders whose names are too long or
 * unusual for the narrow functions.
 */
#include "tests/support/encoder_fixture.h"

#include <stdlib.h>
#include <string.h>

#include "tests/fakes/fake_contract.h"

namespace m4atest {

// Static because RecordBox is a plain callback without a fixture object. It outlives each test, so
// SetUp has to clear it.
std::vector<BoxCall> EncoderTest::boxes_;

std::string FakeAacFolder() { return WindowsPath(M4A_FAKES_DIR) + "\\enc_aac"; }
std::string FakeAacNoChannelInfoFolder() {
    return WindowsPath(M4A_FAKES_DIR) + "\\enc_aac_no_channel_info";
}
std::string FakeAacNoDelayFolder() { return WindowsPath(M4A_FAKES_DIR) + "\\enc_aac_no_delay"; }
std::string FakeMp4Folder() { return WindowsPath(M4A_FAKES_DIR) + "\\libmp4v2"; }
std::string FakeMp4NoExportFolder() { return WindowsPath(M4A_FAKES_DIR) + "\\libmp4v2_no_export"; }
std::string FakeMp4NoGaplessFolder() {
    return WindowsPath(M4A_FAKES_DIR) + "\\libmp4v2_no_gapless";
}
std::string RealMp4Folder() { return DistDir(); }

namespace {
// The prefix lifts the MAX_PATH limit but also turns off path normalisation, so callers must pass
// absolute paths with backslashes and no "." or ".." parts.
std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }
}  // namespace

bool MakeFoldersW(const std::wstring& path) {
    std::wstring longPath = Long(path);
    // Index 7 is just past the drive root: in \\?\C:\a\b the root's backslash is at 6, so the
    // first match is at 8 and creates \\?\C:\a. This counts on a drive-letter path.
    for (size_t at = longPath.find(L'\\', 7); at != std::wstring::npos;
         at = longPath.find(L'\\', at + 1))
        CreateDirectoryW(longPath.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(longPath.c_str(), nullptr);
    // Creating a folder that already exists fails, so the results above are ignored and only the
    // final state decides.
    DWORD attributes = GetFileAttributesW(longPath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CopyFileToW(const std::wstring& from, const std::wstring& to) {
    // FALSE lets the copy replace an existing file.
    return CopyFileW(Long(from).c_str(), Long(to).c_str(), FALSE);
}

std::vector<std::wstring> ListFolderW(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(Long(folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        // RemoveTreeW recurses into every name returned here; "." would lead it back into the same
        // folder and ".." out of it.
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

bool RemoveTreeW(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(Long(path).c_str());
    // A path that is already absent counts as removed.
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Failures inside need no check of their own: whatever is left makes RemoveDirectoryW
        // fail, and that result reaches the caller.
        for (const std::wstring& name : ListFolderW(path)) RemoveTreeW(path + L"\\" + name);
        return RemoveDirectoryW(Long(path).c_str()) != 0;
    }
    // DeleteFileW refuses read-only files, so the attribute is cleared first.
    SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(Long(path).c_str()) != 0;
}

int WINAPI EncoderTest::RecordBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    // A std::string cannot be built from a null pointer, hence the substitute text. Returning at
    // once as if OK was pressed keeps a test from waiting on a dialog.
    boxes_.push_back({owner, text ? text : "(null)", caption ? caption : "(null)", type});
    return IDOK;
}

void EncoderTest::SetUp() {
    TestFolder::SetUp();
    // A crash ends the test process at once instead of waiting for a debugger.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    boxes_.clear();
    logPath_ = Path("events.log");
    // Both fakes share one log, so calls to either module appear in a single sequence.
    SetEnvironmentVariableA(FAKE_ENC_AAC_LOG_ENV, logPath_.c_str());
    SetEnvironmentVariableA(FAKE_MP4_LOG_ENV, logPath_.c_str());
    // The control files need not exist: without one, ControlValue finds no key and the fake MP4
    // module keeps its default behaviour.
    SetEnvironmentVariableA(FAKE_ENC_AAC_CONTROL_ENV, Path("aac-control.txt").c_str());
    SetEnvironmentVariableA(FAKE_MP4_CONTROL_ENV, Path("mp4-control.txt").c_str());
}

void EncoderTest::TearDown() {
    // Nothing the plug-in showed may go unnoticed: a test that expects a box clears it.
    for (const BoxCall& box : boxes_)
        ADD_FAILURE() << "unexpected message box: " << box.caption << ": " << box.text;
}

void EncoderTest::InstallPlugin(const std::string& aacFolder, const std::string& mp4Folder) {
    pluginFolder_ = MakeFolderWith("plugin", DistDir(), {"enc_m4a.dll"});
    // An empty folder name leaves that module out, which lets a test run the plug-in without it.
    if (!aacFolder.empty()) MakeFolderWith("plugin", aacFolder, {"enc_aac.dll"});
    if (!mp4Folder.empty()) MakeFolderWith("plugin", mp4Folder, {"libmp4v2.dll"});
    plugin_ = LoadPlugin(pluginFolder_ + "\\enc_m4a.dll");
    ASSERT_TRUE(plugin_.Complete());
    // The import can only be patched once the module is loaded, and boxes shown before this point
    // are not recorded.
    ASSERT_TRUE(PatchImport(plugin_.module, "user32.dll", "MessageBoxA",
                            reinterpret_cast<void*>(&RecordBox)))
        << "the plug-in must import MessageBoxA for its boxes to be seen";
}

void EncoderTest::InstallPluginIn(const std::wstring& folder, const std::string& aacFolder,
                                  const std::string& mp4Folder) {
    ASSERT_TRUE(MakeFoldersW(folder));
    ASSERT_TRUE(CopyFileToW(Wide(DistDir() + "\\enc_m4a.dll"), folder + L"\\enc_m4a.dll"));
    if (!aacFolder.empty()) {
        ASSERT_TRUE(CopyFileToW(Wide(aacFolder + "\\enc_aac.dll"), folder + L"\\enc_aac.dll"));
    }
    if (!mp4Folder.empty()) {
        ASSERT_TRUE(
            CopyFileToW(Wide(mp4Folder + "\\libmp4v2.dll"), folder + L"\\libmp4v2.dll"));
    }
    // As a host loads it: the plain wide name (LoadLibrary takes no \\?\ name).
    plugin_.module = LoadLibraryW((folder + L"\\enc_m4a.dll").c_str());
    ASSERT_NE(plugin_.module, nullptr) << GetLastError();
    // This path loads the module itself instead of through LoadPlugin, so each export has to be
    // looked up here before Complete can pass.
    plugin_.getAudioTypes3 = Export<GetAudioTypes3Fn>(plugin_.module, "GetAudioTypes3");
    plugin_.createAudio3 = Export<CreateAudio3Fn>(plugin_.module, "CreateAudio3");
    plugin_.finishAudio3 = Export<FinishAudio3Fn>(plugin_.module, "FinishAudio3");
    plugin_.configAudio3 = Export<ConfigAudio3Fn>(plugin_.module, "ConfigAudio3");
    plugin_.setConfigItem = Export<SetConfigItemFn>(plugin_.module, "SetConfigItem");
    ASSERT_TRUE(plugin_.Complete());
    ASSERT_TRUE(PatchImport(plugin_.module, "user32.dll", "MessageBoxA",
                            reinterpret_cast<void*>(&RecordBox)));
}

void EncoderTest::AacControl(const std::string& lines) const {
    ASSERT_TRUE(WriteWholeFile(Path("aac-control.txt"), lines));
}

void EncoderTest::Mp4Control(const std::string& lines) const {
    // The fake MP4 module reopens this file for each lookup, so lines written in the middle of a
    // test apply from its next call.
    ASSERT_TRUE(WriteWholeFile(Path("mp4-control.txt"), lines));
}

std::vector<LogLine> EncoderTest::Events(const std::string& name) const {
    std::vector<LogLine> found;
    for (const LogLine& line : Log())
        if (line.Name() == name) found.push_back(line);
    return found;
}

std::vector<std::string> EncoderTest::EventNames() const {
    std::vector<std::string> names;
    for (const LogLine& line : Log()) names.push_back(line.Name());
    return names;
}

AudioEncoder* EncoderTest::Create(int32_t channels, int32_t rate, int32_t bits,
                                  const char* configFile) {
    uint32_t format = kFormatM4a;
    return plugin_.createAudio3(channels, rate, bits, kFormatPcm, &format, configFile);
}

void EncoderTest::EncodeAndFinish(AudioEncoder* encoder, const std::string& pcm,
                                  const std::string& m4a) {
    // Static keeps 64 KB off the stack. The encoded bytes are overwritten by each call and not
    // examined; tests look at the file or the log instead.
    static char output[65536];
    std::string chunk;
    for (size_t at = 0; at < pcm.size();) {
        chunk = pcm.substr(at, 4096);
        int32_t used = 0;
        int32_t n = encoder->EncodeChunk(0, &chunk[0], int32_t(chunk.size()), &used, output,
                                         sizeof output);
        ASSERT_GE(n, 0);
        ASSERT_GE(used, 0);
        // Advances by what the encoder consumed, not by what was offered, so an unused tail is
        // offered again. With 10000 bytes fully consumed each time, the chunks are 4096, 4096 and
        // 1808.
        at += size_t(used);
    }
    // Calls with no input drain what the encoder still holds until it returns zero or less. The
    // bound stops a test from looping forever on an encoder that keeps returning data.
    for (int i = 0; i < 100000; ++i) {
        int32_t used = 0;
        if (encoder->EncodeChunk(0, output, 0, &used, output, sizeof output) <= 0) break;
    }
    // Finishing takes the encoder pointer, so it must come before Destroy. Callers must not use
    // the encoder after this function.
    plugin_.finishAudio3(m4a.c_str(), encoder);
    encoder->Destroy(kDestroyFreeMemory);
}

std::string EncoderTest::LastTempPath() const {
    std::vector<LogLine> creates = Events("mp4 create");
    // The fake logs a create even when it fails, so the path is available then too. With several
    // creates the latest wins.
    return creates.empty() ? std::string() : creates.back().Text("path");
}

// Builds the expected payload from FakeFrameByte for comparison with encoded frames; a length of
// zero or less gives an empty string.
std::string FakeFrame(int32_t call, int32_t length) {
    std::string frame;
    for (int32_t i = 0; i < length; ++i) frame += char(FakeFrameByte(call, i));
    return frame;
}

}  // namespace m4atest
