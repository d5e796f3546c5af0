// A plug-in folder made per test (the plug-in plus the companions the test picks), the fakes'
// control and log files, and the plug-in's message boxes and file reads redirected into the
// test, so nothing blocks and every box is seen.
#pragma once

#include <string>
#include <vector>

#include "tests/support/import_patch.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_log.h"
#include "tests/support/plugin_exports.h"
#include "tests/support/test_support.h"

namespace m4atest {

// Folders of the fake modules, each holding one DLL under its real name.
std::string FakeAacFolder();                // enc_aac.dll
std::string FakeAacNoChannelInfoFolder();   // enc_aac.dll without GetDestChannelInfo
std::string FakeAacNoDelayFolder();         // enc_aac.dll without GetEncoderDelay
std::string FakeMp4Folder();                // libmp4v2.dll
std::string FakeMp4NoExportFolder();        // libmp4v2.dll without getMP4Lib
std::string FakeMp4NoGaplessFolder();       // libmp4v2.dll without setMP4Gapless
std::string RealMp4Folder();                // the shipped libmp4v2.dll

// Wide names, for folders outside the code page or longer than MAX_PATH (through \\?\).
// Wide() of an ASCII name is in tests/support/child_process.h.
bool MakeFoldersW(const std::wstring& path);
bool CopyFileToW(const std::wstring& from, const std::wstring& to);
std::vector<std::wstring> ListFolderW(const std::wstring& folder);  // without . and ..
bool RemoveTreeW(const std::wstring& path);

struct BoxCall {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

class EncoderTest : public TestFolder {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds folder "plugin" with enc_m4a.dll and enc_aac.dll / libmp4v2.dll from the given
    // folders (empty: left out), loads the plug-in like a host and redirects its MessageBoxA.
    void InstallPlugin(const std::string& aacFolder, const std::string& mp4Folder);
    // The same into `folder`, which may be any name and as long as Windows allows.
    void InstallPluginIn(const std::wstring& folder, const std::string& aacFolder,
                         const std::string& mp4Folder);
    void AacControl(const std::string& lines) const;
    void Mp4Control(const std::string& lines) const;

    // Both fakes write to one log, so the order of their events is kept.
    std::vector<LogLine> Log() const { return ReadLog(logPath_); }
    std::vector<LogLine> Events(const std::string& name) const;  // e.g. "mp4 write"
    std::vector<std::string> EventNames() const;

    AudioEncoder* Create(int32_t channels, int32_t rate, int32_t bits = 16,
                         const char* configFile = nullptr);
    // The host's calls: chunks of at most 4096 bytes of `pcm` while there is input, then empty
    // calls until no frame comes; then FinishAudio3 onto `m4a` and the encoder's destroy.
    void EncodeAndFinish(AudioEncoder* encoder, const std::string& pcm, const std::string& m4a);
    // The temporary MP4 file of the most recent set-up, from the fake's create event.
    std::string LastTempPath() const;

    std::vector<std::string> TempFiles() const { return ListFolder(TempFolder()); }

    PluginExports plugin_;
    std::string pluginFolder_;
    static std::vector<BoxCall> boxes_;

private:
    static int WINAPI RecordBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
    std::string logPath_;
};

// A frame of `length` bytes as the fake AAC module fills it on its `call`-th EncodeChunk.
std::string FakeFrame(int32_t call, int32_t length);

}  // namespace m4atest
