/*
 * Gives the Windows test programs file helpers, path translation, per-test folders and a way to
 * run Linux commands. A command batch is written as one shell script into a scratch folder,
 * started through CreateProcessA, and its output and exit codes are read back from files there.
 * The single-command, ffprobe, ffmpeg and tmpfs helpers go through that same start and finish
 * pair. A batch must be started before it is finished, and its scratch folder must exist by then,
 * since nothing in the batch code creates it.
 */
#include "test_support.h"

#include <stdio.h>

namespace m4atest {
namespace {

bool RemoveTree(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    // A path that is not there counts as removed, so a first run passes.
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Results of the recursive calls are dropped: a leftover entry makes RemoveDirectoryA fail
        // on the non-empty folder, which reports it.
        for (const std::string& name : ListFolder(path)) RemoveTree(path + "\\" + name);
        return RemoveDirectoryA(path.c_str()) != 0;
    }
    // DeleteFileA refuses a read-only file, so the attribute is cleared first.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileA(path.c_str()) != 0;
}

void MakeFolders(const std::string& path) {
    // Starts past the drive root: for "Z:\a\b" it creates "Z:\a" at i = 4 and "Z:\a\b" at i = 6.
    // Failures, including "already exists", are ignored, so a caller that needs the folder has to
    // check for it.
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '\\') CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
}

}  // namespace

std::string WindowsPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string UnixPath(const std::string& windowsPath) {
    char buffer[MAX_PATH];
    // Makes a relative path absolute. When the buffer is too small the return value is the size
    // needed, not a length written, hence the upper bound in the next test; the path is then used
    // as given.
    DWORD n = GetFullPathNameA(windowsPath.c_str(), sizeof buffer, buffer, nullptr);
    std::string full = (n > 0 && n < sizeof buffer) ? std::string(buffer, n) : windowsPath;
    // Only drive Z: maps to the Linux root; another drive letter stays in the result.
    if (full.size() >= 2 && (full[0] == 'Z' || full[0] == 'z') && full[1] == ':') full.erase(0, 2);
    for (char& c : full)
        if (c == '\\') c = '/';
    return full;
}

std::string SourceDir() { return WindowsPath(M4A_SOURCE_DIR); }
std::string BuildDir() { return WindowsPath(M4A_BUILD_DIR); }
std::string DistDir() { return WindowsPath(M4A_DIST_DIR); }

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    // Cleared only once the file is open, so a failed open leaves the caller's string as it was.
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->append(buffer, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write. It also flushes
    // buffered bytes, so a full disk may show only here.
    return fclose(f) == 0 && ok;
}

bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CopyFileTo(const std::string& from, const std::string& to) {
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    // A missing folder gives the same empty list as an empty one.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = data.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return names;
}

ScopedTmpfs::ScopedTmpfs(const std::string& scratchFolder, const std::string& options)
    : scratch_(scratchFolder) {
    // If the mount fails, the new directory is removed and the false makes the whole chain exit
    // non-zero; the path is echoed only after a successful mount.
    NativeResult m = RunNative(scratch_, "d=$(mktemp -d /tmp/m4a-tmpfs.XXXXXX) && { mount -t tmpfs -o " +
                                             options + " tmpfs \"$d\" || { rmdir \"$d\"; false; }; } && "
                                             "echo \"$d\"");
    if (m.exitCode != 0) {
        error_ = m.err.empty() ? "mount failed" : m.err;
        return;
    }
    linuxPath_ = m.out.substr(0, m.out.find('\n'));
}

ScopedTmpfs::~ScopedTmpfs() { Unmount(); }

bool ScopedTmpfs::Unmount() {
    if (!Mounted()) return true;
    const std::string quoted = "'" + linuxPath_ + "'";
    // The lazy unmount is tried only when the plain one fails. After either succeeds, the exit
    // code is that of rmdir.
    NativeResult u = RunNative(scratch_, "if umount " + quoted + " || umount -l " + quoted +
                                             "; then rmdir " + quoted + "; else false; fi");
    // Cleared whatever the outcome, so the destructor does not try a second time.
    linuxPath_.clear();
    return u.exitCode == 0;
}

std::string ShellPath(const std::string& windowsPath) {
    std::string quoted = "'";
    for (char c : UnixPath(windowsPath)) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: a'b becomes 'a'\''b'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string ProbeCommand(const std::string& path) { return "ffprobe -v error " + ShellPath(path); }

std::string ProbeComplaintsIn(const NativeResult& r) {
    std::string complaints = r.out + r.err;
    if (r.exitCode != 0) complaints += "(exit " + std::to_string(r.exitCode) + ")";
    return complaints;
}

std::string ProbeComplaints(const std::string& scratchFolder, const std::string& path) {
    return ProbeComplaintsIn(RunNative(scratchFolder, ProbeCommand(path)));
}

NativeResult FfmpegAdts(const std::string& scratchFolder, const std::string& input,
                        const std::string& adtsPath, const std::string& options) {
    // The input and options go in unquoted because each may hold several shell words; only the
    // output path is quoted.
    return RunNative(scratchFolder, "ffmpeg -nostdin -v error -y " + input + " -c:a aac " +
                                        options + " -f adts " + ShellPath(adtsPath));
}

NativeResult RunNative(const std::string& scratchFolder, const std::string& command,
                       int timeoutSeconds) {
    // Index 0 exists even after a failed start or a timeout, because results are sized by the
    // command count.
    return RunNativeAll(scratchFolder, {command}, timeoutSeconds)[0];
}

std::vector<NativeResult> RunNativeAll(const std::string& scratchFolder,
                                       const std::vector<std::string>& commands,
                                       int timeoutSeconds) {
    return FinishNativeAll(StartNativeAll(scratchFolder, commands), timeoutSeconds);
}

NativeBatch StartNativeAll(const std::string& scratchFolder,
                           const std::vector<std::string>& commands) {
    // Numbers the batches of this process, so several can share a scratch folder without
    // overwriting each other's files.
    static int counter = 0;
    NativeBatch batch;
    batch.base = scratchFolder + "\\native" + std::to_string(++counter);
    batch.count = commands.size();
    const std::string script = batch.base + ".sh", rc = batch.base + ".rc";
    const std::string rcPending = batch.base + ".rc.part";
    // One Linux process start for all of them (each start from Wine costs more than most of
    // the tools take), the commands side by side; the last line is renamed into place once
    // every one has finished, so a half-written result is never read. The last command runs
    // in the shell itself, as a lone command always did (a background one starts with SIGINT
    // and SIGQUIT ignored).
    std::string body;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string at = batch.base + "." + std::to_string(i);
        const bool last = i + 1 == commands.size();
        // The braces make the redirections cover the whole command text, even several lines of it,
        // and the newline before the closing brace ends its last command.
        body += std::string(last ? "" : "( ") + "{\n" + commands[i] + "\n} >" +
                ShellPath(at + ".out") + " 2>" + ShellPath(at + ".err") + " </dev/null; echo $? >" +
                ShellPath(at + ".rc") + (last ? "\n" : " ) &\n");
    }
    body += "wait\necho done >" + ShellPath(rcPending) + "\nmv " + ShellPath(rcPending) + " " +
            ShellPath(rc) + "\n";
    if (!WriteWholeFile(script, body)) return batch;

    std::string commandLine = "/bin/sh " + UnixPath(script);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return batch;
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    batch.started = true;
    return batch;
}

std::vector<NativeResult> FinishNativeAll(const NativeBatch& batch, int timeoutSeconds) {
    // Each result starts with exit code -1, which is what the early returns below hand back.
    std::vector<NativeResult> results(batch.count);
    if (!batch.started) return results;
    std::string done;
    // The timeout covers the batch as a whole: if one command overruns, the finished ones are
    // reported as -1 too. Only the sleeps are counted, 10 ms a round, so 600 seconds means 60000
    // rounds.
    for (DWORD waited = 0; !ReadWholeFile(batch.base + ".rc", &done) || done.empty();
         waited += 10) {
        if (waited >= DWORD(timeoutSeconds) * 1000) return results;
        Sleep(10);
    }
    for (size_t i = 0; i < batch.count; ++i) {
        const std::string at = batch.base + "." + std::to_string(i);
        std::string code;
        if (!ReadWholeFile(at + ".rc", &code) || code.empty()) continue;
        results[i].exitCode = atoi(code.c_str());
        ReadWholeFile(at + ".out", &results[i].out);
        ReadWholeFile(at + ".err", &results[i].err);
    }
    return results;
}

void TestFolder::SetUp() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized test names contain slashes, which would otherwise split the name into nested
    // folders.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' ||
            c == '|' || c == '"')
            c = '_';
    folder_ = WindowsPath(M4A_TEST_WORK_DIR) + "\\" + name;
    // Clearing happens before a test rather than after it, so its files stay on disk until the
    // next run.
    ASSERT_TRUE(RemoveTree(folder_)) << "cannot clear " << folder_;
    temp_ = folder_ + "\\tmp";
    MakeFolders(temp_);
    ASSERT_TRUE(FileExists(temp_)) << temp_;
    // Changes the environment of this process, which children started without an environment block
    // of their own inherit.
    SetEnvironmentVariableA("TMP", (temp_ + "\\").c_str());
    SetEnvironmentVariableA("TEMP", (temp_ + "\\").c_str());
}

std::string TestFolder::MakeFolderWith(const std::string& name, const std::string& fromFolder,
                                       const std::vector<std::string>& files) const {
    std::string target = Path(name);
    MakeFolders(target);
    // A failed copy is recorded as a non-fatal failure, and the remaining files are still copied.
    for (const std::string& file : files)
        EXPECT_TRUE(CopyFileTo(fromFolder + "\\" + file, target + "\\" + file))
            << "copy " << fromFolder << "\\" << file;
    return target;
}

}  // namespace m4atest
