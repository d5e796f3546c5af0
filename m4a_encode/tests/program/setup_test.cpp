// Set-up diagnosis: a plug-in or companion that cannot work, folders the plug-in cannot use,
// folders that fill up or go away. The cause is named, never the input's format, and an old
// output stays as it was.
#include <string.h>

#include <algorithm>

#include "m4a_encode/tests/program/program_fixture.h"

namespace m4atest {
namespace {

// A plug-in the program cannot use, or a set-up the plug-in cannot complete: the message names
// the plug-in, the companion or the folder at fault, on one line.
TEST_F(M4aEncodeFaults, SetUpFailuresNameTheirCause) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 4410)));
    std::string aac, mp4, plugin;
    ASSERT_TRUE(ReadWholeFile(real_ + "\\enc_aac.dll", &aac));
    ASSERT_TRUE(ReadWholeFile(real_ + "\\libmp4v2.dll", &mp4));
    ASSERT_TRUE(ReadWholeFile(real_ + "\\enc_m4a.dll", &plugin));
    const std::string noAac = MakeFolderWith("no-aac", DistDir(), {"enc_m4a.dll", "libmp4v2.dll"});
    const std::string noMp4 = MakeFolderWith("no-mp4", DistDir(), {"enc_m4a.dll"});
    ASSERT_TRUE(CopyFileTo(plugin_ + "\\enc_aac.dll", noMp4 + "\\enc_aac.dll"));
    const char* const cannot = "the plug-in cannot encode: ";
    const struct {
        const char* name;
        std::string plugin;  // the plug-in named with --plugin; "" = a copy of real_ with `file`
        const char* file;
        std::string bytes;
        std::string message;  // the start of the one line after "m4a-encode: ", or (prefix
        bool start;           // false) a part of it
    } rows[] = {
        {"no plug-in", Path("nowhere\\enc_m4a.dll"), "", "", "no plug-in at", false},
        {"not a plug-in", plugin_ + "\\libmp4v2.dll", "", "",
         "is not an encoder plug-in (no export GetAudioTypes3)", false},
        {"no AAC module", noAac + "\\enc_m4a.dll", "", "", "enc_aac.dll is missing beside it",
         false},
        {"no MP4 module", noMp4 + "\\enc_m4a.dll", "", "", "libmp4v2.dll is missing beside it",
         false},
        {"truncated AAC module", "", "enc_aac.dll", aac.substr(0, aac.size() / 2),
         std::string(cannot) + "enc_aac.dll cannot be loaded: ", true},
        {"empty AAC module", "", "enc_aac.dll", "",
         std::string(cannot) + "enc_aac.dll cannot be loaded: ", true},
        {"the MP4 module as the AAC module", "", "enc_aac.dll", mp4,
         std::string(cannot) + "enc_aac.dll is not the module the plug-in needs (no export "
                               "CreateAudio3)", true},
        {"the plug-in as the AAC module", "", "enc_aac.dll", plugin,  // CreateAudio3 alone
         std::string(cannot) + "enc_aac.dll is not the module the plug-in needs (no export "
                               "GetDestChannelInfo)", true},
        {"the AAC module as the MP4 module", "", "libmp4v2.dll", aac,
         std::string(cannot) + "libmp4v2.dll is not the module the plug-in needs (no export "
                               "getMP4Lib)", true},
        {"truncated MP4 module", "", "libmp4v2.dll", mp4.substr(0, 3000),
         std::string(cannot) + "libmp4v2.dll cannot be loaded: ", true},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const auto& c = rows[i];
        std::string pluginPath = c.plugin;
        if (pluginPath.empty()) {
            std::string folder = MakeFolderWith("setup" + std::to_string(i), real_,
                                                {"enc_m4a.dll", "libmp4v2.dll", "enc_aac.dll"});
            ASSERT_TRUE(WriteWholeFile(folder + "\\" + c.file, c.bytes));
            pluginPath = folder + "\\enc_m4a.dll";
        }
        const std::string old = "setup" + std::to_string(i) + ".m4a";
        ASSERT_TRUE(WriteWholeFile(Path(old), kOld));
        children.push_back(Start("--plugin \"" + pluginPath + "\" --config cfg.ini in.wav " + old));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        const HostRun& run = runs[i];
        printf("%s: %s", c.name, run.err.c_str());
        EXPECT_FALSE(run.hung) << c.name;
        EXPECT_EQ(run.exitCode, 1) << c.name;
        if (c.start) {
            EXPECT_EQ(run.err.compare(0, 12 + c.message.size(), "m4a-encode: " + c.message), 0)
                << c.name << ": " << run.err;
        } else {
            EXPECT_EQ(run.err.compare(0, 12, "m4a-encode: "), 0) << c.name << ": " << run.err;
            EXPECT_TRUE(Contains(run.err, c.message)) << c.name << ": " << run.err;
        }
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
        EXPECT_FALSE(Contains(run.err, "%1")) << run.err;
        ExpectOldOutputAndNothingOfOurs(c.name, Folder(), TempFolder(),
                                        "setup" + std::to_string(i) + ".m4a");
    }
}

// A temporary folder outside the code page, or long but within the plug-in's limits, works; a
// folder whose path leaves no room for the plug-in's 8-bit names is named.
TEST_F(M4aEncodeFaults, FoldersReachThePluginOrAreNamedWhenTheyCannot) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 4410)));
    NativeCleanUp removeLongFolders{Folder(), "rm -rf t u p q \xE5\xB1\xB1\xE7\x94\xB0 "
                                              "\xE3\x83\x97\xE3\x83\xA9\xE3\x82\xB0\xE3\x82"
                                              "\xA4\xE3\x83\xB3"};
    // A folder whose path has `chars` characters, made of nested parts.
    auto longFolder = [&](const std::string& under, size_t chars) {
        std::string path = under;
        EXPECT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
        while (path.size() < chars) {
            path += "\\" + std::string(std::min<size_t>(60, chars - path.size() - 1), 'd');
            EXPECT_TRUE(CreateDirectoryW(Wide(path).c_str(), nullptr) ||
                        GetLastError() == ERROR_ALREADY_EXISTS) << path;
        }
        return path;
    };
    const std::string fits = longFolder(Path("t"), 200);
    const std::string tooLong = longFolder(Path("u"), 250);
    // The plug-in takes its own path by its wide name into 520 characters.
    const std::string pluginLong = longFolder(Path("p"), 300);
    const std::string pluginTooLong = longFolder(Path("q"), 510);
    // Outside the system code page: the plug-in is given the folder's short name.
    const std::string yamada = Path("\xE5\xB1\xB1\xE7\x94\xB0");  // 山田
    ASSERT_TRUE(CreateDirectoryW(Wide(yamada).c_str(), nullptr));
    // プラグイン
    const std::string pluginWide =
        Path("\xE3\x83\x97\xE3\x83\xA9\xE3\x82\xB0\xE3\x82\xA4\xE3\x83\xB3");
    ASSERT_TRUE(CreateDirectoryW(Wide(pluginWide).c_str(), nullptr));
    for (const std::string* folder : {&pluginLong, &pluginTooLong, &pluginWide})
        for (const char* module : {"enc_m4a.dll", "libmp4v2.dll", "enc_aac.dll"})
            ASSERT_TRUE(CopyFileW(Wide(real_ + "\\" + module).c_str(),
                                  Wide(*folder + "\\" + module).c_str(), FALSE));
    const struct {
        const char* name;
        std::string temp, plugin, message;  // message "" = success
    } rows[] = {
        {"long temporary folder", fits + "\\", real_, ""},
        {"temporary folder outside the code page", yamada + "\\", real_, ""},
        {"temporary folder too long", tooLong + "\\", real_,
         "the temporary folder's path " + tooLong + "\\ is too long for the plug-in (its file "
         "there would be named with "},
        {"long plug-in folder", TempFolder() + "\\", pluginLong, ""},
        {"plug-in folder outside the code page", TempFolder() + "\\", pluginWide, ""},
        {"plug-in folder too long", TempFolder() + "\\", pluginTooLong,
         "the plug-in cannot encode: its path is too long (522 characters; its buffer holds "
         "519)"},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SetEnvironmentVariableW(L"TMP", Wide(rows[i].temp).c_str());
        children.push_back(StartEncode("in.wav out" + std::to_string(i) + ".m4a", rows[i].plugin));
    }
    SetEnvironmentVariableA("TMP", (TempFolder() + "\\").c_str());
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        const HostRun& run = runs[i];
        const std::string output = Path("out" + std::to_string(i) + ".m4a");
        printf("%s: exit %d, %s", c.name, run.exitCode, run.err.c_str());
        if (c.message.empty()) {
            EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
            ExpectWholeOutput(output);
        } else {
            ExpectOneLineFailure(run, c.message, output, c.name);
        }
        WIN32_FIND_DATAW found;
        HANDLE left = FindFirstFileW(Wide(c.temp + "m4a-encode-*").c_str(), &found);
        EXPECT_EQ(left, INVALID_HANDLE_VALUE) << c.name << ": a run folder was left";
        if (left != INVALID_HANDLE_VALUE) FindClose(left);
    }
}

// The plug-in finished its file but the folder it was to go to was removed during the
// encoding: the cause is named, the plug-in's file goes, and a file that vanished with its
// folder gets no second message.
TEST_F(M4aEncodeFaults, AnOutputFolderRemovedMidwayIsNamed) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 10)));
    AacControl(SlowAac(100, 40));
    ASSERT_TRUE(CreateDirectoryA(Path("dest").c_str(), nullptr));
    Child child = StartEncode("in.wav dest\\out.m4a");
    ASSERT_TRUE(WaitForEncodeCalls(3));
    NativeResult removed = Native("rm -rf " + ShellPath(Path("dest")));
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    HostRun run = Wait(child, 30000);
    printf("folder removed: exit %d, %s", run.exitCode, run.err.c_str());
    EXPECT_EQ(run.exitCode, 1);
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "m4a-encode: the plug-in showed a message box: Error: Can't create "
                        "destination file!");
    EXPECT_EQ(lines[1].rfind("m4a-encode: the finished MP4 file (", 0), 0u) << lines[1];
    EXPECT_TRUE(Contains(lines[1], " bytes) could not be put in place of dest\\out.m4a: its "
                                   "folder was removed during the encoding")) << lines[1];
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// Folders that fill up, are read-only or are missing, the temporary folder or the output's:
// each row its own test, skipped where a tmpfs cannot be mounted (it needs root).
enum class Setting {
    RealModules,    // the real plug-in and both real modules
    CannotSay,      // the real plug-in, the fake AAC module and an MP4 module without
                    // getMP4LastError, with 150 KB of frames
    FakePluginCopy  // the fake plug-in, whose copy to the output fails, leaving 1 MB behind
};

struct FullFolder {
    const char* name;
    const char* mount;  // tmpfs options; "" = none (then the folder named by `missing`)
    bool asTemp;        // the folder is the temporary folder, else the output's
    Setting setting;
    double seconds;     // of the input
    std::string message;  // in stderr; for FakePluginCopy its second line's start
    bool missing = false;  // the temporary folder does not exist (no mount)
};

void PrintTo(const FullFolder& row, std::ostream* os) { *os << row.name; }

class FullFolders : public M4aEncodeFaults, public ::testing::WithParamInterface<FullFolder> {};

TEST_P(FullFolders, FailClearlyAndKeepWhatWasThere) {
    const FullFolder& c = GetParam();
    std::string folder = c.missing ? Path("no-such-folder") + "\\" : "";
    if (*c.mount) {
        folder = Mount(c.mount);
        if (folder.empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    std::string temp = TempFolder() + "\\";
    std::string output = Path("old.m4a");
    if (c.asTemp && !folder.empty()) temp = folder;
    if (!c.asTemp && !folder.empty()) output = folder + "old.m4a";
    ASSERT_TRUE(WriteWholeFile(output, kOld));
    const uint32_t frames = uint32_t(44100 * c.seconds);
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), c.setting == Setting::RealModules
                                                   ? ToneWav(2, 44100, 16, false, c.seconds)
                                                   : PcmWav(2, 44100, 16, frames)));
    std::string arguments = WithPlugin("in.wav \"" + output + "\"", real_);
    if (c.setting == Setting::CannotSay) {
        std::string folderOfPlugin = PluginWithMp4Module("cannot-say", FakeMp4NoGaplessDll());
        std::string results = "results=380";
        for (int i = 0; i < 400; ++i) results += ",380";  // 150 KB: more than the folder holds
        AacControl(results + "\n");
        arguments = WithPlugin("in.wav \"" + output + "\"", folderOfPlugin);
    } else if (c.setting == Setting::FakePluginCopy) {
        std::string fake = MakeFolderWith("fake", FakePluginFolder(), {"fake_plugin.dll"});
        ASSERT_TRUE(WriteWholeFile(Path("plugin-control.txt"),
                                   "keep_temp=1000000\nbox=Can't write destination file!\n"));
        SetEnvironmentVariableA("FAKE_PLUGIN_CONTROL", Path("plugin-control.txt").c_str());
        arguments = "--plugin \"" + fake + "\\fake_plugin.dll\" --config cfg.ini in.wav \"" +
                    output + "\"";
    }
    SetEnvironmentVariableA("TMP", temp.c_str());
    HostRun run = Run(arguments);
    SetEnvironmentVariableA("TMP", (TempFolder() + "\\").c_str());
    printf("%s: exit %d, %s", c.name, run.exitCode, run.err.c_str());
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1);
    if (c.setting == Setting::FakePluginCopy) {
        // The plug-in's box, then the cause with the drive's free space where it is full.
        std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], "m4a-encode: the plug-in showed a message box: Error: Can't write "
                            "destination file!");
        const std::string cause = "m4a-encode: the finished MP4 file (1000000 bytes) could not "
                                  "be put in place of " + output;
        if (folder.empty()) {
            EXPECT_EQ(lines[1], cause);
        } else {
            EXPECT_EQ(lines[1].rfind(cause + c.message, 0), 0u) << lines[1];
        }
        EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{}) << "the 1 MB file stayed";
    } else if (c.setting == Setting::CannotSay) {
        EXPECT_EQ(run.err.rfind("m4a-encode: the plug-in showed a message box: Error: Can't "
                                "write temporary file!\nm4a-encode: the temporary folder " +
                                    folder + c.message,
                                0),
                  0u)
            << run.err;
    } else {
        EXPECT_TRUE(Contains(run.err, c.message)) << c.name << ": " << run.err;
    }
    EXPECT_FALSE(Contains(run.err, "error ")) << "no bare error numbers: " << run.err;
    std::string kept;
    EXPECT_TRUE(ReadWholeFile(output, &kept));
    EXPECT_EQ(kept, kOld) << c.name;
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{}) << c.name;
    if (FileExists(temp)) {
        EXPECT_EQ(FilesOfOurs(temp), std::vector<std::string>{}) << c.name;
    }
    if (!folder.empty() && FileExists(folder)) {
        EXPECT_EQ(FilesOfOurs(folder), std::vector<std::string>{}) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FullFolders,
    ::testing::Values(
        FullFolder{"temporary_folder_fills_up", "size=64k", true, Setting::RealModules, 10.0,
                   "the plug-in showed a message box: Error: Can't write temporary file!\n"
                   "m4a-encode: the temporary folder "},
        // The system's own text for ERROR_DISK_FULL (Wine's words differ from Windows').
        FullFolder{"output_drive_fills_up", "size=64k", false, Setting::RealModules, 10.0,
                   "m4a-encode: cannot write "},
        // Frames of a short input all wait in the host's buffer until the end: a drive too
        // small for them still fails with the cause, at that last write.
        FullFolder{"output_drive_full_at_the_last_write", "size=4k", false,
                   Setting::RealModules, 1.0, "m4a-encode: cannot write "},
        FullFolder{"temporary_folder_read_only", "ro,size=64k", true, Setting::RealModules, 10.0,
                   "is not writable"},
        // No inode left, the bytes plenty (the system calls it a full disk): for this run's
        // folder in it, and for the plug-in's file in that folder.
        FullFolder{"temporary_folder_out_of_inodes", "nr_inodes=1,size=16m", true,
                   Setting::RealModules, 1.0,
                   "takes no more files: its file system has no free inodes ("},
        FullFolder{"temporary_folder_out_of_inodes_for_the_plugins_file", "nr_inodes=3,size=16m",
                   true, Setting::RealModules, 1.0,
                   "takes no more files: its file system has no free inodes ("},
        FullFolder{"temporary_folder_missing", "", true, Setting::RealModules, 10.0,
                   "does not exist", true},
        // A module without getMP4LastError: the room left is all there is to go by.
        FullFolder{"temporary_folder_full_and_the_module_cannot_say", "size=64k", true,
                   Setting::CannotSay, 5.0, " is full ("},
        FullFolder{"copy_to_a_full_drive", "size=64k", false, Setting::FakePluginCopy, 1.0,
                   ": its drive is full ("},
        // The same copy failing without a full drive: the cause alone, no free space.
        FullFolder{"copy_fails", "", false, Setting::FakePluginCopy, 1.0, ""}),
    [](const ::testing::TestParamInfo<FullFolder>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace m4atest
