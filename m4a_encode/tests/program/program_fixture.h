// m4a-encode.exe run as a child process, the way a user runs it: exit status, stderr and the
// files it leaves. The plug-in is the real one in a folder of the test's own, with the real
// libmp4v2.dll and a fake (or the real) enc_aac.dll beside it. What a run made is read with the
// tests' own box reader, never with the program's own check.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fake_log.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {

using HostRun = ChildRun;

bool Contains(const std::string& text, const std::string& part);
std::vector<std::string> Lines(const std::string& text);

// The fakes the runs load (Windows paths).
std::string FakeAacDll();
std::string FakeMp4Dll();
std::string FakeMp4NoGaplessDll();  // without setMP4Gapless and getMP4LastError
std::string FakePluginFolder();     // fake_plugin.dll, which logs the host's calls

// Files a run makes on its way: ours beside the output and in the temporary folder, the
// plug-in's in the temporary folder.
std::vector<std::string> FilesOfOurs(const std::string& folder);

// Failure as a user should see it: status 1, one line on stderr naming the fault, no output.
void ExpectOneLineFailure(const HostRun& run, const std::string& part, const std::string& output,
                          const std::string& name);
// Each of `parts` in `text`, in this order.
void ExpectPartsInOrder(const std::string& text, const std::vector<std::string>& parts,
                        const std::string& name);

// An output as the tests' own box reader sees it: "" for a whole MP4 file (its boxes fit, one
// moov, its tables agree with each other and with mdat), else what is wrong; and the samples
// its table holds. `path` is UTF-8, any name.
struct Output {
    std::string problems;
    uint32_t samples = 0;
};
Output ReadOutput(const std::string& path);
// A whole MP4 file; with `samples` >= 0, holding exactly that many.
void ExpectWholeOutput(const std::string& path, int64_t samples = -1);

// Files by their UTF-8 names through the wide API (names outside the code page).
bool WriteWide(const std::string& path, const std::string& bytes);
bool ReadWide(const std::string& path, std::string* bytes);

// The stated length (ffprobe's duration_ts) of each file, one native call for all of them; a
// file ffprobe complains about shows in `err`.
NativeResult ProbeLengths(const std::string& scratch, const std::vector<std::string>& files);

// The items mutagen reads from each file (by its index in `files`): key -> value, a cover as
// "<format>:<bytes>", track and disc numbers as "N/M", several values joined by ";".
std::vector<std::map<std::string, std::string>> MutagenItems(
    const std::string& scratch, const std::vector<std::string>& files);

// The AAC stream of each file (FFmpeg copying it out as ADTS), one native call for all of them;
// each file must give one of more than 1000 bytes.
std::map<std::string, std::string> AacStreams(const std::string& scratch,
                                              const std::vector<std::string>& files);

class M4aEncode : public TestFolder {
protected:
    void SetUp() override;

    // The fake AAC module's control and log for the runs started from now on: `run` names
    // them ("" for the test's own, aac-control.txt and aac.log). Each run reads its control
    // when the plug-in makes its encoder, so runs started side by side each obey their own.
    void AacControl(const std::string& lines, const std::string& run = "");
    std::vector<LogLine> AacLog(const std::string& event, const std::string& run = "") const;
    // The input bytes the fake AAC module was given, over all its encode calls.
    uint64_t AacFed(const std::string& run = "") const;

    // Starts the program with `arguments` in the test's folder; stdout and stderr go to
    // files, so the program sees no console (no progress line).
    Child Start(const std::string& arguments, const std::string& program = "",
                const ChildStdin& in = ChildStdin());
    HostRun Wait(Child& child, DWORD timeoutMs = 120000) { return WaitForChild(child, timeoutMs); }
    std::vector<HostRun> WaitAll(std::vector<Child>& children, DWORD timeoutMs = 120000);
    HostRun Run(const std::string& arguments, const std::string& program = "",
                DWORD timeoutMs = 120000);

    // With a plug-in folder (default: the test's, with the fake AAC module) and the empty
    // configuration file cfg.ini in the test's folder.
    std::string WithPlugin(const std::string& arguments, const std::string& folder = "") const;
    Child StartEncode(const std::string& arguments, const std::string& folder = "",
                      const ChildStdin& in = ChildStdin()) {
        return Start(WithPlugin(arguments, folder), "", in);
    }
    HostRun Encode(const std::string& arguments, const std::string& folder = "") {
        Child child = StartEncode(arguments, folder);
        return Wait(child);
    }

    // Decodes with the native ffmpeg to interleaved 16-bit samples.
    std::string Decode(const std::string& file);
    // ffprobe finds nothing to complain about.
    void ExpectValidMp4(const std::string& file);

    // A copy of the test's plug-in folder with `mp4Module` as its libmp4v2.dll.
    std::string PluginWithMp4Module(const std::string& name, const std::string& mp4Module);

    std::string plugin_;
    int runs_ = 0;
};

// The faults a user meets: an old output that must survive, the real modules beside the
// plug-in in real_, tmpfs folders that fill up, signals.
class M4aEncodeFaults : public M4aEncode {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new tmpfs (its Windows path, with a separator), or "" where mounting is not allowed.
    std::string Mount(const std::string& options);
    // Waits until the slow fake encoder of `run` has been called `calls` times.
    bool WaitForEncodeCalls(size_t calls, const std::string& run = "");
    // The signal to the child's own process (found by a token in its command line).
    void Signal(const std::string& token, const std::string& signal);
    // Several (token, signal) at once.
    void Signals(const std::vector<std::pair<std::string, std::string>>& sends);
    void ExpectOldOutputAndNothingOfOurs(const std::string& name, const std::string& outputFolder,
                                         const std::string& tempFolder,
                                         const std::string& old = "old.m4a");

    static constexpr const char* kOld = "the old output, which must survive";
    std::string real_;
    std::vector<std::unique_ptr<ScopedTmpfs>> mounts_;
};

// Through the fake plug-in, which logs the host's calls and can misbehave.
class M4aEncodeFakePlugin : public M4aEncode {
protected:
    void SetUp() override;
    // The fake plug-in's control and log for the runs started from now on ("" = the test's).
    void PluginControl(const std::string& control, const std::string& run = "");
    std::vector<std::string> PluginLog(const std::string& run = "") const;
    std::string WithFake(const std::string& arguments) const;
    HostRun EncodeWithFake(const std::string& control, const std::string& arguments,
                           DWORD timeoutMs = 120000);
    std::string fake_;
};

// A slow fake encoder: `sleep_ms` before every call, `calls` results of 380 bytes.
std::string SlowAac(int sleepMs, int calls);

// Ctrl+Break as Windows delivers it: a thread started in the process at kernelbase's
// CtrlRoutine with the event as its argument (GenerateConsoleCtrlEvent fails under Wine, which
// gives the programs no real console). kernelbase lies at the same address in every process.
LPTHREAD_START_ROUTINE CtrlRoutine();
void SendCtrlBreak(const Child& child);

// A native command run in `folder` when the test ends: the next run's clean-up of the test
// folder uses 8-bit names, which the wide and long names some tests make are not.
struct NativeCleanUp {
    std::string folder, command;
    ~NativeCleanUp() { RunNative(folder, "cd " + ShellPath(folder) + " && " + command); }
};

}  // namespace m4atest
