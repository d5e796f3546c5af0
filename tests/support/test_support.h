// Helpers shared by the test programs (Windows executables run under Wine).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/mpeg4_rates.h"

namespace m4atest {

inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Lines (e.g. a checker's complaints) as one text, each ending in a newline.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// "/a/b" -> "Z:\a\b" and back (Wine maps the Linux root to drive Z:).
std::string WindowsPath(const std::string& unixPath);
std::string UnixPath(const std::string& windowsPath);

// Windows paths of the build tree.
std::string SourceDir();
std::string BuildDir();
std::string DistDir();  // the shipped modules

bool ReadWholeFile(const std::string& path, std::string* bytes);
bool WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
bool CopyFileTo(const std::string& from, const std::string& to);
std::vector<std::string> ListFolder(const std::string& folder);  // names, without . and ..

// Result of a Linux command run from the Windows test.
struct NativeResult {
    int exitCode = -1;  // -1: could not be run or timed out
    std::string out;
    std::string err;
};
// Runs `command` with /bin/sh on the Linux side (so native ffmpeg/ffprobe can check our
// files). Wine starts Linux programs but hands back no process handle, so the command reports
// through files in `scratchFolder`, which is polled.
NativeResult RunNative(const std::string& scratchFolder, const std::string& command,
                       int timeoutSeconds = 600);
// Runs the commands side by side with one start of /bin/sh; their results in their order.
std::vector<NativeResult> RunNativeAll(const std::string& scratchFolder,
                                       const std::vector<std::string>& commands,
                                       int timeoutSeconds = 600);
// The same in two halves, for work of the test's own in between.
struct NativeBatch {
    std::string base;  // its files in the scratch folder
    size_t count = 0;
    bool started = false;
};
NativeBatch StartNativeAll(const std::string& scratchFolder,
                           const std::vector<std::string>& commands);
std::vector<NativeResult> FinishNativeAll(const NativeBatch& batch, int timeoutSeconds = 600);
// A Windows path, as a single-quoted Linux path for a shell command.
std::string ShellPath(const std::string& windowsPath);

// `ffprobe -v error` on a file: what it printed, plus "(exit N)" when it did not exit 0; ""
// for a file it accepts.
std::string ProbeComplaints(const std::string& scratchFolder, const std::string& path);
// The same in parts, for a batch of RunNativeAll: the command, and the complaints in its result.
std::string ProbeCommand(const std::string& path);
std::string ProbeComplaintsIn(const NativeResult& r);
// Native ffmpeg's AAC encoder over `input` (its input options, e.g. "-f lavfi -i sine"), with
// `options` (e.g. "-b:a 96k"), written as ADTS to `adtsPath`.
NativeResult FfmpegAdts(const std::string& scratchFolder, const std::string& input,
                        const std::string& adtsPath, const std::string& options = "");

// A tmpfs of its own under /tmp (a real "disk full" or read-only folder), unmounted and
// removed when it goes. Mounting needs root: where it is not allowed, Mounted() is false and
// Error() says why, for the test's skip message.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& scratchFolder, const std::string& options);  // "size=64k"
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool Mounted() const { return !linuxPath_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& LinuxPath() const { return linuxPath_; }
    std::string Path() const { return WindowsPath(linuxPath_); }  // without a separator
    // Unmounts and removes it now; false when even the lazy unmount failed.
    bool Unmount();

private:
    std::string scratch_;
    std::string linuxPath_;
    std::string error_;
};

// Base fixture: every test gets a fresh folder of its own, work/<Suite>.<Test>, with a tmp
// subfolder that TMP and TEMP point at, so no test sees another's files.
class TestFolder : public ::testing::Test {
protected:
    void SetUp() override;
    std::string Path(const std::string& name) const { return folder_ + "\\" + name; }
    const std::string& Folder() const { return folder_; }
    const std::string& TempFolder() const { return temp_; }
    NativeResult Native(const std::string& command, int timeoutSeconds = 600) const {
        return RunNative(folder_, command, timeoutSeconds);
    }
    // Copies the named files from `fromFolder` into a new folder `name`; returns its path.
    std::string MakeFolderWith(const std::string& name, const std::string& fromFolder,
                               const std::vector<std::string>& files) const;

private:
    std::string folder_;
    std::string temp_;
};

}  // namespace m4atest
