// The command line: its conventions, the usage errors, the two-name rule, the configuration
// file and the profile and mode of a run. Every row is a run of its own, all started side by side.
#include <string.h>

#include <algorithm>

#include "contracts/config_file.h"
#include "m4a_encode/tests/program/program_fixture.h"
#include "m4a_version.h"

namespace m4atest {
namespace {

// A wrong command line: status 2, the reason on the first line of stderr and a pointer to the
// help on the second, nothing more; nothing is made and no encoder is asked for.
TEST_F(M4aEncode, UsageErrorsExitWith2AndShowTheUsage) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 100)));
    ASSERT_TRUE(CreateDirectoryA(Path("music").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("music\\song.wav"), PcmWav(2, 44100, 16, 100)));
    const struct {
        const char* arguments;
        ChildStdin in;
        const char* message;
        std::vector<std::string> absent;  // outputs it must not make
    } rows[] = {
        {"", {}, "an input file is needed", {}},
        {"in.wav out.m4a extra.m4a", {}, "too many arguments", {"out.m4a", "extra.m4a"}},
        {"--quality 5 in.wav out.m4a", {}, "unknown option --quality", {"out.m4a"}},
        {"in.wav out.m4a --bitrate", {}, "--bitrate needs a value", {"out.m4a"}},
        {"--bitrate abc in.wav out.m4a", {}, "--bitrate wants a whole number", {"out.m4a"}},
        {"--bitrate 0 in.wav out.m4a", {}, "--bitrate wants a whole number", {"out.m4a"}},
        {"--bitrate 2147484 in.wav out.m4a", {}, "--bitrate wants a whole number", {"out.m4a"}},
        {"-", {Path("in.wav"), true}, "an output file is needed", {}},
        {"in.wav -", {}, "the output cannot be stdout (-)", {"-", "in.m4a"}},
        {"-o - in.wav", {}, "the output cannot be stdout (-)", {"-", "in.m4a"}},
        {"-o a.m4a in.wav b.m4a", {}, "two outputs: b.m4a and -o a.m4a", {"a.m4a", "b.m4a"}},
        {"-x in.wav", {}, "unknown option -x", {"in.m4a"}},
        {"--quiet=yes in.wav", {}, "--quiet takes no value", {"in.m4a"}},
        {"--jobs=0 in.wav", {}, "--jobs wants a whole number from 1 to 64", {"in.m4a"}},
        {"-o in.wav music", {}, "-o names the folder for the outputs", {"music\\song.m4a"}},
        {"music -", {}, "stdin (-) can only be the one input", {"music\\song.m4a"}},
        {"--track 0 in.wav", {}, "--track wants N or N/M", {"in.m4a"}},
        {"--disc 1/x in.wav", {}, "--disc wants N or N/M", {"in.m4a"}},
        {"--tag =calm in.wav", {}, "--tag wants NAME=VALUE", {"in.m4a"}},
        {"--tag a:b=c in.wav", {}, "--tag a:b: the name cannot hold", {"in.m4a"}},
        {"--tag ITUNSMPB=0 in.wav", {}, "nor be iTunSMPB", {"in.m4a"}},
        {"--vbr 6 in.wav", {}, "--vbr wants a mode from 0 to 5", {"in.m4a"}},
        {"-m -1 in.wav", {}, "--vbr wants a mode from 0 to 5", {"in.m4a"}},
        {"-m03 in.wav", {}, "--vbr wants a mode from 0 to 5", {"in.m4a"}},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        AacControl("results=380\n", "usage" + std::to_string(i));
        children.push_back(Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" " +
                                 rows[i].arguments, "", rows[i].in));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& row = rows[i];
        const HostRun& run = runs[i];
        ASSERT_FALSE(run.hung) << row.arguments;
        EXPECT_EQ(run.exitCode, 2) << row.arguments << ": " << run.err;
        EXPECT_TRUE(Contains(Lines(run.err)[0], row.message)) << row.arguments << ": " << run.err;
        EXPECT_EQ(Lines(run.err).size(), 2u) << row.arguments << ": " << run.err;
        EXPECT_EQ(Lines(run.err).back(), "try m4a-encode --help") << row.arguments;
        EXPECT_EQ(run.out, "") << row.arguments;
        for (const std::string& output : row.absent)
            EXPECT_FALSE(FileExists(Path(output))) << row.arguments << ": " << output;
        EXPECT_EQ(AacLog("create", "usage" + std::to_string(i)).size(), 0u) << row.arguments;
    }
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// The command line as users of encoders expect it, one row per convention. Each row names the
// files it should make (beside the input for the default name) and what stderr and stdout say.
TEST_F(M4aEncode, CommandLineConventions) {
    ASSERT_TRUE(CreateDirectoryA(Path("appdata").c_str(), nullptr));
    SetEnvironmentVariableA("APPDATA", Path("appdata").c_str());
    for (const char* folder : {"music", "music2", "music3", "outdir", "empty", "live", "a.b"})
        ASSERT_TRUE(CreateDirectoryA(Path(folder).c_str(), nullptr));
    const std::string wav = PcmWav(2, 44100, 16, 44100);
    for (const char* name : {"in.wav", "music\\song.wav", "music2\\song.wav", "music3\\song.wav",
                             "two-a.wav", "two-b.WAV", "two-c.wav", "two-e.wav", "live\\a.wav",
                             "live\\b.wav", "-dash.wav", "a.b\\noext"})
        ASSERT_TRUE(WriteWholeFile(Path(name), wav));
    // The same samples as FLAC, for the second of two names.
    NativeResult flac = Native("ffmpeg -v error -i " + ShellPath(Path("in.wav")) +
                               " -c:a flac " + ShellPath(Path("two-d.flac")));
    ASSERT_EQ(flac.exitCode, 0) << flac.err;
    ASSERT_TRUE(WriteWholeFile(Path("streamed.wav"), AsStreamed(wav)));
    ASSERT_TRUE(WriteWholeFile(Path("by-hand.ini"),
                               "[" + std::string(config_file::kSection) + "]\n" +
                                   config_file::kBitrateKey + "=96000\n"));
    ASSERT_TRUE(WriteWholeFile(Path("not-a-number.ini"),
                               "[" + std::string(config_file::kSection) + "]\n" +
                                   config_file::kBitrateKey + "=fast\n"));
    // Covers are known by their first bytes alone.
    ASSERT_TRUE(WriteWholeFile(Path("c.jpg"), std::string("\xFF\xD8\xFF\xE0 a JPEG", 10)));
    ASSERT_TRUE(WriteWholeFile(Path("d.png"), std::string("\x89PNG\r\n\x1A\n a PNG", 14)));
    const char* const usage = "usage: m4a-encode";
    const std::string byHand = "by-hand.ini: the stored bitrate (conf=96000) is not a record "
                               "this system reads; the default, 128 kbit/s, applies";
    const std::string plain = "results=380\n";
    // Slow enough that the batch's line shows, every 250 ms, while each of its two files is
    // read and while its last frames are flushed (the file's share read whole).
    const std::string slow = SlowAac(120, 8);
    const struct {
        const char* arguments;
        ChildStdin in;
        int exitCode;
        std::vector<std::string> made;  // the outputs it makes (or, failing, must not make)
        const char* conf;  // the configuration text each encoder got, "" when none was made
        std::vector<std::string> err;  // parts of stderr, in order; none: stderr empty
        const char* out = "";          // the start of stdout
        std::vector<std::string> absent = {};  // what it must not make, even when it succeeds
        const std::string* control = nullptr;  // the fake AAC module's (default: `plain`)
    } rows[] = {
        // The fake's frames make 129 kbit/s whatever was asked: a rate the library raised.
        {"-b 96 in.wav short.m4a", {}, 0, {"short.m4a"}, "conf:96000",
         {"m4a-encode: 96 kbit/s is below what AAC LC needs at 44100 Hz stereo; encoded at 129 "
          "kbit/s\n"}},
        {"--bitrate=80 in.wav --output=equals.m4a", {}, 0, {"equals.m4a"}, "conf:80000",
         {"80 kbit/s is below what AAC LC needs", "encoded at 129 kbit/s\n"}},
        {"-b64 -o attached.m4a in.wav", {}, 0, {"attached.m4a"}, "conf:64000",
         {"64 kbit/s is below what AAC LC needs", "encoded at 129 kbit/s\n"}},
        // Within a tenth of what was asked: no word.
        {"-b 120 in.wav near.m4a", {}, 0, {"near.m4a"}, "conf:120000", {}},
        {"--output spaced.m4a -- in.wav", {}, 0, {"spaced.m4a"}, "conf:128000", {}},
        // After -- a name that starts with a dash is an input.
        {"-- -dash.wav", {}, 0, {"-dash.m4a"}, "conf:128000", {}},
        // The extension is the file name's, not a folder's.
        {"a.b\\noext", {}, 0, {"a.b\\noext.m4a"}, "conf:128000", {}, "", {"a.m4a"}},
        // The upper bounds.
        {"--jobs 64 --track 65535/65535 --disc 65535 in.wav bounds.m4a", {}, 0, {"bounds.m4a"},
         "conf:128000", {}},
        {"music\\song.wav", {}, 0, {"music\\song.m4a"}, "conf:128000", {}},
        {"- -o piped.m4a", {Path("streamed.wav"), true}, 0, {"piped.m4a"}, "conf:128000", {}},
        {"- redirected.m4a", {Path("in.wav"), false}, 0, {"redirected.m4a"}, "conf:128000", {}},
        {"-V", {}, 0, {}, "", {}, "m4a-encode " M4A_VERSION_TEXT "\n"},
        {"--version", {}, 0, {}, "", {}, "m4a-encode " M4A_VERSION_TEXT "\n"},
        {"-h", {}, 0, {}, "", {}, usage},
        {"--config by-hand.ini in.wav warned.m4a", {}, 0, {"warned.m4a"}, "conf:128000",
         {byHand}},
        {"--config not-a-number.ini in.wav nan.m4a", {}, 0, {"nan.m4a"}, "conf:128000",
         {"not-a-number.ini: the stored bitrate (conf=fast) is not a record"}},
        {"-q --config by-hand.ini in.wav quiet.m4a", {}, 0, {"quiet.m4a"}, "conf:128000", {}},
        {"--progress in.wav progress.m4a", {}, 0, {"progress.m4a"}, "conf:128000",
         {"encoding  37%", "realtime", "left", "encoding 100%", "x realtime  0:00 left",
          "\nencoded progress.m4a: AAC LC 129 kbit/s, 0:01.0 of audio in ", " s, ",
          "x realtime\n"}},
        {"--progress -q in.wav progress-quiet.m4a", {}, 0, {"progress-quiet.m4a"},
         "conf:128000", {}},
        // A folder is a batch of its inputs, each beside its input or in -o DIR.
        {"-j 2 music2", {}, 0, {"music2\\song.m4a"}, "conf:128000", {}},
        {"--jobs=3 -o outdir music", {}, 0, {"outdir\\song.m4a"}, "conf:128000", {}},
        {"--progress music3", {}, 0, {"music3\\song.m4a"}, "conf:128000",
         {"done music3\\song.m4a (AAC LC 129 kbit/s, 0:01.0 of audio, ", "x realtime)\n",
          "encoded 1 of 1 files, 0:01.0 of audio in ", "x realtime\n"}},
        // The batch's live line, over both files, before each file's line and the summary.
        {"--progress -j 1 live", {}, 0, {"live\\a.m4a", "live\\b.m4a"}, "conf:128000",
         {"[0/2 files] ", "%  ", "x realtime  0:0", " left", "[0/2 files]  50%",
          "done live\\a.m4a (AAC LC 129 kbit/s, 0:01.0 of audio, ", "[1/2 files]  ", "[1/2 files] 100%",
          "done live\\b.m4a (AAC LC 129 kbit/s, 0:01.0 of audio, ", "encoded 2 of 2 files, 0:02.0 of audio in "},
         "", {}, &slow},
        {"empty", {}, 1, {}, "", {"empty: no .wav, .flac, .aiff, .aif, .aifc, .w64 or .caf files in this folder\n",
                                  "m4a-encode: no input files\n"}},
        // Two names: the second is the output unless it is a .wav or .flac file (any case).
        {"two-a.wav two-b.WAV", {}, 0, {"two-a.m4a", "two-b.m4a"}, "conf:128000", {}},
        {"two-c.wav two-d.flac", {}, 0, {"two-c.m4a", "two-d.m4a"}, "conf:128000", {}},
        {"two-e.wav two-e.mp4", {}, 0, {"two-e.mp4"}, "conf:128000", {}, "", {"two-e.m4a"}},
        // Tags are taken and checked; a cover must be a JPEG or PNG file.
        {"--title=Song --artist A --album-artist B --track 3/12 --disc 1 --tag MOOD=calm "
         "--cover c.jpg --cover d.png --no-input-tags in.wav tagged.m4a",
         {}, 0, {"tagged.m4a"}, "conf:128000", {}},
        {"--cover by-hand.ini in.wav", {}, 1, {"in.m4a"}, "",
         {"m4a-encode: the cover by-hand.ini is neither a JPEG nor a PNG image\n"}},
        {"--cover none.png in.wav", {}, 1, {"in.m4a"}, "", {"cannot open the cover none.png"}},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        AacControl(rows[i].control ? *rows[i].control : plain, "row" + std::to_string(i));
        children.push_back(Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" " +
                                 rows[i].arguments, "", rows[i].in));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        const HostRun& run = runs[i];
        ASSERT_FALSE(run.hung) << c.arguments;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        for (const std::string& made : c.made) {
            if (c.exitCode == 0) {
                EXPECT_TRUE(FileExists(Path(made))) << c.arguments << ": no " << made;
                ExpectWholeOutput(Path(made));
            } else {
                EXPECT_FALSE(FileExists(Path(made))) << c.arguments << ": " << made;
            }
        }
        for (const std::string& absent : c.absent)
            EXPECT_FALSE(FileExists(Path(absent))) << c.arguments << ": " << absent;
        std::vector<LogLine> create = AacLog("create", "row" + std::to_string(i));
        if (*c.conf) {
            ASSERT_EQ(create.size(), c.made.size()) << c.arguments;
            for (const LogLine& line : create)
                EXPECT_EQ(line.Text("conf"), c.conf) << c.arguments;
        } else {
            EXPECT_EQ(create.size(), 0u) << c.arguments;
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << c.arguments;
        }
        ExpectPartsInOrder(run.err, c.err, c.arguments);
        EXPECT_EQ(run.out.compare(0, strlen(c.out), c.out), 0) << c.arguments << ": " << run.out;
    }
    // The help states what the plug-in takes and where the setting is kept.
    HostRun help = Run("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.compare(0, 17, "usage: m4a-encode"), 0) << help.out;
    std::string flat = help.out;  // the parts whatever the line breaks
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    for (const char* part : {"8000, 11025, 12000, 16000,", "88200 and 96000 Hz",
                             "1 to 6 or 8 channels", "IEEE floating point of 32 or 64 bits",
                             "-j, --jobs N", "--cover FILE", "--tag NAME=VALUE",
                             "--no-input-tags", "%APPDATA%\\m4a-encode.ini"})
        EXPECT_TRUE(Contains(flat, part)) << part;
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// The profile of a run: --profile for this run only, else the stored one, which --bitrate
// alone must not lose; the stored file is never written.
TEST_F(M4aEncode, ProfileOfARunIsAskedForOrStored) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    ASSERT_TRUE(WriteWholeFile(Path("in96.wav"), PcmWav(6, 96000, 16, 9600)));
    const std::string he = Path("he.ini"), rate96 = Path("rate96.ini");
    ASSERT_TRUE(WritePrivateProfileStringA(config_file::kSection, config_file::kProfileKey, "HE",
                                           he.c_str()));
    const int32_t bitrate = 96000;
    ASSERT_TRUE(WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey,
                                           const_cast<int32_t*>(&bitrate), sizeof bitrate,
                                           rate96.c_str()));
    std::string heBefore, rate96Before;
    ASSERT_TRUE(ReadWholeFile(he, &heBefore));
    ASSERT_TRUE(ReadWholeFile(rate96, &rate96Before));
    const struct {
        const char* arguments;
        int exitCode;
        const char* conf;  // what the AAC module was created with; "" for no create
        const char* warns = "";  // the warning that HE is encoded as LC; "" for none
    } rows[] = {
        {"--config he.ini in.wav a.m4a", 0, "conf:128000;he"},
        {"--config he.ini -b 48 in.wav b.m4a", 0, "conf:48000;he"},
        {"--config he.ini -p lc in.wav c.m4a", 0, "conf:128000"},
        {"--config rate96.ini -p HEv2 in.wav d.m4a", 0, "conf:96000;hev2"},
        {"--config rate96.ini --profile=auto -b 32 in.wav e.m4a", 0, "conf:32000;hev2"},
        {"--config rate96.ini -p best in.wav f.m4a", 2, ""},
        // Above 48 kHz the module encodes LC whatever is asked, and Automatic asks for LC.
        {"--config he.ini --rate keep in96.wav g.m4a", 0, "conf:128000;he",
         "m4a-encode: HE-AAC is made at 48 kHz and below: 96000 Hz, 6 channel(s) encoded as "
         "AAC LC"},
        {"--config rate96.ini -p auto -b 48 --rate keep in96.wav h.m4a", 0, "conf:48000"},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        AacControl("results=380\nstream_config=13100800\nstream_aot=29\nstream_frame=2048\n",
                   "profile" + std::to_string(i));
        children.push_back(Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" " + rows[i].arguments));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        EXPECT_EQ(runs[i].exitCode, c.exitCode) << c.arguments << ": " << runs[i].err;
        if (*c.warns) EXPECT_TRUE(Contains(runs[i].err, c.warns)) << runs[i].err;
        else EXPECT_FALSE(Contains(runs[i].err, "encoded as AAC LC")) << runs[i].err;
        std::vector<LogLine> create = AacLog("create", "profile" + std::to_string(i));
        if (*c.conf) {
            ASSERT_EQ(create.size(), 1u) << c.arguments;
            EXPECT_EQ(create[0].Text("conf"), c.conf) << c.arguments;
        } else {
            EXPECT_EQ(create.size(), 0u) << c.arguments;
            EXPECT_TRUE(Contains(runs[i].err, "--profile wants lc, he, hev2 or auto"))
                << runs[i].err;
        }
    }
    std::string heAfter, rate96After;
    ASSERT_TRUE(ReadWholeFile(he, &heAfter));
    ASSERT_TRUE(ReadWholeFile(rate96, &rate96After));
    EXPECT_EQ(heAfter, heBefore);
    EXPECT_EQ(rate96After, rate96Before);
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// The mode of a run: --vbr for this run only; --bitrate alone asks for that bitrate, so a
// constant one; else the stored mode, which --profile alone keeps. The stored file is never
// written.
TEST_F(M4aEncode, ModeOfARunIsAskedForOrStored) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    const std::string vbr3 = Path("vbr3.ini");
    ASSERT_TRUE(WritePrivateProfileStringA(config_file::kSection, config_file::kModeKey, "VBR3",
                                           vbr3.c_str()));
    const int32_t bitrate = 96000;
    ASSERT_TRUE(WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey,
                                           const_cast<int32_t*>(&bitrate), sizeof bitrate,
                                           Path("rate96.ini").c_str()));
    std::string before;
    ASSERT_TRUE(ReadWholeFile(vbr3, &before));
    const struct {
        const char* arguments;
        const char* conf;  // what the AAC module was created with
    } rows[] = {
        {"--config vbr3.ini in.wav a.m4a", "conf:128000;vbr3"},
        {"--config vbr3.ini -p he in.wav b.m4a", "conf:128000;he;vbr3"},
        {"--config vbr3.ini -b 96 in.wav c.m4a", "conf:96000"},
        {"--config vbr3.ini --vbr=0 in.wav d.m4a", "conf:128000"},
        {"--config vbr3.ini -m5 in.wav e.m4a", "conf:128000;vbr5"},
        {"--config vbr3.ini -m 1 -b 64 -p hev2 in.wav f.m4a", "conf:64000;hev2;vbr1"},
        {"--config rate96.ini -m 2 in.wav g.m4a", "conf:96000;vbr2"},
        {"--config rate96.ini in.wav h.m4a", "conf:96000"},  // no mode stored
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        AacControl("results=380\nstream_config=13100800\nstream_aot=29\nstream_frame=2048\n",
                   "mode" + std::to_string(i));
        children.push_back(Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" " + rows[i].arguments));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        EXPECT_EQ(runs[i].exitCode, 0) << c.arguments << ": " << runs[i].err;
        std::vector<LogLine> create = AacLog("create", "mode" + std::to_string(i));
        ASSERT_EQ(create.size(), 1u) << c.arguments;
        EXPECT_EQ(create[0].Text("conf"), c.conf) << c.arguments;
    }
    std::string after;
    ASSERT_TRUE(ReadWholeFile(vbr3, &after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// --bitrate is for its run; the stored setting (here in %APPDATA%) applies without it.
TEST_F(M4aEncode, FindsThePluginBesideItAndTheBitrateAppliesToItsRunOnly) {
    for (const char* file : {"m4a-encode.exe", "libsndfile-1.dll", "libsoxr.dll"})  // and the DLLs it loads
        ASSERT_TRUE(CopyFileTo(DistDir() + "\\" + file, plugin_ + "\\" + file));
    ASSERT_TRUE(CreateDirectoryA(Path("appdata").c_str(), nullptr));
    SetEnvironmentVariableA("APPDATA", Path("appdata").c_str());
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(1, 48000, 16, 4800)));
    AacControl("results=380,380\n");
    const std::string stored = Path("appdata\\m4a-encode.ini");
    const std::string beside = plugin_ + "\\m4a-encode.exe";

    // Nothing stored: a run with --bitrate and one without, side by side.
    std::vector<Child> unstored;
    AacControl("results=380,380\n", "first");
    unstored.push_back(Start("--bitrate 96 in.wav first.m4a", beside));
    AacControl("results=380,380\n", "second");
    unstored.push_back(Start("in.wav second.m4a", beside));
    for (const HostRun& run : WaitAll(unstored)) EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(FileExists(stored)) << "nothing stored";
    int32_t kbps160 = 160000;
    ASSERT_TRUE(WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey,
                                           &kbps160, config_file::kBitrateRecordBytes,
                                           stored.c_str()));
    std::string before;
    ASSERT_TRUE(ReadWholeFile(stored, &before));
    std::vector<Child> withStored;
    AacControl("results=380,380\n", "third");
    withStored.push_back(Start("in.wav third.m4a", beside));
    AacControl("results=380,380\n", "fourth");
    withStored.push_back(Start("--bitrate 64 in.wav fourth.m4a", beside));
    for (const HostRun& run : WaitAll(withStored)) EXPECT_EQ(run.exitCode, 0) << run.err;

    const struct {
        const char* run;
        const char* conf;
        const char* why;
    } expected[] = {
        {"first", "conf:96000", "--bitrate"},
        {"second", "conf:128000", "the default, not the other run's"},
        {"third", "conf:160000", "the stored setting"},
        {"fourth", "conf:64000", "--bitrate over the stored one"},
    };
    for (const auto& e : expected) {
        std::vector<LogLine> create = AacLog("create", e.run);
        ASSERT_EQ(create.size(), 1u) << e.run;
        EXPECT_EQ(create[0].Text("conf"), e.conf) << e.why;
        EXPECT_TRUE(FileExists(Path(std::string(e.run) + ".m4a"))) << e.run;
    }
    std::string after;
    ASSERT_TRUE(ReadWholeFile(stored, &after));
    EXPECT_EQ(after, before) << "the stored setting is untouched";
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// --bitrate needs no writable configuration file; a configuration file that cannot be read
// is an error that says why.
TEST_F(M4aEncodeFaults, ConfigurationFilesThatCannotBeUsed) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 4410)));
    ASSERT_TRUE(CreateDirectoryA(Path("a-folder.ini").c_str(), nullptr));
    const struct {
        std::string config, bitrate;
        int exitCode;
        const char* expect;  // the conf text the encoder got, or the message
    } rows[] = {
        {Path("a-folder.ini"), "192", 0, "conf:192000"},
        {Path("missing\\cfg.ini"), "96", 0, "conf:96000"},
        {Path("missing\\cfg.ini"), "", 1, "cannot read the configuration file"},
        {Path("absent.ini"), "", 1, "absent.ini: File not found"},
        {Path("a-folder.ini"), "", 1, "is a folder"},
        // Named as typed, not as the full path the system reads.
        {"missing/typed.ini", "", 1,
         "m4a-encode: cannot read the configuration file missing/typed.ini: "},
    };
    std::vector<Child> children;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const std::string name = "config" + std::to_string(i);
        ASSERT_TRUE(WriteWholeFile(Path(name + ".m4a"), kOld));
        AacControl("results=380,380\n", name);
        std::string bitrate = rows[i].bitrate.empty() ? "" : "--bitrate " + rows[i].bitrate + " ";
        children.push_back(Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                                 rows[i].config + "\" " + bitrate + "in.wav " + name + ".m4a"));
    }
    const std::vector<HostRun> runs = WaitAll(children);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = rows[i];
        const std::string name = "config" + std::to_string(i);
        const HostRun& run = runs[i];
        EXPECT_EQ(run.exitCode, c.exitCode) << c.config << " " << c.bitrate << ": " << run.err;
        if (c.exitCode == 0) {
            std::vector<LogLine> create = AacLog("create", name);
            ASSERT_EQ(create.size(), 1u);
            EXPECT_EQ(create[0].Text("conf"), c.expect) << c.config;
            ExpectWholeOutput(Path(name + ".m4a"));
        } else {
            EXPECT_TRUE(Contains(run.err, c.expect)) << run.err;
            ExpectOldOutputAndNothingOfOurs(c.config, Folder(), TempFolder(), name + ".m4a");
        }
    }
    EXPECT_FALSE(FileExists(Path("missing"))) << "nothing is created for the setting";
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace m4atest
