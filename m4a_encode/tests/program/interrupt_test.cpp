// Runs stopped from outside (Ctrl+C, Ctrl+Break, SIGTERM, SIGKILL), a plug-in that crashes,
// files changed behind the program's back, and runs that meet each other: an old output is
// never touched by a run that does not finish, and no run takes another's files.
#include <string.h>

#include <algorithm>

#include "m4a_encode/tests/program/program_fixture.h"
#include "tests/support/mp4_box_reader.h"

namespace m4atest {
namespace {

// Caught midway through a slow encoder, lone runs and a batch side by side: Ctrl+C and
// Ctrl+Break are seen and cleaned up at once; SIGTERM and SIGKILL end a Wine process outright,
// so what that run left is removed by the next run. A batch's interrupt stops every job: the
// outputs finished before it stay (they are whole), every other destination keeps what it
// held, and nothing of the run is left (Ctrl+Break: the child's group ignores Ctrl+C, and both
// take the same way).
TEST_F(M4aEncodeFaults, InterruptedOrKilledRunsNeverTouchTheOldOutput) {
    ASSERT_NE(CtrlRoutine(), nullptr) << "kernelbase exports no CtrlRoutine";
    // Half a minute: 81 slow calls (8 s) where a run is stopped after three.
    const uint32_t frames = 44100 * 30;
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, frames)));
    ASSERT_TRUE(CreateDirectoryA(Path("batch").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("batch\\a-short.wav"), PcmWav(2, 44100, 16, 100)));
    // A minute each: 162 slow calls (16 s), where the short file takes three.
    const std::string minute = PcmWav(2, 44100, 16, 44100 * 60);
    for (const char* name : {"batch\\b.wav", "batch\\c.wav", "batch\\d.wav"})
        ASSERT_TRUE(WriteWholeFile(Path(name), minute));
    ASSERT_TRUE(WriteWholeFile(Path("batch\\b.m4a"), kOld));
    ASSERT_TRUE(WriteWholeFile(Path("batch\\d.m4a"), kOld));
    enum How { kSignal, kCtrlBreak };
    const struct {
        const char* name;  // also the token that finds the child's process
        How how;
        const char* signal;
        bool batch;
        int exitCode;  // -1: any but 0
        const char* message;
    } rows[] = {
        {"sigint", kSignal, "INT", false, 130,
         "m4a-encode: interrupted (Ctrl+C); the output was not changed\n"},
        {"sigterm", kSignal, "TERM", false, -1, nullptr},
        {"sigkill", kSignal, "KILL", false, -1, nullptr},
        {"ctrlbreak", kCtrlBreak, "", false, 130,
         "m4a-encode: interrupted (Ctrl+Break); the output was not changed\n"},
        {"batchbreak", kCtrlBreak, "", true, 130,
         "m4a-encode: interrupted (Ctrl+Break); 1 of 4 files were finished before it and kept, "
         "no other output was changed\n"},
    };
    std::vector<Child> children;
    for (const auto& c : rows) {
        const std::string name = c.name;
        ASSERT_TRUE(WriteWholeFile(Path(name + ".ini"), ""));
        ASSERT_TRUE(WriteWholeFile(Path(name + ".m4a"), kOld));
        AacControl(c.batch ? "sleep_ms=100\nresults=380,380\n" : SlowAac(100, 400), name);
        const std::string what = c.batch ? "-j 2 batch\\a-short.wav batch\\b.wav batch\\c.wav "
                                           "batch\\d.wav"
                                         : "in.wav " + name + ".m4a";
        children.push_back(Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                                 Path(name + ".ini") + "\" " + what));
    }
    // Each run is stopped as soon as it is under way (the batch once its short file is done),
    // the signals of those ready at once in one native call.
    std::vector<bool> sent(children.size(), false);
    for (int poll = 0; poll < 800 && std::count(sent.begin(), sent.end(), false); ++poll) {
        std::vector<std::pair<std::string, std::string>> signals;
        for (size_t i = 0; i < children.size(); ++i) {
            const auto& c = rows[i];
            if (sent[i] || AacLog("encode", c.name).size() < (c.batch ? 8u : 3u)) continue;
            if (c.batch && !FileExists(Path("batch\\a-short.m4a"))) continue;
            sent[i] = true;
            if (c.how == kSignal) signals.emplace_back(c.name, c.signal);
            else SendCtrlBreak(children[i]);
        }
        if (!signals.empty()) Signals(signals);
        Sleep(20);
    }
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_TRUE(sent[i]) << rows[i].name << ": the run did not get under way";
    const std::vector<HostRun> runs = WaitAll(children, 30000);
    std::vector<Child> next;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        const HostRun& run = runs[i];
        printf("%s: exit %d, stderr: %s\n", c.name, run.exitCode, run.err.c_str());
        EXPECT_FALSE(run.hung) << c.name;
        // Wine hands a Windows parent 0 for a process killed by a signal (a Linux shell sees
        // 143 or 137); what counts is that the old output is never replaced.
        if (c.exitCode >= 0) {
            EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        }
        if (c.message) {
            EXPECT_EQ(run.err, c.message) << c.name;
        }
        // Stopped midway: not all of the input reached the encoder.
        EXPECT_LT(AacFed(c.name), c.batch ? uint64_t(3) * minute.size() : uint64_t(frames) * 4)
            << c.name << ": not stopped midway";
        if (!c.message) {
            // The next run clears what the killed one could not.
            AacControl("results=380,380\n", std::string(c.name) + "-next");
            next.push_back(StartEncode("in.wav " + std::string(c.name) + "-next.m4a"));
        }
    }
    for (const HostRun& run : WaitAll(next)) EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(AacLog("create", "batchbreak").size(), AacLog("destroy", "batchbreak").size());
    ExpectWholeOutput(Path("batch\\a-short.m4a"));
    for (const char* kept : {"batch\\b.m4a", "batch\\d.m4a"}) {
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(Path(kept), &bytes)) << kept;
        EXPECT_TRUE(bytes == kOld) << kept << ": the old output changed";
    }
    EXPECT_FALSE(FileExists(Path("batch\\c.m4a")));
    EXPECT_EQ(FilesOfOurs(Path("batch")), std::vector<std::string>{});
    for (const auto& c : rows)
        if (!c.batch) ExpectOldOutputAndNothingOfOurs(c.name, Folder(), TempFolder(),
                                                      std::string(c.name) + ".m4a");
}

TEST_F(M4aEncodeFakePlugin, ACrashInThePluginFailsTheRunWithoutADebugger) {
    HostRun run = EncodeWithFake("crash=1\n", "in.wav out.m4a");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "m4a-encode: crashed (exception 0xC0000005")) << run.err;
    EXPECT_FALSE(FileExists(Path("out.m4a")));
}

// Changes behind the program's back while it encodes: the input cut short, the plug-in's
// temporary file removed (a cleaner). Both fail the run with a clear message.
TEST_F(M4aEncodeFaults, FilesChangedMidwayFailTheRunAndKeepTheOldOutput) {
    // The cleaner's run has a temporary folder of its own, so it removes that run's file only.
    ASSERT_TRUE(CreateDirectoryA(Path("cleaned-tmp").c_str(), nullptr));
    const struct {
        const char* name;
        std::string command;  // run natively once the encoding is under way
        const char* message;
        std::string temp;  // the run's temporary folder; "" the test's
    } rows[] = {
        {"shrinks", "truncate -s 300000 " + ShellPath(Path("shrinks.wav")),
         "m4a-encode: the input ended early", ""},
        {"cleaned", "rm -f " + ShellPath(Path("cleaned-tmp")) + "/m4a-encode-*/qz_mp4_*.tmp",
         "m4a-encode: the plug-in showed a message box: Error: Can't write temporary file!\n",
         Path("cleaned-tmp") + "\\"},
    };
    std::vector<Child> children;
    for (const auto& c : rows) {
        const std::string name = c.name;
        ASSERT_TRUE(WriteWholeFile(Path(name + ".wav"), PcmWav(2, 44100, 16, 44100 * 8)));
        ASSERT_TRUE(WriteWholeFile(Path(name + ".m4a"), kOld));
        AacControl(SlowAac(100, 40), name);
        SetEnvironmentVariableA("TMP", (c.temp.empty() ? TempFolder() + "\\" : c.temp).c_str());
        children.push_back(StartEncode(name + ".wav " + name + ".m4a"));
    }
    SetEnvironmentVariableA("TMP", (TempFolder() + "\\").c_str());
    std::vector<std::string> commands;
    for (const auto& c : rows) {
        ASSERT_TRUE(WaitForEncodeCalls(3, c.name)) << c.name;
        commands.push_back(c.command);
    }
    const std::vector<NativeResult> changed = RunNativeAll(Folder(), commands);
    for (size_t i = 0; i < changed.size(); ++i)
        EXPECT_EQ(changed[i].exitCode, 0) << rows[i].name << ": " << changed[i].err;
    const std::vector<HostRun> runs = WaitAll(children, 30000);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        const HostRun& run = runs[i];
        printf("%s: exit %d, stderr: %s\n", c.name, run.exitCode, run.err.c_str());
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err.compare(0, strlen(c.message), c.message), 0) << c.name << ": " << run.err;
        ExpectOldOutputAndNothingOfOurs(c.name, Folder(), c.temp.empty() ? TempFolder() : c.temp,
                                        std::string(c.name) + ".m4a");
    }
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// Two runs on one output at once, in several rounds side by side (each round on an output of
// its own, the second run started later in each): each run either succeeds with a whole file
// at the output or fails saying why; never success without the output.
TEST_F(M4aEncodeFaults, TwoRunsOnOneOutputNeverSucceedWithoutIt) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 2)));
    AacControl(SlowAac(3, 30));
    const int rounds = 6;
    std::vector<Child> first, second;
    for (int round = 0; round < rounds; ++round)
        first.push_back(StartEncode("in.wav same" + std::to_string(round) + ".m4a"));
    for (int round = 0; round < rounds; ++round) {
        if (round) Sleep(40);
        second.push_back(StartEncode("in.wav same" + std::to_string(round) + ".m4a"));
    }
    const std::vector<HostRun> a = WaitAll(first), b = WaitAll(second);
    int successes = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string output = Path("same" + std::to_string(round) + ".m4a");
        for (const HostRun* run : {&a[size_t(round)], &b[size_t(round)]}) {
            EXPECT_FALSE(run->hung) << round;
            if (run->exitCode == 0) {
                ++successes;
                ASSERT_TRUE(FileExists(output)) << "round " << round << ": exit 0, no output";
                ExpectWholeOutput(output);
            } else {
                EXPECT_EQ(run->exitCode, 1) << round;
                EXPECT_EQ(run->err.compare(0, 12, "m4a-encode: "), 0) << round << ": " << run->err;
            }
        }
    }
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
    printf("%d of %d runs succeeded\n", successes, 2 * rounds);
    EXPECT_GT(successes, 0);
}

// Names of a run's folders with the id part replaced by `id`: as if the system had given the
// killed run's id to a process that is alive.
void GiveLeftoversTheId(const std::string& folder, DWORD id) {
    for (const std::string& name : FilesOfOurs(folder)) {
        size_t dash = name.find('-', 11);
        if (dash == std::string::npos) continue;
        char renamed[64];
        snprintf(renamed, sizeof renamed, "m4a-encode-%lx%s", id, name.substr(dash).c_str());
        EXPECT_TRUE(MoveFileA((folder + "\\" + name).c_str(), (folder + "\\" + renamed).c_str()))
            << name;
    }
}

// A run killed outright (SIGKILL) leaves its files; the next run removes them even when the
// killed run's id belongs to a live process, as it does once the system hands it on. Wine hands
// it on only after it has a queue of free ids, so the test also makes the ids of the leftovers
// that of a live process (this test's) where the next run did not get it by itself. The rounds
// follow one another: each counts what the one killed before it left.
TEST_F(M4aEncodeFaults, AKilledRunsFilesGoWithTheNextRunWhateverItsId) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 30)));
    int reused = 0;
    for (int round = 0; round < 3; ++round) {
        AacControl(SlowAac(100, 400));
        DeleteFileA(Path("aac.log").c_str());
        std::string token = "killed" + std::to_string(round);
        ASSERT_TRUE(WriteWholeFile(Path(token + ".ini"), ""));
        Child killed = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                             Path(token + ".ini") + "\" in.wav old.m4a");
        ASSERT_TRUE(WaitForEncodeCalls(3)) << round;
        DWORD killedId = killed.process.dwProcessId;
        Signal(token, "KILL");
        Wait(killed, 30000);
        ASSERT_EQ(FilesOfOurs(TempFolder()).size(), 1u) << "the killed run left its folder";
        ASSERT_EQ(FilesOfOurs(Folder()).size(), 1u) << "the killed run left its folder";
        if (round > 0) {
            GiveLeftoversTheId(TempFolder(), GetCurrentProcessId());
            GiveLeftoversTheId(Folder(), GetCurrentProcessId());
        }
        AacControl("results=380,380\n");
        Child next = StartEncode("in.wav next.m4a", real_);
        if (next.process.dwProcessId == killedId) ++reused;
        HostRun run = Wait(next);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ExpectOldOutputAndNothingOfOurs(token, Folder(), TempFolder());
    }
    printf("the next run had the killed run's id in %d of 3 rounds by itself\n", reused);
}

// A live run's folders (in the temporary folder and beside its output) survive the sweep of a
// run started beside it, and the live run finishes. Its lock refuses deletion as a sweep asks
// for it: Wine keeps a file deleted under a handle that shares deletion until that handle
// closes, so a lock shared so would pass the sweep here, but not on Windows, which removes the
// name at once and lets the sweep make the lock its own.
TEST_F(M4aEncodeFaults, ALiveRunsFoldersSurviveAnotherRunsSweep) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    AacControl(SlowAac(100, 60), "live");
    Child live = StartEncode("in.wav live.m4a");
    ASSERT_TRUE(WaitForEncodeCalls(3, "live"));
    // Its two run folders, each with its lock, and the plug-in's file and our output in them.
    std::vector<std::string> held;
    for (const std::string& folder : {TempFolder(), Folder()})
        for (const std::string& name : FilesOfOurs(folder)) {
            const std::string run = folder + "\\" + name;
            held.push_back(run);
            for (const std::string& file : ListFolder(run)) held.push_back(run + "\\" + file);
        }
    std::string listed;
    for (const std::string& path : held) listed += path + "\n";
    ASSERT_EQ(held.size(), 6u) << listed;
    for (const std::string& path : held) {
        if (path.size() < 5 || path.compare(path.size() - 5, 5, "\\lock") != 0) continue;
        EXPECT_FALSE(DeleteFileA(path.c_str())) << path << ": a sweep could take it";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << path;
    }
    AacControl("results=380,380\n", "sweeper");
    HostRun sweeper = Encode("in.wav sweeper.m4a");
    EXPECT_EQ(sweeper.exitCode, 0) << sweeper.err;
    EXPECT_EQ(WaitForSingleObject(live.process.hProcess, 0), DWORD(WAIT_TIMEOUT))
        << "the live run ended before the sweep: the test proves nothing";
    for (const std::string& path : held) EXPECT_TRUE(FileExists(path)) << path << " was swept";
    HostRun run = Wait(live);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectWholeOutput(Path("live.m4a"));
    ExpectOldOutputAndNothingOfOurs("live", Folder(), TempFolder());
}

// A run's files are never taken by another run's sweep, not even in the moment when the
// plug-in has closed its temporary file and not yet moved it (the fake plug-in stretches that
// moment to two seconds); runs starting while others finish all succeed.
TEST_F(M4aEncodeFaults, RunsStartingWhileOthersFinishTakeNothingOfTheirs) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    AacControl("results=380,380\n");
    std::string fake = MakeFolderWith("fake", FakePluginFolder(), {"fake_plugin.dll"});
    SetEnvironmentVariableA("FAKE_PLUGIN_CONTROL", Path("plugin-control.txt").c_str());
    SetEnvironmentVariableA("FAKE_PLUGIN_LOG", Path("plugin.log").c_str());
    ASSERT_TRUE(WriteWholeFile(Path("plugin-control.txt"), "via_temp_ms=2000\n"));
    Child slow = Start("--plugin \"" + fake + "\\fake_plugin.dll\" --config cfg.ini in.wav a.m4a");
    bool inWindow = false;
    for (int i = 0; i < 400 && !inWindow; ++i, Sleep(10)) {
        std::string log;
        ReadWholeFile(Path("plugin.log"), &log);
        inWindow = Contains(log, "finish temp=");
    }
    ASSERT_TRUE(inWindow) << "the fake plug-in did not finish";
    // Sweeps of the same temporary and output folders while the file is held by nobody, side
    // by side, so that all of them fall in the window.
    std::vector<Child> sweeps;
    for (int i = 0; i < 3; ++i)
        sweeps.push_back(StartEncode("in.wav b" + std::to_string(i) + ".m4a", real_));
    for (const HostRun& other : WaitAll(sweeps)) EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(WaitForSingleObject(slow.process.hProcess, 0), DWORD(WAIT_TIMEOUT))
        << "the window closed before the other runs were done: the test proves nothing";
    HostRun run = Wait(slow);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string log;
    ReadWholeFile(Path("plugin.log"), &log);
    EXPECT_TRUE(Contains(log, "finish moved=1")) << log;
    // The fake's own file, whole: its three boxes, a sample for every frame it made.
    const Mp4FileInfo moved = ReadMp4File(Path("a.m4a"));
    std::vector<std::string> boxes;
    for (const Mp4Box& box : moved.topLevel) boxes.push_back(box.type);
    EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    size_t frames = 0;
    for (const std::string& line : Lines(log)) frames += Contains(line, "result=10");
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(moved.sampleCount, frames);
    EXPECT_EQ(moved.SampleBytesTotal() + 8, moved.mdat.size);

    // Staggered starts: each run's sweep meets the others at every stage.
    AacControl(SlowAac(2, 30));
    std::vector<Child> runs;
    for (int i = 0; i < 6; ++i) {
        runs.push_back(StartEncode("in.wav s" + std::to_string(i) + ".m4a", real_));
        Sleep(30);
    }
    for (int i = 0; i < 6; ++i) {
        HostRun r = Wait(runs[size_t(i)]);
        EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
        EXPECT_TRUE(FileExists(Path("s" + std::to_string(i) + ".m4a"))) << i;
    }
    ExpectOldOutputAndNothingOfOurs("staggered", Folder(), TempFolder());
}

}  // namespace
}  // namespace m4atest
