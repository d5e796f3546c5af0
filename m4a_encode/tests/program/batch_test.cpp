// Several inputs in one run: folders and loose files, jobs on threads of their own, a file that
// fails among others, two inputs for one output.
#include <algorithm>

#include "m4a_encode/tests/program/program_fixture.h"

namespace m4atest {
namespace {

// Eight jobs at once with the real modules: inputs of different lengths, rates and channels,
// from a folder (its .wav and .flac files in any case, in the order of their names, not its
// subfolder nor other files) and one loose file, into -o DIR. Every output is whole and
// exactly as long as its input was made.
TEST_F(M4aEncodeFaults, EightJobsAtOnceGiveEveryOutputWholeAndExact) {
    ASSERT_TRUE(CreateDirectoryA(Path("album").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("album\\sub").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("out").c_str(), nullptr));
    const struct {
        const char* input;
        uint16_t channels;
        uint32_t rate;
        double seconds;
        const char* output;
    } files[] = {
        {"album\\01 one.wav", 2, 44100, 1.3, "out\\01 one.m4a"},
        {"album\\02 two.WAV", 1, 48000, 0.7, "out\\02 two.m4a"},
        {"album\\03 three.wav", 2, 32000, 2.1, "out\\03 three.m4a"},
        {"album\\04 four.wav", 6, 48000, 0.4, "out\\04 four.m4a"},
        {"album\\05 five.wav", 2, 22050, 1.0, "out\\05 five.m4a"},
        {"album\\06 six.wav", 2, 44100, 0.05, "out\\06 six.m4a"},
        {"album\\07 seven.wav", 1, 16000, 1.7, "out\\07 seven.m4a"},
        {"album\\08 eight.wav", 2, 96000, 0.9, "out\\08 eight.m4a"},
        // Made from a WAV by ffmpeg, below.
        {"album\\09 nine.FLAC", 2, 44100, 0.8, "out\\09 nine.m4a"},
        {"loose.wav", 2, 44100, 0.6, "out\\loose.m4a"},
    };
    std::vector<std::string> outputs;
    for (const auto& f : files) {
        const std::string wav = ToneWav(f.channels, f.rate, 16, false, f.seconds);
        const std::string input = f.input;
        if (input.compare(input.size() - 5, 5, ".FLAC") == 0) {
            ASSERT_TRUE(WriteWholeFile(Path("nine.wav"), wav));
            NativeResult made = Native("ffmpeg -v error -i " + ShellPath(Path("nine.wav")) +
                                       " -c:a flac -f flac " + ShellPath(Path(input)));
            ASSERT_EQ(made.exitCode, 0) << made.err;
        } else {
            ASSERT_TRUE(WriteWholeFile(Path(input), wav));
        }
        outputs.push_back(Path(f.output));
    }
    ASSERT_TRUE(WriteWholeFile(Path("album\\notes.txt"), "not an input"));
    ASSERT_TRUE(WriteWholeFile(Path("album\\sub\\deeper.wav"), PcmWav(2, 44100, 16, 100)));

    HostRun run = Encode("-j 8 --progress -o out album loose.wav", real_);
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // One line per file, in any order, and the summary.
    for (const auto& f : files)
        EXPECT_TRUE(Contains(run.err, std::string("done ") + f.output + " ("))
            << f.output << " in\n" << run.err;
    EXPECT_TRUE(Contains(run.err, "encoded 10 of 10 files, ")) << run.err;
    EXPECT_EQ(ListFolder(Path("out")).size(), 10u) << "nothing but the ten outputs";
    EXPECT_FALSE(FileExists(Path("out\\deeper.m4a"))) << "a subfolder was taken";

    NativeResult probe = ProbeLengths(Folder(), outputs);
    EXPECT_EQ(probe.err, "");
    std::vector<std::string> lengths = Lines(probe.out);
    ASSERT_GE(lengths.size(), outputs.size()) << probe.out;
    for (size_t i = 0; i < outputs.size(); ++i) {
        // ToneWav's own count of sample frames; above 48 kHz at 48 kHz, as by default.
        const uint32_t rate = files[i].rate > 48000 ? 48000 : files[i].rate;
        EXPECT_EQ(lengths[i], std::to_string(uint32_t(rate * files[i].seconds)))
            << files[i].output;
        ExpectWholeOutput(outputs[i]);
    }
    // The same audio as each file encoded alone: nothing of one job reached another's stream.
    std::vector<Child> alone;
    for (size_t i : {size_t(0), size_t(3)})
        alone.push_back(StartEncode("\"" + std::string(files[i].input) + "\" alone" +
                                        std::to_string(i) + ".m4a",
                                    real_));
    for (const HostRun& r : WaitAll(alone)) ASSERT_EQ(r.exitCode, 0) << r.err;
    for (size_t i : {size_t(0), size_t(3)})
        EXPECT_TRUE(Decode(Path("alone" + std::to_string(i) + ".m4a")) == Decode(outputs[i]))
            << files[i].output;
    EXPECT_EQ(FilesOfOurs(Path("out")), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// A file that cannot be encoded in the middle of a batch: the others complete, the run exits
// 1, and the one line about it names it. Without -o each output lands beside its input.
TEST_F(M4aEncode, AFailingFileInABatchStopsNoOtherAndIsNamedOnce) {
    ASSERT_TRUE(CreateDirectoryA(Path("disc").c_str(), nullptr));
    const std::string wav = PcmWav(2, 44100, 16, 4410);
    ASSERT_TRUE(WriteWholeFile(Path("disc\\a.wav"), wav));
    ASSERT_TRUE(WriteWholeFile(Path("disc\\b.wav"), "not a wav at all"));
    ASSERT_TRUE(WriteWholeFile(Path("disc\\c.wav"), wav));
    ASSERT_TRUE(WriteWholeFile(Path("d.wav"), wav));
    ASSERT_TRUE(CreateDirectoryA(Path("other").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("other\\a.wav"), wav));
    ASSERT_TRUE(CreateDirectoryA(Path("all").c_str(), nullptr));
    AacControl("results=380,380\n", "batch");
    Child batch = StartEncode("-j 2 disc d.wav");
    // Two inputs that would give one output: refused before anything is encoded.
    AacControl("results=380,380\n", "clash");
    Child clash = StartEncode("-o all disc\\a.wav other\\a.wav");

    HostRun run = Wait(batch);
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "m4a-encode: disc\\b.wav: not a RIFF/WAVE file\n");
    for (const char* made : {"disc\\a.m4a", "disc\\c.m4a", "d.m4a"})
        ExpectWholeOutput(Path(made), 2);
    EXPECT_FALSE(FileExists(Path("disc\\b.m4a")));
    EXPECT_EQ(AacLog("create", "batch").size(), 3u);
    EXPECT_EQ(AacLog("destroy", "batch").size(), 3u);
    EXPECT_EQ(FilesOfOurs(Path("disc")), std::vector<std::string>{});

    run = Wait(clash);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err, "m4a-encode: disc\\a.wav and other\\a.wav would both be encoded into "
                       "all\\a.m4a; nothing was encoded\n");
    EXPECT_EQ(ListFolder(Path("all")), std::vector<std::string>{});
    EXPECT_EQ(AacLog("create", "clash").size(), 0u);
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// In a batch each encoder lives on a thread of its own: a box it shows there is caught there,
// answered, and fails that file alone, with one line naming it.
TEST_F(M4aEncodeFakePlugin, BoxesOnEveryJobsThreadAreAnsweredAndFailTheirFile) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        ASSERT_TRUE(WriteWholeFile(Path(name), PcmWav(2, 44100, 16, 4410)));
    HostRun run = EncodeWithFake("box=Can't create destination file!\n", "-j 3 a.wav b.wav c.wav",
                                 30000);
    ASSERT_FALSE(run.hung) << "a box waited for a person";
    EXPECT_EQ(run.exitCode, 1);
    std::vector<std::string> lines = Lines(run.err);
    std::sort(lines.begin(), lines.end());
    const std::string box = ": the plug-in showed a message box: Error: Can't create "
                            "destination file!";
    EXPECT_EQ(lines, (std::vector<std::string>{"m4a-encode: a.wav" + box,
                                               "m4a-encode: b.wav" + box,
                                               "m4a-encode: c.wav" + box}))
        << run.err;
    std::vector<std::string> log = PluginLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "box answered=1"), 3) << "answered with OK";
    EXPECT_EQ(std::count(log.begin(), log.end(), "destroy flags=1"), 3);
    for (const char* name : {"a.m4a", "b.m4a", "c.m4a"}) EXPECT_FALSE(FileExists(Path(name)));
}

// A library with -r -o: every output below the output folder in its input's folder (made as
// needed), each exactly as long as its input; a re-run with -n changes no output's bytes and
// counts them as skipped. Without -r the subfolders are counted in a warning.
TEST_F(M4aEncodeFaults, ALibraryIsMirroredAndARerunWithNoOverwriteKeepsIt) {
    for (const char* folder : {"lib", "lib\\A", "lib\\A\\B", "lib\\C"})
        ASSERT_TRUE(CreateDirectoryA(Path(folder).c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("lib\\C\\c.wav"), ToneWav(2, 44100, 16, false, 0.7)));
    ASSERT_TRUE(WriteWholeFile(Path("lib\\top.wav"), ToneWav(1, 48000, 16, false, 0.5)));
    ASSERT_TRUE(WriteWholeFile(Path("b.wav"), ToneWav(2, 32000, 16, false, 0.9)));
    NativeResult made = Native("ffmpeg -v error -i " + ShellPath(Path("b.wav")) + " -c:a flac " +
                               ShellPath(Path("lib\\A\\B\\b.flac")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    HostRun run = Encode("-r --progress -o out/lib lib", real_);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> outputs = {Path("out\\lib\\A\\B\\b.m4a"),
                                              Path("out\\lib\\C\\c.m4a"),
                                              Path("out\\lib\\top.m4a")};
    // As typed: one separator style, the output folder's.
    EXPECT_TRUE(Contains(run.err, "done out/lib/A/B/b.m4a (")) << run.err;
    NativeResult probe = ProbeLengths(Folder(), outputs);
    // ToneWav's own counts of sample frames.
    EXPECT_EQ(Lines(probe.out),
              (std::vector<std::string>{std::to_string(uint32_t(32000 * 0.9)),
                                        std::to_string(uint32_t(44100 * 0.7)),
                                        std::to_string(uint32_t(48000 * 0.5))}))
        << probe.err;
    std::vector<std::string> before;
    for (const std::string& output : outputs) {
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(output, &bytes)) << output;
        before.push_back(bytes);
    }
    run = Encode("-r -n --progress -o out/lib lib", real_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "skipped out/lib/C/c.m4a (it exists)")) << run.err;
    EXPECT_TRUE(Contains(run.err, "encoded 0 of 3 files (3 skipped: they exist)")) << run.err;
    for (size_t i = 0; i < outputs.size(); ++i) {
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(outputs[i], &bytes));
        EXPECT_TRUE(bytes == before[i]) << outputs[i];
    }
    run = Encode("-o flat lib", real_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "m4a-encode: lib: 2 subfolders not searched (-r searches them)\n");
    EXPECT_EQ(ListFolder(Path("flat")), std::vector<std::string>{"top.m4a"});
}

// Names that would cost a user a file: a second name that is no output's is an input (a file
// no kind reads fails before anything is written, and stays as it was); -o takes an output's
// name or a folder; outputs whose names differ only in case are refused.
TEST_F(M4aEncode, NoUsersFileIsTakenForAnOutput) {
    const std::string wav = PcmWav(2, 44100, 16, 4410);
    const std::string aiff = "FORM" + std::string("\0\0\0\x20", 4) + "AIFFCOMM the user's";
    ASSERT_TRUE(WriteWholeFile(Path("a.wav"), wav));
    ASSERT_TRUE(WriteWholeFile(Path("b.aiff"), aiff));
    ASSERT_TRUE(WriteWholeFile(Path("c.ogg"), "OggS the user's"));
    ASSERT_TRUE(WriteWholeFile(Path("Song.wav"), wav));
    // Known by its bytes, whatever its name: a WAV, so that only the names clash.
    ASSERT_TRUE(WriteWholeFile(Path("song.flac"), wav));
    const struct {
        const char* arguments;
        int exitCode;
        const char* err;  // the first line, whole
        std::vector<std::string> absent;
    } rows[] = {
        // AIFF is an input kind: this one does not open as one.
        {"a.wav b.aiff", 1, "m4a-encode: b.aiff: Bad channel count; nothing was encoded",
         {"a.m4a", "b.m4a"}},
        {"a.wav c.ogg", 1,
         "m4a-encode: c.ogg: an Ogg file, which m4a-encode does not read (it reads WAV, FLAC, "
         "AIFF, AIFF-C, W64 or CAF); nothing was encoded",
         {"a.m4a", "c.m4a"}},
        {"-o x.ogg a.wav", 2,
         "m4a-encode: -o x.ogg: an output file's name ends in .m4a, .m4b or .mp4, or it names "
         "a folder",
         {"x.ogg", "a.m4a"}},
        {"Song.wav song.flac", 2,
         "m4a-encode: Song.wav and song.flac would be encoded into Song.m4a and song.m4a, "
         "names that differ only in case (one file where case is ignored); nothing was "
         "encoded",
         {"Song.m4a", "song.m4a"}},
    };
    std::vector<Child> children;
    for (const auto& row : rows) children.push_back(StartEncode(row.arguments));
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].exitCode, rows[i].exitCode) << rows[i].arguments << ": " << runs[i].err;
        EXPECT_EQ(Lines(runs[i].err)[0], rows[i].err) << rows[i].arguments;
        for (const std::string& absent : rows[i].absent)
            EXPECT_FALSE(FileExists(Path(absent))) << rows[i].arguments << ": " << absent;
    }
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(Path("b.aiff"), &bytes));
    EXPECT_EQ(bytes, aiff);
    ASSERT_TRUE(ReadWholeFile(Path("c.ogg"), &bytes));
    EXPECT_EQ(bytes, "OggS the user's");
    // One input into a folder named so, made when missing.
    HostRun run = Encode("-o made/ a.wav");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectWholeOutput(Path("made\\a.m4a"));
}

// A data chunk whose size says less than the file holds: --ignore-length reads the file to its
// end.
TEST_F(M4aEncodeFaults, IgnoreLengthReadsTheDataToTheEnd) {
    std::string wav = ToneWav(2, 44100, 16, false, 3.0);
    const size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    wav.replace(data + 4, 4, std::string("\x80\x1A\x06\0", 4));  // 400000 bytes
    ASSERT_TRUE(WriteWholeFile(Path("short.wav"), wav));
    std::vector<Child> children;
    children.push_back(StartEncode("short.wav said.m4a", real_));
    children.push_back(StartEncode("--ignore-length short.wav whole.m4a", real_));
    const std::vector<HostRun> runs = WaitAll(children);
    EXPECT_TRUE(Contains(runs[0].err, "--ignore-length reads them as samples")) << runs[0].err;
    EXPECT_EQ(runs[1].err, "");
    NativeResult probe = ProbeLengths(Folder(), {Path("said.m4a"), Path("whole.m4a")});
    EXPECT_EQ(Lines(probe.out),
              (std::vector<std::string>{"100000", std::to_string(uint32_t(44100 * 3.0))}))
        << probe.err;
}

}  // namespace
}  // namespace m4atest
