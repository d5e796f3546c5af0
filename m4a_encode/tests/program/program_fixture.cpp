#include "m4a_encode/tests/program/program_fixture.h"

#include <algorithm>

#include "tests/support/mp4_box_reader.h"
#include "tests/support/plugin_exports.h"

namespace m4atest {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string FakeAacDll() { return WindowsPath(FAKE_ENC_AAC_DLL); }
std::string FakeMp4Dll() { return WindowsPath(FAKE_LIBMP4V2_DLL); }
std::string FakeMp4NoGaplessDll() { return WindowsPath(FAKE_LIBMP4V2_NO_GAPLESS_DLL); }
std::string FakePluginFolder() { return WindowsPath(FAKE_PLUGIN_FOLDER); }

std::vector<std::string> FilesOfOurs(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(folder))
        if (name.compare(0, 11, "m4a-encode-") == 0 || name.compare(0, 7, "qz_mp4_") == 0)
            found.push_back(name);
    return found;
}

void ExpectOneLineFailure(const HostRun& run, const std::string& part, const std::string& output,
                          const std::string& name) {
    EXPECT_FALSE(run.hung) << name;
    EXPECT_EQ(run.exitCode, 1) << name;
    EXPECT_EQ(run.err.compare(0, 12, "m4a-encode: "), 0) << name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << name << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, part)) << name << ": " << run.err;
    EXPECT_FALSE(FileExists(output)) << name << ": output left behind";
}

void ExpectPartsInOrder(const std::string& text, const std::vector<std::string>& parts,
                        const std::string& name) {
    size_t at = 0;
    for (const std::string& part : parts) {
        size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << name << ": \"" << part << "\" in\n" << text;
        if (found != std::string::npos) at = found + part.size();
    }
}

Output ReadOutput(const std::string& path) {
    Output output;
    const Mp4FileInfo info = ReadMp4File(path);
    output.problems = Joined(info.readable ? Check(info) : info.problems);
    if (info.readable && output.problems.empty() && info.sampleCount == 0 &&
        info.chunkOffsetBox.empty())
        output.problems = "no sample table\n";
    output.samples = info.sampleCount;
    return output;
}

void ExpectWholeOutput(const std::string& path, int64_t samples) {
    const Output output = ReadOutput(path);
    EXPECT_EQ(output.problems, "") << path;
    if (samples >= 0) {
        EXPECT_EQ(output.samples, uint64_t(samples)) << path;
    }
}

bool WriteWide(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    CloseHandle(file);
    return ok;
}

bool ReadWide(const std::string& path, std::string* bytes) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes->clear();
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes->append(buffer, got);
    CloseHandle(file);
    return true;
}

NativeResult ProbeLengths(const std::string& scratch, const std::vector<std::string>& files) {
    std::string command;
    for (const std::string& file : files)
        command += "ffprobe -v error -select_streams a -show_entries stream=duration_ts -of "
                   "csv=p=0 " + ShellPath(file) + " || echo failed; ";
    return RunNative(scratch, command);
}

std::map<std::string, std::string> AacStreams(const std::string& scratch,
                                              const std::vector<std::string>& files) {
    std::vector<std::string> copies;
    for (const std::string& m4a : files)
        copies.push_back("ffmpeg -v error -i " + ShellPath(m4a) + " -c:a copy -f adts -");
    const std::vector<NativeResult> copied = RunNativeAll(scratch, copies);
    std::map<std::string, std::string> streams;
    for (size_t i = 0; i < files.size() && i < copied.size(); ++i) {
        EXPECT_EQ(copied[i].exitCode, 0) << files[i] << ": " << copied[i].err;
        EXPECT_GT(copied[i].out.size(), 1000u) << files[i];
        streams[files[i]] = copied[i].out;
    }
    return streams;
}

std::vector<std::map<std::string, std::string>> MutagenItems(
    const std::string& scratch, const std::vector<std::string>& files) {
    std::string command =
        "/usr/bin/python3 -c \"import sys, mutagen.mp4\n"
        "for i, path in enumerate(sys.argv[1:]):\n"
        "  for key, values in mutagen.mp4.MP4(path).tags.items():\n"
        "    for v in (values if isinstance(values, list) else [values]):\n"
        "      if key == 'covr': v = '%d:%d' % (v.imageformat, len(v))\n"
        "      elif key in ('trkn', 'disk'): v = '%d/%d' % v\n"
        "      elif key.startswith('----'): v = bytes(v).decode('utf-8')\n"
        "      print(str(i) + '|' + key + '=' + str(v))\n\"";
    for (const std::string& file : files) command += " " + ShellPath(file);
    NativeResult result = RunNative(scratch, command);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::map<std::string, std::string>> items(files.size());
    for (const std::string& line : Lines(result.out)) {
        size_t bar = line.find('|'), equals = line.find('=', bar);
        if (bar == std::string::npos || equals == std::string::npos) continue;
        size_t index = size_t(atoi(line.substr(0, bar).c_str()));
        if (index >= items.size()) continue;
        std::string& value = items[index][line.substr(bar + 1, equals - bar - 1)];
        value += (value.empty() ? "" : ";") + line.substr(equals + 1);
    }
    return items;
}

std::string SlowAac(int sleepMs, int calls) {
    std::string control = "sleep_ms=" + std::to_string(sleepMs) + "\nresults=";
    for (int i = 0; i < calls; ++i) control += "380,";
    return control + "\n";
}

LPTHREAD_START_ROUTINE CtrlRoutine() {
    return Export<LPTHREAD_START_ROUTINE>(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine");
}

void SendCtrlBreak(const Child& child) {
    HANDLE thread = CreateRemoteThread(child.process.hProcess, nullptr, 0, CtrlRoutine(),
                                       reinterpret_cast<void*>(uintptr_t(CTRL_BREAK_EVENT)), 0,
                                       nullptr);
    EXPECT_NE(thread, nullptr) << "CreateRemoteThread: error " << GetLastError();
    if (thread) CloseHandle(thread);
}

// ---- M4aEncode -------------------------------------------------------------------------

void M4aEncode::SetUp() {
    TestFolder::SetUp();
    plugin_ = MakeFolderWith("plugin", DistDir(), {"enc_m4a.dll", "libmp4v2.dll"});
    ASSERT_TRUE(CopyFileTo(FakeAacDll(), plugin_ + "\\enc_aac.dll"));
    AacControl("");
    // The configuration file the runs name: empty, so the default bitrate applies.
    ASSERT_TRUE(WriteWholeFile(Path("cfg.ini"), ""));
}

void M4aEncode::AacControl(const std::string& lines, const std::string& run) {
    const std::string base = run.empty() ? "aac" : run + ".aac";
    ASSERT_TRUE(WriteWholeFile(Path(base + "-control.txt"), lines));
    SetEnvironmentVariableA("FAKE_ENC_AAC_CONTROL", Path(base + "-control.txt").c_str());
    SetEnvironmentVariableA("FAKE_ENC_AAC_LOG", Path(base + ".log").c_str());
}

std::vector<LogLine> M4aEncode::AacLog(const std::string& event, const std::string& run) const {
    std::vector<LogLine> lines;
    for (const LogLine& line : ReadLog(Path((run.empty() ? "aac" : run + ".aac") + ".log")))
        if (line.Name() == "aac " + event) lines.push_back(line);
    return lines;
}

uint64_t M4aEncode::AacFed(const std::string& run) const {
    uint64_t fed = 0;
    for (const LogLine& line : AacLog("encode", run)) fed += line.Number("inputBytes");
    return fed;
}

Child M4aEncode::Start(const std::string& arguments, const std::string& program,
                       const ChildStdin& in) {
    ++runs_;
    std::string exe = program.empty() ? DistDir() + "\\m4a-encode.exe" : program;
    Child child = StartChild("\"" + exe + "\" " + arguments, Folder(),
                             Path("run" + std::to_string(runs_) + ".out"),
                             Path("run" + std::to_string(runs_) + ".err"), in);
    EXPECT_TRUE(child.started) << arguments;
    return child;
}

std::vector<HostRun> M4aEncode::WaitAll(std::vector<Child>& children, DWORD timeoutMs) {
    std::vector<HostRun> runs;
    for (Child& child : children) runs.push_back(Wait(child, timeoutMs));
    return runs;
}

HostRun M4aEncode::Run(const std::string& arguments, const std::string& program,
                       DWORD timeoutMs) {
    Child child = Start(arguments, program);
    return Wait(child, timeoutMs);
}

std::string M4aEncode::WithPlugin(const std::string& arguments, const std::string& folder) const {
    return "--plugin \"" + (folder.empty() ? plugin_ : folder) + "\\enc_m4a.dll\" --config \"" +
           Path("cfg.ini") + "\" " + arguments;
}

std::string M4aEncode::Decode(const std::string& file) {
    NativeResult decoded = Native("ffmpeg -v error -xerror -i " + ShellPath(file) + " -f s16le -");
    EXPECT_EQ(decoded.exitCode, 0) << file << ": " << decoded.err;
    return decoded.out;
}

void M4aEncode::ExpectValidMp4(const std::string& file) {
    EXPECT_EQ(ProbeComplaints(Folder(), file), "") << file;
}

std::string M4aEncode::PluginWithMp4Module(const std::string& name, const std::string& mp4Module) {
    std::string folder = MakeFolderWith(name, plugin_, {"enc_m4a.dll", "enc_aac.dll"});
    EXPECT_TRUE(CopyFileTo(mp4Module, folder + "\\libmp4v2.dll")) << mp4Module;
    return folder;
}

// ---- M4aEncodeFaults -------------------------------------------------------------------

void M4aEncodeFaults::SetUp() {
    M4aEncode::SetUp();
    if (HasFatalFailure()) return;
    real_ = MakeFolderWith("real", DistDir(), {"enc_m4a.dll", "libmp4v2.dll", "enc_aac.dll"});
    ASSERT_TRUE(WriteWholeFile(Path("old.m4a"), kOld));
}

void M4aEncodeFaults::TearDown() {
    while (!mounts_.empty()) mounts_.pop_back();  // unmounted newest first
    M4aEncode::TearDown();
}

std::string M4aEncodeFaults::Mount(const std::string& options) {
    auto tmpfs = std::make_unique<ScopedTmpfs>(Folder(), options);
    if (!tmpfs->Mounted()) return "";
    mounts_.push_back(std::move(tmpfs));
    return mounts_.back()->Path() + "\\";
}

bool M4aEncodeFaults::WaitForEncodeCalls(size_t calls, const std::string& run) {
    for (int i = 0; i < 400; ++i) {
        if (AacLog("encode", run).size() >= calls) return true;
        Sleep(25);
    }
    return false;
}

void M4aEncodeFaults::Signal(const std::string& token, const std::string& signal) {
    Signals({{token, signal}});
}

void M4aEncodeFaults::Signals(const std::vector<std::pair<std::string, std::string>>& sends) {
    // One native command for all of them: each start of one costs more than a run may wait.
    std::vector<std::string> commands;
    for (const auto& send : sends)
        commands.push_back("found=; for p in /proc/[0-9]*; do c=$(tr '\\0' ' ' < $p/cmdline "
                           "2>/dev/null) || continue; case \"$c\" in *m4a-encode*" +
                           send.first + "*) kill -" + send.second +
                           " ${p#/proc/} && found=1;; esac; done; test -n \"$found\"");
    const std::vector<NativeResult> sent = RunNativeAll(Folder(), commands);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].exitCode, 0) << "no process to send SIG" << sends[i].second << " ("
                                       << sends[i].first << "): " << sent[i].err;
}

void M4aEncodeFaults::ExpectOldOutputAndNothingOfOurs(const std::string& name,
                                                      const std::string& outputFolder,
                                                      const std::string& tempFolder,
                                                      const std::string& old) {
    std::string kept;
    EXPECT_TRUE(ReadWholeFile(Path(old), &kept)) << name;
    EXPECT_EQ(kept, kOld) << name << ": the old output changed";
    EXPECT_EQ(FilesOfOurs(outputFolder), std::vector<std::string>{}) << name;
    EXPECT_EQ(FilesOfOurs(tempFolder), std::vector<std::string>{}) << name;
}

// ---- M4aEncodeFakePlugin ---------------------------------------------------------------

void M4aEncodeFakePlugin::SetUp() {
    M4aEncode::SetUp();
    if (HasFatalFailure()) return;
    fake_ = MakeFolderWith("fake", FakePluginFolder(), {"fake_plugin.dll"});
    PluginControl("");
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
}

void M4aEncodeFakePlugin::PluginControl(const std::string& control, const std::string& run) {
    const std::string base = run.empty() ? "plugin" : run + ".plugin";
    EXPECT_TRUE(WriteWholeFile(Path(base + "-control.txt"), control));
    SetEnvironmentVariableA("FAKE_PLUGIN_CONTROL", Path(base + "-control.txt").c_str());
    SetEnvironmentVariableA("FAKE_PLUGIN_LOG", Path(base + ".log").c_str());
}

std::vector<std::string> M4aEncodeFakePlugin::PluginLog(const std::string& run) const {
    std::string text;
    ReadWholeFile(Path((run.empty() ? "plugin" : run + ".plugin") + ".log"), &text);
    return Lines(text);
}

std::string M4aEncodeFakePlugin::WithFake(const std::string& arguments) const {
    return "--plugin \"" + fake_ + "\\fake_plugin.dll\" --config cfg.ini " + arguments;
}

HostRun M4aEncodeFakePlugin::EncodeWithFake(const std::string& control,
                                            const std::string& arguments, DWORD timeoutMs) {
    PluginControl(control);
    return Run(WithFake(arguments), "", timeoutMs);
}

}  // namespace m4atest
