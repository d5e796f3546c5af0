// m4a-encode as the plug-in's host, through the fake plug-in, which logs the host's calls and
// misbehaves on request: the calls a host owes the plug-in, its message boxes, and what it
// accepts as the finished file.
#include <algorithm>

#include "m4a_encode/tests/program/program_fixture.h"

namespace m4atest {
namespace {

// Where the first line of `log` from `from` on starts with `prefix`; log.size() for none.
size_t Find(const std::vector<std::string>& log, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].compare(0, prefix.size(), prefix) == 0) return i;
    return log.size();
}
size_t Count(const std::vector<std::string>& log, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : log) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// What the host owes the plug-in, in the order the plug-in's contract fixes: the formats asked
// for until the answer is 0, the bitrate set (in a configuration file of this run's own) before
// the encoder that reads it is made, every input byte and then the flush, the finish into a file
// of ours beside the output, and the encoder destroyed once, last.
TEST_F(M4aEncodeFakePlugin, CallsThePluginAsAHostMust) {
    HostRun run = EncodeWithFake("", "--bitrate 160 in.wav out.m4a");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> log = PluginLog();

    // GetAudioTypes3 from index 0 on, until it answers 0 (the fake answers index 0 only).
    const size_t types = Find(log, "types ");
    ASSERT_LT(types + 1, log.size());
    EXPECT_EQ(log[types], "types index=0");
    EXPECT_EQ(log[types + 1], "types index=1") << "asks until the answer is 0";
    EXPECT_EQ(Count(log, "types "), 2u);

    // The bitrate goes into a configuration file of this run's own, in the temporary folder,
    // and the encoder is made with that file.
    const size_t setconfig = Find(log, "setconfig ");
    ASSERT_LT(setconfig, log.size());
    EXPECT_GT(setconfig, types);
    EXPECT_EQ(Count(log, "setconfig "), 1u) << "the bitrate, once";
    const std::string runConfig = ParseLogLine(log[setconfig]).Text("config");
    EXPECT_EQ(log[setconfig],
              "setconfig format=2041344D item=bitrate value=160 config=" + runConfig);
    EXPECT_EQ(runConfig.compare(0, TempFolder().size() + 12, TempFolder() + "\\m4a-encode-"), 0)
        << runConfig;
    EXPECT_NE(runConfig, Path("cfg.ini"));
    const size_t create = Find(log, "create ");
    ASSERT_LT(create, log.size());
    EXPECT_GT(create, setconfig) << "the bitrate was set after the encoder read its file";
    EXPECT_EQ(Count(log, "create "), 1u);
    EXPECT_EQ(log[create], "create channels=2 rate=44100 bits=16 input=204D4350 output=2041344D "
                           "config=" + runConfig);

    // Every input byte (one second, as the file was made), then a flush call, then the finish.
    uint64_t fed = 0;
    size_t lastEncode = create;
    for (size_t i = create; i < log.size(); ++i) {
        if (log[i].compare(0, 7, "encode ") != 0) continue;
        fed += ParseLogLine(log[i]).Number("inputBytes");
        lastEncode = i;
    }
    EXPECT_EQ(fed, 44100u * 4);
    EXPECT_EQ(ParseLogLine(log[lastEncode]).Text("inputBytes"), "0") << "ends with a flush call";
    const size_t finish = Find(log, "finish ");
    ASSERT_LT(finish, log.size());
    EXPECT_GT(finish, lastEncode);
    EXPECT_EQ(Count(log, "finish "), 1u);
    // The plug-in finishes into a file of ours beside the output, named in ASCII.
    const std::string own = ParseLogLine(log[finish]).Text("destination");
    EXPECT_EQ(own.compare(0, Folder().size() + 12, Folder() + "\\m4a-encode-"), 0) << own;
    EXPECT_TRUE(std::all_of(own.begin(), own.end(), [](char c) { return c > 0 && c < 0x7F; }))
        << own;
    // Destroyed once, with its memory, and nothing called after it.
    EXPECT_EQ(Count(log, "destroy "), 1u);
    EXPECT_EQ(log.back(), "destroy flags=1");
    EXPECT_GT(log.size() - 1, finish);

    EXPECT_TRUE(FileExists(Path("out.m4a")));
    EXPECT_FALSE(FileExists(own)) << "renamed onto the output";
    EXPECT_FALSE(FileExists(runConfig)) << "the run's configuration file is removed";
}

TEST_F(M4aEncodeFakePlugin, AMessageBoxIsPrintedAnsweredAndFailsTheRun) {
    PluginControl("box=Can't create destination file!\n", "one");
    Child one = Start(WithFake("in.wav one.m4a"));
    PluginControl("box=Second thoughts\nbox_count=3\n", "three");
    Child three = Start(WithFake("in.wav three.m4a"));
    HostRun run = Wait(one, 30000);
    ASSERT_FALSE(run.hung) << "the box waited for a person";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "m4a-encode: the plug-in showed a message box: Error: Can't create "
                       "destination file!\n");
    EXPECT_FALSE(FileExists(Path("one.m4a"))) << "an output that looks complete is still removed";
    std::vector<std::string> log = PluginLog("one");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "box answered=1") << "answered with OK";
    EXPECT_EQ(log.back(), "destroy flags=1");

    run = Wait(three, 30000);
    ASSERT_FALSE(run.hung) << "a later box waited for a person";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Lines(run.err).size(), 3u) << run.err;
    for (const std::string& line : Lines(run.err))
        EXPECT_EQ(line, "m4a-encode: the plug-in showed a message box: Error: Second thoughts");
    EXPECT_FALSE(FileExists(Path("three.m4a")));
}

// Only a whole MP4 file replaces the output; anything else leaves the old one as it was.
TEST_F(M4aEncodeFakePlugin, AnythingButAWholeMp4FileIsNoSuccess) {
    const struct {
        const char* name;
        const char* control;
        const char* message;
    } rows[] = {
        {"no-mp4", "no_mp4=1\n",
         "the plug-in left no complete MP4 file: it does not start with an ftyp box"},
        {"ftyp-only", "ftyp_only=1\n",
         "the plug-in left no complete MP4 file: it has no moov box (the file was never "
         "finished)"},
        // A whole file, but short of what was encoded (the count is checked below).
        {"dropped", "drop_frames=1\n", "the plug-in's MP4 file holds "},
    };
    const std::string old = "old output";
    std::vector<Child> children;
    for (const auto& c : rows) {
        ASSERT_TRUE(WriteWholeFile(Path(std::string(c.name) + ".m4a"), old));
        PluginControl(c.control, c.name);
        children.push_back(Start(WithFake("in.wav " + std::string(c.name) + ".m4a")));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        EXPECT_EQ(runs[i].exitCode, 1) << c.control;
        std::string expected = std::string("m4a-encode: ") + c.message;
        if (Contains(c.control, "drop_frames")) {
            size_t frames = 0;
            for (const std::string& line : PluginLog(c.name)) frames += Contains(line, "result=10");
            ASSERT_GT(frames, 1u);
            expected += std::to_string(frames - 1) + " samples, not the " +
                        std::to_string(frames) + " frames encoded";
        }
        EXPECT_EQ(runs[i].err, expected + "\n") << c.control;
        std::string kept;
        ASSERT_TRUE(ReadWholeFile(Path(std::string(c.name) + ".m4a"), &kept));
        EXPECT_EQ(kept, old) << c.control;
    }
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace m4atest
