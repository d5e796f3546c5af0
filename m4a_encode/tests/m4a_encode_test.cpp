// m4a-encode.exe run as a child process, the way a user runs it: exit status, stderr and the
// files it leaves. The plug-in is the real one in a folder of the test's own, with the real
// libmp4v2.dll and a fake (or the real) enc_aac.dll beside it.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

#include "m4a_encode/mp4_check.h"
#include "m4a_encode/wav_reader.h"
#include "m4a_version.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_log.h"
#include "tests/support/memory_source.h"
#include "tests/support/mp4_box_reader.h"
#include "tests/support/pe_file.h"
#include "tests/support/plugin_exports.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

using HostRun = ChildRun;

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

class M4aEncode : public TestFolder {
protected:
    void SetUp() override {
        TestFolder::SetUp();
        plugin_ = MakeFolderWith("plugin", DistDir(), {"enc_m4a.dll", "libmp4v2.dll"});
        ASSERT_TRUE(CopyFileTo(WindowsPath(FAKE_ENC_AAC_DLL), plugin_ + "\\enc_aac.dll"));
        SetEnvironmentVariableA("FAKE_ENC_AAC_CONTROL", Path("aac-control.txt").c_str());
        SetEnvironmentVariableA("FAKE_ENC_AAC_LOG", Path("aac.log").c_str());
        // The configuration file the runs name: empty, so the default bitrate applies.
        ASSERT_TRUE(WriteWholeFile(Path("cfg.ini"), ""));
    }

    void AacControl(const std::string& lines) {
        ASSERT_TRUE(WriteWholeFile(Path("aac-control.txt"), lines));
    }
    std::vector<LogLine> AacLog(const std::string& event) const {
        std::vector<LogLine> lines;
        for (const LogLine& line : ReadLog(Path("aac.log")))
            if (line.Name() == "aac " + event) lines.push_back(line);
        return lines;
    }

    // Starts the program with `arguments` in the test's folder; stdout and stderr go to
    // files, so the program sees no console (no progress line).
    Child Start(const std::string& arguments, const std::string& program = "",
                const ChildStdin& in = ChildStdin()) {
        ++runs_;
        std::string exe = program.empty() ? DistDir() + "\\m4a-encode.exe" : program;
        Child child = StartChild("\"" + exe + "\" " + arguments, Folder(),
                                 Path("run" + std::to_string(runs_) + ".out"),
                                 Path("run" + std::to_string(runs_) + ".err"), in);
        EXPECT_TRUE(child.started) << arguments;
        return child;
    }

    HostRun Wait(Child& child, DWORD timeoutMs = 120000) { return WaitForChild(child, timeoutMs); }

    HostRun Run(const std::string& arguments, const std::string& program = "",
                DWORD timeoutMs = 120000) {
        Child child = Start(arguments, program);
        return Wait(child, timeoutMs);
    }

    // With the test's plug-in folder and a configuration file in the test's folder.
    Child StartEncode(const std::string& arguments) {
        return Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" + Path("cfg.ini") +
                     "\" " + arguments);
    }
    HostRun Encode(const std::string& arguments) {
        Child child = StartEncode(arguments);
        return Wait(child);
    }

    // Decodes with the native ffmpeg to interleaved 16-bit samples.
    std::string Decode(const std::string& file) {
        NativeResult decoded = Native("ffmpeg -v error -xerror -i " + ShellPath(file) + " -f s16le -");
        EXPECT_EQ(decoded.exitCode, 0) << file << ": " << decoded.err;
        return decoded.out;
    }

    void ExpectValidMp4(const std::string& file) {
        EXPECT_EQ(ProbeComplaints(Folder(), file), "") << file;
    }

    std::string plugin_;
    int runs_ = 0;
};

// Failure as a user should see it: status 1, one line on stderr naming the fault, no output.
void ExpectOneLineFailure(const HostRun& run, const std::string& part, const std::string& output,
                          const std::string& name) {
    EXPECT_FALSE(run.hung) << name;
    EXPECT_EQ(run.exitCode, 1) << name;
    EXPECT_EQ(run.err.compare(0, 12, "m4a-encode: "), 0) << name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << name << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, part)) << name << ": " << run.err;
    EXPECT_FALSE(FileExists(output)) << name << ": output left behind";
}

// Files a run makes on its way: ours beside the output and in the temporary folder, the
// plug-in's in the temporary folder.
std::vector<std::string> FilesOfOurs(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(folder))
        if (name.compare(0, 11, "m4a-encode-") == 0 || name.compare(0, 7, "qz_mp4_") == 0)
            found.push_back(name);
    return found;
}

wav_reader::Error ReadWav(const std::string& bytes, wav_reader::Layout* format) {
    MemorySource memory(bytes);
    return wav_reader::Read(memory.Source(), format);
}

TEST_F(M4aEncode, RealAudioComesOutAsAnM4aHoldingExactlyTheAacStream) {
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=3 -ac 2 -ar 44100";
    NativeResult made =
        Native("ffmpeg -v error -y " + tone + " -c:a pcm_s16le " + ShellPath(Path("in.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    made = FfmpegAdts(Folder(), tone, Path("in.aac"), "-b:a 128k");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    AacControl("rate=44100\nchannels=2\nadts=" + Path("in.aac") + "\n");

    // A configuration file named without a folder lands in the working folder.
    HostRun run = Run("--bitrate 192 --config cfg.ini --plugin \"" + plugin_ +
                      "\\enc_m4a.dll\" in.wav out.m4a");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string stored;
    EXPECT_TRUE(ReadWholeFile(Path("cfg.ini"), &stored));
    EXPECT_EQ(stored, "") << "--bitrate leaves the stored setting alone";

    ExpectValidMp4(Path("out.m4a"));
    std::string fromM4a = Decode(Path("out.m4a"));
    std::string fromAdts = Decode(Path("in.aac"));
    EXPECT_GT(fromAdts.size(), 44100u * 4 * 2);
    EXPECT_TRUE(fromM4a == fromAdts) << fromM4a.size() << " vs " << fromAdts.size() << " bytes";

    // The encoder got the WAV's format and all its samples, then the flush calls.
    std::vector<LogLine> create = AacLog("create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_TRUE(Contains(create[0].raw, "channels=2 rate=44100 bits=16")) << create[0].raw;
    EXPECT_TRUE(Contains(create[0].raw, "conf=conf:192000")) << create[0].raw;
    std::string wavBytes;
    ASSERT_TRUE(ReadWholeFile(Path("in.wav"), &wavBytes));
    uint64_t fed = 0;
    std::vector<LogLine> encode = AacLog("encode");
    ASSERT_GE(encode.size(), 2u);
    for (const LogLine& line : encode) fed += line.Number("inputBytes");
    wav_reader::Layout format;
    ASSERT_EQ(ReadWav(wavBytes, &format), wav_reader::Error::None);
    EXPECT_EQ(fed, format.dataBytes);
    EXPECT_EQ(encode.back().Text("inputBytes"), "0");
    EXPECT_EQ(encode.back().Text("result"), "0");
    EXPECT_EQ(AacLog("destroy").size(), 1u) << "the plug-in's encoder was destroyed";
    EXPECT_EQ(ListFolder(TempFolder()).size(), 0u) << "temporary file left";
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
}

TEST_F(M4aEncode, BadInputFailsWithOneLineAndLeavesNoOutput) {
    const std::string data = Chunk("data", Samples(4410, 2, 16));
    std::string truncated = PcmWav(2, 44100, 16, 4410);
    truncated.resize(truncated.size() / 2);
    const struct {
        const char* name;
        std::string wav;  // "" = no input file at all
        std::string control;
        const char* message;
    } cases[] = {
        {"not RIFF/WAVE", "ID3\x03 an mp3 perhaps, long enough", "", "not a RIFF/WAVE file"},
        {"truncated", truncated, "", "truncated"},
        {"no fmt", Riff(data), "", "no fmt chunk"},
        {"no data", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16))), "", "no data chunk"},
        {"compressed", Riff(Chunk("fmt ", FmtBody(2, 2, 44100, 4, 2048)) + data), "", "not PCM"},
        {"zero channels", Riff(Chunk("fmt ", FmtBody(1, 0, 44100, 16, 4)) + data), "",
         "zero channels"},
        {"rate the plug-in refuses", PcmWav(1, 7350, 16, 100), "",
         "the encoder refused the input (7350 Hz, 1 channel, 16 bits)"},
        {"AAC encoder not made", PcmWav(2, 44100, 16, 100), "create_fails=1\n", "refused"},
        {"missing input", "", "", "no such file"},
    };
    int number = 0;
    for (const auto& c : cases) {
        std::string input = Path("bad" + std::to_string(++number) + ".wav");
        if (!c.wav.empty()) {
            ASSERT_TRUE(WriteWholeFile(input, c.wav));
        }
        AacControl(c.control + "results=380,380\n");
        HostRun run = Encode("\"" + input + "\" out.m4a");
        ExpectOneLineFailure(run, c.message, Path("out.m4a"), c.name);
    }
}

TEST_F(M4aEncode, AnOutputThatCannotBeCreatedIsReportedAndTheInputKept) {
    const std::string wav = PcmWav(2, 44100, 16, 100);
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), wav));
    AacControl("results=380\n");
    HostRun run = Encode("in.wav missing\\out.m4a");
    ExpectOneLineFailure(run, "cannot create missing\\out.m4a: no such folder",
                         Path("missing\\out.m4a"), "missing folder");
    run = Encode("in.wav in.wav");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "cannot replace in.wav: it is the input")) << run.err;
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(Path("in.wav"), &kept));
    EXPECT_TRUE(kept == wav) << "the input was overwritten";
}

TEST_F(M4aEncode, EncoderFailingMidwayLeavesNoOutputAndNoTemporaryFile) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    AacControl("results=380,380,-1\n");
    HostRun run = Encode("in.wav out.m4a");
    ExpectOneLineFailure(run, "EncodeChunk returned -1", Path("out.m4a"), "-1");
    EXPECT_EQ(AacLog("encode").size(), 3u) << "stops at the failure";
    EXPECT_EQ(ListFolder(TempFolder()).size(), 0u) << "temporary file left";
}

// The MP4 module fails a sample, or at close: the plug-in's box, then the module's own word on
// why, asked of the module the plug-in loaded; a module without "getMP4LastError" leaves the
// box alone (its temporary folder has room, so nothing points at a full disk).
TEST_F(M4aEncode, AnMp4ModuleFailureIsReportedAsTheModuleSaysWhy) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    const std::string box =
        "m4a-encode: the plug-in showed a message box: Error: Can't write temporary file!\n";
    const std::string sample = "write_fails_at=2\n", close = "close_fails=1\n";
    const struct {
        const char* name;
        const char* module;  // the fake MP4 module installed in the plug-in's folder
        std::string control;
        std::string said;    // after the box
    } cases[] = {
        {"no memory", FAKE_LIBMP4V2_DLL, sample + "last_error=2",
         "m4a-encode: the MP4 module ran out of memory\n"},
        {"refused", FAKE_LIBMP4V2_DLL, sample + "last_error=1",
         "m4a-encode: the MP4 module refused a call of the plug-in\n"},
        {"write failed", FAKE_LIBMP4V2_DLL, sample + "last_error=3",
         "m4a-encode: the MP4 module could not write its file in the temporary folder " +
             TempFolder() + "\\\n"},
        {"module cannot say", FAKE_LIBMP4V2_NO_GAPLESS_DLL, sample + "last_error=3", ""},
        {"no memory at close", FAKE_LIBMP4V2_DLL, close + "last_error=2",
         "m4a-encode: the MP4 module ran out of memory\n"},
        {"module cannot say at close", FAKE_LIBMP4V2_NO_GAPLESS_DLL, close + "last_error=2", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(CopyFileTo(WindowsPath(c.module), plugin_ + "\\libmp4v2.dll")) << c.name;
        ASSERT_TRUE(WriteWholeFile(Path("mp4-control.txt"), c.control));
        SetEnvironmentVariableA("FAKE_MP4_CONTROL", Path("mp4-control.txt").c_str());
        AacControl("results=380,380,380,380\n");
        HostRun run = Encode("in.wav out.m4a");
        SetEnvironmentVariableA("FAKE_MP4_CONTROL", nullptr);
        EXPECT_FALSE(run.hung) << c.name;
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err, box + c.said) << c.name;
        EXPECT_FALSE(FileExists(Path("out.m4a"))) << c.name;
    }
}

TEST(M4aEncodeProgram, NeedsNothingButSystemDlls) {
    PeTables pe = ReadPeTables(DistDir() + "\\m4a-encode.exe");
    ASSERT_TRUE(pe.ok) << pe.error;
    EXPECT_EQ(ImportsBeyond(pe, {"kernel32.dll", "user32.dll", "msvcrt.dll", "version.dll"}),
              std::vector<std::string>{});
}

TEST_F(M4aEncode, WrongCommandLinesShowTheUsage) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 100)));
    const struct {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"", "an input file is needed"},
        {"in.wav out.m4a extra.m4a", "too many arguments"},
        {"--quality 5 in.wav out.m4a", "unknown option --quality"},
        {"in.wav out.m4a --bitrate", "--bitrate needs a value"},
        {"--bitrate abc in.wav out.m4a", "--bitrate wants a whole number"},
        {"--bitrate 0 in.wav out.m4a", "--bitrate wants a whole number"},
        {"--bitrate 2147484 in.wav out.m4a", "--bitrate wants a whole number"},
    };
    for (const auto& c : cases) {
        HostRun run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments;
        EXPECT_TRUE(Contains(Lines(run.err)[0], c.message)) << c.arguments << ": " << run.err;
        EXPECT_TRUE(Contains(run.err, "usage: m4a-encode")) << c.arguments;
        EXPECT_FALSE(FileExists(Path("out.m4a"))) << c.arguments;
    }
    HostRun help = Run("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.compare(0, 17, "usage: m4a-encode"), 0) << help.out;
    EXPECT_TRUE(Contains(help.out, "%APPDATA%\\m4a-encode.ini"));
}

// The command line as users of encoders expect it, one row per convention. Each row names the
// file it should make (beside the input for the default name) and what stderr and stdout say.
TEST_F(M4aEncode, CommandLineConventions) {
    ASSERT_TRUE(CreateDirectoryA(Path("appdata").c_str(), nullptr));
    SetEnvironmentVariableA("APPDATA", Path("appdata").c_str());
    ASSERT_TRUE(CreateDirectoryA(Path("music").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("outdir").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(Path("empty").c_str(), nullptr));
    const std::string wav = PcmWav(2, 44100, 16, 44100);
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), wav));
    ASSERT_TRUE(WriteWholeFile(Path("music\\song.wav"), wav));
    // A WAV as a program writing to a pipe leaves it: sizes all ones.
    std::string streamed = wav;
    streamed.replace(4, 4, Le32(0xFFFFFFFF));
    streamed.replace(40, 4, Le32(0xFFFFFFFF));
    ASSERT_TRUE(WriteWholeFile(Path("streamed.wav"), streamed));
    ASSERT_TRUE(WriteWholeFile(Path("by-hand.ini"), "[audio_mp4]\nconf=96000\n"));
    ASSERT_TRUE(WriteWholeFile(Path("not-a-number.ini"), "[audio_mp4]\nconf=fast\n"));
    // Covers are known by their first bytes alone.
    ASSERT_TRUE(WriteWholeFile(Path("c.jpg"), std::string("\xFF\xD8\xFF\xE0 a JPEG", 10)));
    ASSERT_TRUE(WriteWholeFile(Path("d.png"), std::string("\x89PNG\r\n\x1A\n a PNG", 14)));
    const char* const usage = "usage: m4a-encode";
    const std::string byHand = "by-hand.ini: the stored bitrate (conf=96000) is not a record "
                               "this system reads; the default, 128 kbit/s, applies";
    const struct {
        const char* arguments;
        ChildStdin in;
        int exitCode;
        const char* made;  // the output it makes, "" for none
        const char* conf;  // the configuration text the encoder got, "" when none was made
        std::vector<std::string> err;  // parts of stderr, in order; none: stderr empty
        const char* out = "";          // the start of stdout
    } rows[] = {
        {"-b 96 in.wav short.m4a", {}, 0, "short.m4a", "conf:96000", {}},
        {"--bitrate=80 in.wav --output=equals.m4a", {}, 0, "equals.m4a", "conf:80000", {}},
        {"-b64 -o attached.m4a in.wav", {}, 0, "attached.m4a", "conf:64000", {}},
        {"--output spaced.m4a -- in.wav", {}, 0, "spaced.m4a", "conf:128000", {}},
        {"music\\song.wav", {}, 0, "music\\song.m4a", "conf:128000", {}},
        {"- -o piped.m4a", {Path("streamed.wav"), true}, 0, "piped.m4a", "conf:128000", {}},
        {"- redirected.m4a", {Path("in.wav"), false}, 0, "redirected.m4a", "conf:128000", {}},
        {"-", {Path("in.wav"), true}, 2, "", "", {"an output file is needed", usage}},
        {"in.wav -", {}, 2, "-", "", {"the output cannot be stdout (-)", usage}},
        {"-o - in.wav", {}, 2, "-", "", {"the output cannot be stdout (-)", usage}},
        {"-o a.m4a in.wav b.m4a", {}, 2, "a.m4a", "", {"two outputs: b.m4a and -o a.m4a"}},
        {"-x in.wav", {}, 2, "in.m4a", "", {"unknown option -x", usage}},
        {"--quiet=yes in.wav", {}, 2, "in.m4a", "", {"--quiet takes no value", usage}},
        {"-V", {}, 0, "", "", {}, "m4a-encode " M4A_VERSION_TEXT "\n"},
        {"--version", {}, 0, "", "", {}, "m4a-encode " M4A_VERSION_TEXT "\n"},
        {"-h", {}, 0, "", "", {}, usage},
        {"--config by-hand.ini in.wav warned.m4a", {}, 0, "warned.m4a", "conf:128000", {byHand}},
        {"--config not-a-number.ini in.wav nan.m4a", {}, 0, "nan.m4a", "conf:128000",
         {"not-a-number.ini: the stored bitrate (conf=fast) is not a record"}},
        {"-q --config by-hand.ini in.wav quiet.m4a", {}, 0, "quiet.m4a", "conf:128000", {}},
        {"--progress in.wav progress.m4a", {}, 0, "progress.m4a", "conf:128000",
         {"encoding  37%", "realtime", "left", "encoding 100%", "x realtime  0:00 left",
          "\nencoded 0:01.0 of audio in ", " s, ", "x realtime\n"}},
        {"--progress -q in.wav progress-quiet.m4a", {}, 0, "progress-quiet.m4a", "conf:128000",
         {}},
        // A folder is a batch of its inputs, each beside its input or in -o DIR.
        {"-j 2 music", {}, 0, "music\\song.m4a", "conf:128000", {}},
        {"--jobs=3 -o outdir music", {}, 0, "outdir\\song.m4a", "conf:128000", {}},
        {"--progress music", {}, 0, "music\\song.m4a", "conf:128000",
         {"done music\\song.m4a (0:01.0 of audio, ", "x realtime)\n",
          "encoded 1 of 1 files, 0:01.0 of audio in ", "x realtime\n"}},
        {"--jobs=0 in.wav", {}, 2, "in.m4a", "",
         {"--jobs wants a whole number from 1 to 64", usage}},
        {"empty", {}, 1, "", "", {"empty: no .wav or .flac files in this folder\n",
                                  "m4a-encode: no input files\n"}},
        {"-o in.wav music", {}, 2, "", "", {"-o names the folder for the outputs", usage}},
        {"music -", {}, 2, "", "", {"stdin (-) can only be the one input", usage}},
        // Tags are taken and checked; a cover must be a JPEG or PNG file.
        {"--title=Song --artist A --album-artist B --track 3/12 --disc 1 --tag MOOD=calm "
         "--cover c.jpg --cover d.png --no-input-tags in.wav tagged.m4a",
         {}, 0, "tagged.m4a", "conf:128000", {}},
        {"--cover by-hand.ini in.wav", {}, 1, "in.m4a", "",
         {"m4a-encode: the cover by-hand.ini is neither a JPEG nor a PNG image\n"}},
        {"--cover none.png in.wav", {}, 1, "in.m4a", "", {"cannot open the cover none.png"}},
        {"--track 0 in.wav", {}, 2, "in.m4a", "", {"--track wants N or N/M", usage}},
        {"--disc 1/x in.wav", {}, 2, "in.m4a", "", {"--disc wants N or N/M", usage}},
        {"--tag =calm in.wav", {}, 2, "in.m4a", "", {"--tag wants NAME=VALUE", usage}},
        {"--tag a:b=c in.wav", {}, 2, "in.m4a", "", {"--tag a:b: the name cannot hold", usage}},
        {"--tag ITUNSMPB=0 in.wav", {}, 2, "in.m4a", "", {"nor be iTunSMPB", usage}},
    };
    for (const auto& c : rows) {
        AacControl("results=380\n");
        DeleteFileA(Path("aac.log").c_str());
        Child child = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" " + c.arguments, "", c.in);
        HostRun run = Wait(child);
        ASSERT_FALSE(run.hung) << c.arguments;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        if (c.exitCode == 0 && *c.made) {
            std::string made;
            EXPECT_TRUE(ReadWholeFile(Path(c.made), &made)) << c.arguments << ": no " << c.made;
            MemorySource memory(made);
            EXPECT_EQ(mp4_check::Check(memory.Source()).problem, nullptr) << c.arguments;
        } else if (*c.made) {
            EXPECT_FALSE(FileExists(Path(c.made))) << c.arguments;
        }
        std::vector<LogLine> create = AacLog("create");
        if (*c.conf) {
            ASSERT_EQ(create.size(), 1u) << c.arguments;
            EXPECT_EQ(create[0].Text("conf"), c.conf) << c.arguments;
        } else {
            EXPECT_EQ(create.size(), 0u) << c.arguments;
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << c.arguments;
        }
        size_t at = 0;
        for (const std::string& part : c.err) {
            size_t found = run.err.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.arguments << ": \"" << part << "\" in\n"
                                                << run.err;
            if (found != std::string::npos) at = found + part.size();
        }
        EXPECT_EQ(run.out.compare(0, strlen(c.out), c.out), 0) << c.arguments << ": " << run.out;
    }
    // The help states what the plug-in takes.
    HostRun help = Run("--help");
    for (const char* part : {"8000, 11025, 12000, 16000,", "88200 or 96000 Hz",
                             "1 to 6 or 8 channels", "IEEE floating point of 32 or 64 bits",
                             "-j, --jobs N", "--cover FILE", "--tag NAME=VALUE",
                             "--no-input-tags"})
        EXPECT_TRUE(Contains(help.out, part)) << part;
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// The profile of a run: --profile for this run only, else the stored one, which --bitrate
// alone must not lose; the stored file is never written.
TEST_F(M4aEncode, ProfileOfARunIsAskedForOrStored) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    const std::string he = Path("he.ini"), rate96 = Path("rate96.ini");
    ASSERT_TRUE(WritePrivateProfileStringA("audio_mp4", "profile", "HE", he.c_str()));
    const int32_t bitrate = 96000;
    ASSERT_TRUE(WritePrivateProfileStructA("audio_mp4", "conf", const_cast<int32_t*>(&bitrate),
                                           sizeof bitrate, rate96.c_str()));
    std::string heBefore, rate96Before;
    ASSERT_TRUE(ReadWholeFile(he, &heBefore));
    ASSERT_TRUE(ReadWholeFile(rate96, &rate96Before));
    const struct {
        const char* arguments;
        int exitCode;
        const char* conf;  // what the AAC module was created with; "" for no create
    } rows[] = {
        {"--config he.ini in.wav a.m4a", 0, "conf:128000;he"},
        {"--config he.ini -b 48 in.wav b.m4a", 0, "conf:48000;he"},
        {"--config he.ini -p lc in.wav c.m4a", 0, "conf:128000"},
        {"--config rate96.ini -p HEv2 in.wav d.m4a", 0, "conf:96000;hev2"},
        {"--config rate96.ini --profile=auto -b 32 in.wav e.m4a", 0, "conf:32000;hev2"},
        {"--config rate96.ini -p best in.wav f.m4a", 2, ""},
    };
    for (const auto& c : rows) {
        AacControl("results=380\nstream_config=13100800\nstream_aot=29\nstream_frame=2048\n");
        DeleteFileA(Path("aac.log").c_str());
        HostRun run = Run("--plugin \"" + plugin_ + "\\enc_m4a.dll\" " + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        std::vector<LogLine> create = AacLog("create");
        if (*c.conf) {
            ASSERT_EQ(create.size(), 1u) << c.arguments;
            EXPECT_EQ(create[0].Text("conf"), c.conf) << c.arguments;
        } else {
            EXPECT_EQ(create.size(), 0u) << c.arguments;
            EXPECT_TRUE(Contains(run.err, "--profile wants lc, he, hev2 or auto")) << run.err;
        }
    }
    std::string heAfter, rate96After;
    ASSERT_TRUE(ReadWholeFile(he, &heAfter));
    ASSERT_TRUE(ReadWholeFile(rate96, &rate96After));
    EXPECT_EQ(heAfter, heBefore);
    EXPECT_EQ(rate96After, rate96Before);
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

TEST_F(M4aEncode, APluginThatCannotWorkIsNamed) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 100)));
    AacControl("results=380\n");
    std::string noAac = MakeFolderWith("no-aac", DistDir(), {"enc_m4a.dll", "libmp4v2.dll"});
    std::string noMp4 = MakeFolderWith("no-mp4", DistDir(), {"enc_m4a.dll"});
    ASSERT_TRUE(CopyFileTo(plugin_ + "\\enc_aac.dll", noMp4 + "\\enc_aac.dll"));
    const struct {
        std::string plugin;
        const char* message;
    } cases[] = {
        {Path("nowhere\\enc_m4a.dll"), "no plug-in at"},
        {plugin_ + "\\libmp4v2.dll", "is not an encoder plug-in (no export GetAudioTypes3)"},
        {noAac + "\\enc_m4a.dll", "enc_aac.dll is missing beside it"},
        {noMp4 + "\\enc_m4a.dll", "libmp4v2.dll is missing beside it"},
    };
    for (const auto& c : cases) {
        HostRun run = Run("--plugin \"" + c.plugin + "\" --config cfg.ini in.wav out.m4a");
        ExpectOneLineFailure(run, c.message, Path("out.m4a"), c.plugin);
    }
}

// --bitrate is for its run; the stored setting (here in %APPDATA%) applies without it.
TEST_F(M4aEncode, FindsThePluginBesideItAndTheBitrateAppliesToItsRunOnly) {
    ASSERT_TRUE(CopyFileTo(DistDir() + "\\m4a-encode.exe", plugin_ + "\\m4a-encode.exe"));
    ASSERT_TRUE(CreateDirectoryA(Path("appdata").c_str(), nullptr));
    SetEnvironmentVariableA("APPDATA", Path("appdata").c_str());
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(1, 48000, 16, 4800)));
    AacControl("results=380,380\n");
    const std::string stored = Path("appdata\\m4a-encode.ini");

    HostRun first = Run("--bitrate 96 in.wav first.m4a", plugin_ + "\\m4a-encode.exe");
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_FALSE(FileExists(stored)) << "nothing stored";
    HostRun second = Run("in.wav second.m4a", plugin_ + "\\m4a-encode.exe");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    int32_t kbps160 = 160000;
    ASSERT_TRUE(WritePrivateProfileStructA("audio_mp4", "conf", &kbps160, 4, stored.c_str()));
    std::string before;
    ASSERT_TRUE(ReadWholeFile(stored, &before));
    HostRun third = Run("in.wav third.m4a", plugin_ + "\\m4a-encode.exe");
    EXPECT_EQ(third.exitCode, 0) << third.err;
    HostRun fourth = Run("--bitrate 64 in.wav fourth.m4a", plugin_ + "\\m4a-encode.exe");
    EXPECT_EQ(fourth.exitCode, 0) << fourth.err;

    std::vector<LogLine> create = AacLog("create");
    ASSERT_EQ(create.size(), 4u);
    EXPECT_EQ(create[0].Text("conf"), "conf:96000");
    EXPECT_EQ(create[1].Text("conf"), "conf:128000") << "the default, not the last run's";
    EXPECT_EQ(create[2].Text("conf"), "conf:160000") << "the stored setting";
    EXPECT_EQ(create[3].Text("conf"), "conf:64000");
    std::string after;
    ASSERT_TRUE(ReadWholeFile(stored, &after));
    EXPECT_EQ(after, before) << "the stored setting is untouched";
    for (const char* name : {"first.m4a", "second.m4a", "third.m4a", "fourth.m4a"})
        EXPECT_TRUE(FileExists(Path(name))) << name;
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// Through the fake plug-in, which logs the host's calls and can misbehave.
class M4aEncodeFakePlugin : public M4aEncode {
protected:
    void SetUp() override {
        M4aEncode::SetUp();
        fake_ = MakeFolderWith("fake", WindowsPath(FAKE_PLUGIN_FOLDER), {"fake_plugin.dll"});
        SetEnvironmentVariableA("FAKE_PLUGIN_CONTROL", Path("plugin-control.txt").c_str());
        SetEnvironmentVariableA("FAKE_PLUGIN_LOG", Path("plugin.log").c_str());
        ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    }
    HostRun EncodeWithFake(const std::string& control, const std::string& arguments,
                           DWORD timeoutMs = 120000) {
        EXPECT_TRUE(WriteWholeFile(Path("plugin-control.txt"), control));
        return Run("--plugin \"" + fake_ + "\\fake_plugin.dll\" --config cfg.ini " + arguments,
                   "", timeoutMs);
    }
    std::vector<std::string> PluginLog() const {
        std::string text;
        ReadWholeFile(Path("plugin.log"), &text);
        return Lines(text);
    }
    std::string fake_;
};

TEST_F(M4aEncodeFakePlugin, CallsThePluginInAHostsOrder) {
    HostRun run = EncodeWithFake("", "--bitrate 160 in.wav out.m4a");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> log = PluginLog();
    ASSERT_GE(log.size(), 7u);
    const std::string config = Path("cfg.ini");
    EXPECT_EQ(log[0], "types index=0");
    EXPECT_EQ(log[1], "types index=1") << "asks until the answer is 0";
    // The bitrate goes into a configuration file of this run's own, in the temporary folder.
    const std::string runConfig = ParseLogLine(log[2]).Text("config");
    EXPECT_EQ(log[2], "setconfig format=2041344D item=bitrate value=160 config=" + runConfig);
    EXPECT_EQ(runConfig.compare(0, TempFolder().size() + 12, TempFolder() + "\\m4a-encode-"), 0)
        << runConfig;
    EXPECT_NE(runConfig, config);
    EXPECT_EQ(log[3], "create channels=2 rate=44100 bits=16 input=204D4350 output=2041344D "
                      "config=" + runConfig);
    size_t at = 4;
    uint64_t fed = 0;
    for (; at < log.size() && log[at].compare(0, 7, "encode ") == 0; ++at)
        fed += ParseLogLine(log[at]).Number("inputBytes");
    EXPECT_EQ(fed, 44100u * 4);
    EXPECT_EQ(ParseLogLine(log[at - 1]).Text("inputBytes"), "0") << "ends with a flush call";
    ASSERT_EQ(log.size(), at + 2);
    // The plug-in finishes into a file of ours beside the output, named in ASCII.
    const std::string own = ParseLogLine(log[at]).Text("destination");
    EXPECT_EQ(own.compare(0, Folder().size() + 12, Folder() + "\\m4a-encode-"), 0) << own;
    EXPECT_EQ(log[at + 1], "destroy flags=1");
    EXPECT_TRUE(FileExists(Path("out.m4a")));
    EXPECT_FALSE(FileExists(own)) << "renamed onto the output";
    EXPECT_FALSE(FileExists(runConfig)) << "the run's configuration file is removed";
}

TEST_F(M4aEncodeFakePlugin, AMessageBoxIsPrintedAnsweredAndFailsTheRun) {
    HostRun run = EncodeWithFake("box=Can't create destination file!\n", "in.wav out.m4a", 30000);
    ASSERT_FALSE(run.hung) << "the box waited for a person";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "m4a-encode: the plug-in showed a message box: Error: Can't create destination file!\n");
    EXPECT_FALSE(FileExists(Path("out.m4a"))) << "an output that looks complete is still removed";
    std::vector<std::string> log = PluginLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "box answered=1") << "answered with OK";
    EXPECT_EQ(log.back(), "destroy flags=1");

    run = EncodeWithFake("box=Second thoughts\nbox_count=3\n", "in.wav out.m4a", 30000);
    ASSERT_FALSE(run.hung) << "a later box waited for a person";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Lines(run.err).size(), 3u) << run.err;
    for (const std::string& line : Lines(run.err))
        EXPECT_EQ(line, "m4a-encode: the plug-in showed a message box: Error: Second thoughts");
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

TEST_F(M4aEncodeFakePlugin, ACrashInThePluginFailsTheRunWithoutADebugger) {
    HostRun run = EncodeWithFake("crash=1\n", "in.wav out.m4a");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "m4a-encode: crashed (exception 0xC0000005")) << run.err;
    EXPECT_FALSE(FileExists(Path("out.m4a")));
}

// Only a whole MP4 file replaces the output; anything else leaves the old one as it was.
TEST_F(M4aEncodeFakePlugin, AnythingButAWholeMp4FileIsNoSuccess) {
    const struct {
        const char* control;
        const char* message;
    } cases[] = {
        {"no_mp4=1\n", "the plug-in left no complete MP4 file: it does not start with an ftyp box"},
        {"ftyp_only=1\n",
         "the plug-in left no complete MP4 file: it has no moov box (the file was never "
         "finished)"},
        // A whole file, but short of what was encoded (the count is checked below).
        {"drop_frames=1\n", "the plug-in's MP4 file holds "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteWholeFile(Path("out.m4a"), "old output"));
        DeleteFileA(Path("plugin.log").c_str());
        HostRun run = EncodeWithFake(c.control, "in.wav out.m4a");
        EXPECT_EQ(run.exitCode, 1) << c.control;
        std::string expected = std::string("m4a-encode: ") + c.message;
        if (Contains(c.control, "drop_frames")) {
            std::string log;
            ReadWholeFile(Path("plugin.log"), &log);
            size_t frames = 0;
            for (size_t at = log.find("result=10"); at != std::string::npos;
                 at = log.find("result=10", at + 1))
                ++frames;
            ASSERT_GT(frames, 1u) << log;
            expected += std::to_string(frames - 1) + " samples, not the " +
                        std::to_string(frames) + " frames encoded";
        }
        EXPECT_EQ(run.err, expected + "\n") << c.control;
        std::string kept;
        ASSERT_TRUE(ReadWholeFile(Path("out.m4a"), &kept));
        EXPECT_EQ(kept, "old output") << c.control;
        EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{}) << c.control;
        EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{}) << c.control;
    }
}

// Damaged WAVs run through the whole program: each kind of damage either gives a real MP4 or
// fails with the reason it calls for, on one line, and no output. The outcomes are worked out
// from the file's layout, not asked of the reader the program uses.
TEST_F(M4aEncode, DamagedWavsNeverGiveAnOutputClaimedGood) {
    NativeResult made = FfmpegAdts(Folder(), "-f lavfi -i sine=duration=0.5 -ar 44100 -ac 2",
                                   Path("frames.aac"));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The fake reports its own stream format, so every WAV it is given is encodable.
    AacControl("rate=44100\nchannels=2\nadts=" + Path("frames.aac") + "\n");
    // 16-bit stereo, 2000 frames: RIFF size at 4, fmt at 12 (tag 20, channels 22, rate 24,
    // byte rate 28, block align 32, bits 34), data at 36 (size 40), samples 44 to 8044.
    const std::string base = PcmWav(2, 44100, 16, 2000);
    auto put = [&](size_t at, const std::string& with) {
        std::string bytes = base;
        return bytes.replace(at, with.size(), with);
    };
    auto cut = [&](size_t size) { return base.substr(0, size); };
    const char* const kTruncated =
        "truncated or damaged (a chunk declares more bytes than the file holds)";
    const struct {
        const char* name;
        std::string bytes;
        const char* message;  // nullptr: encoded
    } rows[] = {
        {"whole", base, nullptr},
        {"riff-size", put(4, Le32(12345)), nullptr},  // a wrong RIFF size is ignored
        {"byte-rate", put(28, Le32(1)), nullptr},     // and so is the byte rate
        {"data-size-4", put(40, Le32(4)), nullptr},   // one frame; the rest is not audio
        {"data-size-0", put(40, Le32(0)), nullptr},   // samples follow: the rest of the file
        {"data-size-ones", put(40, Le32(0xFFFFFFFF)), nullptr},
        {"riff-cut", cut(7), "not a RIFF/WAVE file"},
        {"wave-id", put(8, "WAVF"), "not a RIFF/WAVE file"},
        {"rf64-id", put(0, "RF64"), "RF64 file without a ds64 chunk"},
        {"fmt-cut", cut(30), kTruncated},
        {"samples-cut", cut(5000), kTruncated},
        {"data-size-past-end", put(40, Le32(8001)), kTruncated},
        {"fmt-id", put(12, "fmx "), "no fmt chunk"},
        {"fmt-size", put(16, Le32(14)), "fmt chunk too short"},
        {"data-header-cut", cut(40), "no data chunk"},
        {"data-id", put(36, "dat "), "no data chunk"},
        {"tag-float", put(20, Le16(3)),
         "bits per sample not 8, 16, 24 or 32 (32 or 64 for floating point)"},
        {"channels-0", put(22, Le16(0)), "zero channels"},
        {"channels-9", put(22, Le16(9)), "more than 8 channels"},
        {"rate-0", put(24, Le32(0)), "sample rate out of range"},
        {"block-align", put(32, Le16(3)), "block align does not match channels and bits per sample"},
        {"bits-12", put(34, Le16(12)),
         "bits per sample not 8, 16, 24 or 32 (32 or 64 for floating point)"},
        {"data-size-odd", put(40, Le32(7999)), "data chunk ends inside a sample frame"},
    };
    // All at once: each run has files of its own, and the runs take most of the time.
    std::vector<Child> children;
    for (const auto& row : rows) {
        const std::string name = row.name;
        ASSERT_TRUE(WriteWholeFile(Path(name + ".wav"), row.bytes));
        children.push_back(StartEncode(name + ".wav " + name + ".m4a"));
    }
    int good = 0, bad = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        const auto& row = rows[i];
        const std::string name = row.name;
        HostRun run = Wait(children[i]);
        EXPECT_FALSE(run.hung) << name;
        if (run.hung) continue;  // and the others are still waited for
        if (row.message) {
            ++bad;
            ExpectOneLineFailure(run, row.message, Path(name + ".m4a"), name);
            EXPECT_EQ(run.err, "m4a-encode: " + name + ".wav: " + row.message + "\n") << name;
        } else {
            ++good;
            EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
            EXPECT_EQ(run.err, "") << name;
            ExpectValidMp4(Path(name + ".m4a"));
        }
    }
    // Both outcomes, each more than a few times, as the table grows or shrinks.
    EXPECT_GT(good, 5);
    EXPECT_GT(bad, 5);
}

// ---- Faults a user meets, through the built programs ----------------------------------
//
// The real plug-in and MP4 module; the real AAC encoder module where the output's size
// matters, a slow fake one where a run must be caught midway. Every case checks the exit
// status, the message, the old output byte for byte, and that no file of ours is left.

bool WriteWide(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    CloseHandle(file);
    return ok;
}

bool ReadWide(const std::wstring& path, std::string* bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes->clear();
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes->append(buffer, got);
    CloseHandle(file);
    return true;
}

// Whether the file is a whole MP4 file, by the program's own check, and its sample count.
mp4_check::Result CheckMp4(const std::string& bytes) {
    MemorySource memory(bytes);
    return mp4_check::Check(memory.Source());
}

// A native command run in `folder` when the test ends: the next run's clean-up of the test
// folder uses 8-bit names, which the wide and long names some tests make are not.
struct NativeCleanUp {
    std::string folder, command;
    ~NativeCleanUp() { RunNative(folder, "cd " + ShellPath(folder) + " && " + command); }
};

class M4aEncodeFaults : public M4aEncode {
protected:
    void SetUp() override {
        M4aEncode::SetUp();
        if (HasFatalFailure()) return;
        real_ = MakeFolderWith("real", DistDir(), {"enc_m4a.dll", "libmp4v2.dll", "enc_aac.dll"});
        ASSERT_TRUE(WriteWholeFile(Path("old.m4a"), kOld));
    }
    void TearDown() override {
        while (!mounts_.empty()) mounts_.pop_back();  // unmounted newest first
        M4aEncode::TearDown();
    }

    // A new tmpfs (its Windows path, with a separator), or "" where mounting is not allowed.
    std::string Mount(const std::string& options) {
        auto tmpfs = std::make_unique<ScopedTmpfs>(Folder(), options);
        if (!tmpfs->Mounted()) return "";
        mounts_.push_back(std::move(tmpfs));
        return mounts_.back()->Path() + "\\";
    }

    HostRun EncodeWith(const std::string& pluginFolder, const std::string& arguments) {
        return Run("--plugin \"" + pluginFolder + "\\enc_m4a.dll\" --config \"" + Path("cfg.ini") +
                   "\" " + arguments);
    }
    Child StartWith(const std::string& pluginFolder, const std::string& arguments) {
        return Start("--plugin \"" + pluginFolder + "\\enc_m4a.dll\" --config \"" +
                     Path("cfg.ini") + "\" " + arguments);
    }

    // Waits until the slow fake encoder has been called `calls` times.
    bool WaitForEncodeCalls(size_t calls) {
        for (int i = 0; i < 400; ++i) {
            if (AacLog("encode").size() >= calls) return true;
            Sleep(25);
        }
        return false;
    }

    // The signal to the child's own process (found by a token in its command line).
    void Signal(const std::string& token, const std::string& signal) {
        NativeResult k = Native("found=; for p in /proc/[0-9]*; do c=$(tr '\\0' ' ' < $p/cmdline "
                                "2>/dev/null) || continue; case \"$c\" in *m4a-encode*" + token +
                                "*) kill -" + signal + " ${p#/proc/} && found=1;; esac; done; "
                                "test -n \"$found\"");
        EXPECT_EQ(k.exitCode, 0) << "no process to send SIG" << signal << ": " << k.err;
    }

    void ExpectOldOutputAndNothingOfOurs(const std::string& name, const std::string& outputFolder,
                                         const std::string& tempFolder) {
        std::string kept;
        EXPECT_TRUE(ReadWholeFile(Path("old.m4a"), &kept)) << name;
        EXPECT_EQ(kept, kOld) << name << ": the old output changed";
        EXPECT_EQ(FilesOfOurs(outputFolder), std::vector<std::string>{}) << name;
        EXPECT_EQ(FilesOfOurs(tempFolder), std::vector<std::string>{}) << name;
    }

    static constexpr const char* kOld = "the old output, which must survive";
    std::string real_;
    std::vector<std::unique_ptr<ScopedTmpfs>> mounts_;
};

TEST_F(M4aEncodeFaults, FullOrMissingFoldersFailClearlyAndKeepTheOldOutput) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), ToneWav(2, 44100, 16, false, 10.0)));
    const struct {
        const char* name;
        const char* mount;  // tmpfs options; "" = none
        bool asTemp;        // the tmpfs is the temporary folder, else the output's folder
        const char* message;
    } cases[] = {
        {"temporary folder fills up", "size=64k", true,
         "the plug-in showed a message box: Error: Can't write temporary file!\n"
         "m4a-encode: the temporary folder "},
        // The system's own text for ERROR_DISK_FULL (Wine's words differ from Windows').
        {"output drive fills up", "size=64k", false, "m4a-encode: cannot write "},
        {"temporary folder read-only", "ro,size=64k", true, "is not writable"},
        {"temporary folder missing", "", true, "does not exist"},
    };
    for (const auto& c : cases) {
        std::string folder = c.mount[0] ? Mount(c.mount) : Path("no-such-folder") + "\\";
        if (folder.empty()) {
            printf("[  SKIPPED ] %s: cannot mount a tmpfs here (needs root)\n", c.name);
            continue;
        }
        std::string temp = c.asTemp ? folder : TempFolder() + "\\";
        std::string output = c.asTemp ? Path("old.m4a") : folder + "old.m4a";
        if (!c.asTemp) {
            ASSERT_TRUE(WriteWholeFile(output, kOld));
        }
        SetEnvironmentVariableA("TMP", temp.c_str());
        HostRun run = EncodeWith(real_, "in.wav \"" + output + "\"");
        SetEnvironmentVariableA("TMP", (TempFolder() + "\\").c_str());
        printf("%s: exit %d, %s", c.name, run.exitCode, run.err.c_str());
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.name << ": " << run.err;
        EXPECT_FALSE(Contains(run.err, "error ")) << "no bare error numbers: " << run.err;
        std::string kept;
        EXPECT_TRUE(ReadWholeFile(output, &kept));
        EXPECT_EQ(kept, kOld) << c.name;
        EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{}) << c.name;
        if (FileExists(temp)) {
            EXPECT_EQ(FilesOfOurs(temp), std::vector<std::string>{}) << c.name;
        }
        if (!c.asTemp) {
            EXPECT_EQ(FilesOfOurs(folder), std::vector<std::string>{}) << c.name;
        }
    }
}

// Frames of a short input all wait in the host's buffer until the end: a drive too small for
// them still fails with the cause, at that last write.
TEST_F(M4aEncodeFaults, AFullOutputDriveIsReportedWhenTheLastFramesAreWritten) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), ToneWav(2, 44100, 16, false, 1.0)));
    std::string folder = Mount("size=4k");
    if (folder.empty()) {
        printf("[  SKIPPED ] cannot mount a tmpfs here (needs root)\n");
        return;
    }
    const std::string output = folder + "old.m4a";
    ASSERT_TRUE(WriteWholeFile(output, kOld));
    HostRun run = EncodeWith(real_, "in.wav \"" + output + "\"");
    printf("exit %d, %s", run.exitCode, run.err.c_str());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "m4a-encode: cannot write ")) << run.err;
    std::string kept;
    EXPECT_TRUE(ReadWholeFile(output, &kept));
    EXPECT_EQ(kept, kOld);
    EXPECT_EQ(FilesOfOurs(folder), std::vector<std::string>{});
}

// A module without "getMP4LastError" on a temporary folder that fills up: the room left is
// all there is to go by, and it says full.
TEST_F(M4aEncodeFaults, AFullTemporaryFolderIsNamedWhenTheModuleCannotSay) {
    std::string folder = Mount("size=64k");
    if (folder.empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    ASSERT_TRUE(CopyFileTo(WindowsPath(FAKE_LIBMP4V2_NO_GAPLESS_DLL), plugin_ + "\\libmp4v2.dll"));
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 5)));
    std::string results = "results=380";
    for (int i = 0; i < 400; ++i) results += ",380";  // 150 KB: more than the folder holds
    AacControl(results + "\n");
    SetEnvironmentVariableA("TMP", folder.c_str());
    HostRun run = Encode("in.wav out.m4a");
    SetEnvironmentVariableA("TMP", (TempFolder() + "\\").c_str());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("m4a-encode: the plug-in showed a message box: Error: Can't write "
                            "temporary file!\nm4a-encode: the temporary folder " + folder +
                            " is full (", 0), 0u) << run.err;
    EXPECT_FALSE(FileExists(Path("out.m4a")));
}

// Caught midway through a slow encoder: Ctrl+C is seen and cleaned up at once; SIGTERM and
// SIGKILL end a Wine process outright, so what that run left is removed by the next run.
TEST_F(M4aEncodeFaults, InterruptedOrKilledRunsNeverTouchTheOldOutput) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 8)));
    std::string slow = "sleep_ms=40\nresults=";
    for (int i = 0; i < 200; ++i) slow += "380,";
    const struct {
        const char* signal;
        int exitCode;  // -1: any but 0
        const char* message;
    } cases[] = {
        {"INT", 130, "m4a-encode: interrupted (Ctrl+C); the output was not changed\n"},
        {"TERM", -1, nullptr},
        {"KILL", -1, nullptr},
    };
    for (const auto& c : cases) {
        // The token in the configuration file's name finds the child's process.
        std::string token = std::string("faultsig") + c.signal;
        ASSERT_TRUE(WriteWholeFile(Path(token + ".ini"), ""));
        AacControl(slow + "\n");
        DeleteFileA(Path("aac.log").c_str());
        Child child = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                            Path(token + ".ini") + "\" in.wav old.m4a");
        ASSERT_TRUE(WaitForEncodeCalls(3)) << c.signal << ": the run did not get under way";
        Signal(token, c.signal);
        HostRun run = Wait(child, 30000);
        printf("SIG%s: exit %d, stderr: %s\n", c.signal, run.exitCode, run.err.c_str());
        EXPECT_FALSE(run.hung) << c.signal;
        // Wine hands a Windows parent 0 for a process killed by a signal (a Linux shell sees
        // 143 or 137); what counts is that the old output is never replaced.
        if (c.exitCode >= 0) {
            EXPECT_EQ(run.exitCode, c.exitCode) << c.signal;
        }
        if (c.message) {
            EXPECT_EQ(run.err, c.message) << c.signal;
        }
        EXPECT_LT(AacLog("encode").size(), 60u) << c.signal << ": stopped midway";
        if (!c.message) {
            printf("SIG%s left %zu file(s) beside the output, %zu in the temporary folder\n",
                   c.signal, FilesOfOurs(Folder()).size(), FilesOfOurs(TempFolder()).size());
            // The next run clears what the killed one could not.
            AacControl("results=380,380\n");
            HostRun next = Encode("in.wav next.m4a");
            EXPECT_EQ(next.exitCode, 0) << next.err;
        }
        ExpectOldOutputAndNothingOfOurs(c.signal, Folder(), TempFolder());
    }
}

// Changes behind the program's back while it encodes: the input cut short, the plug-in's
// temporary file removed (a cleaner). Both fail the run with a clear message.
TEST_F(M4aEncodeFaults, FilesChangedMidwayFailTheRunAndKeepTheOldOutput) {
    std::string slow = "sleep_ms=40\nresults=";
    for (int i = 0; i < 40; ++i) slow += "380,";
    const struct {
        const char* name;
        std::string command;  // run natively once the encoding is under way
        const char* message;
    } cases[] = {
        {"input shrinks", "truncate -s 300000 " + ShellPath(Path("in.wav")),
         "m4a-encode: the input ended early"},
        {"temporary file removed", "rm -f " + ShellPath(TempFolder()) + "/m4a-encode-*/qz_mp4_*.tmp",
         "m4a-encode: the plug-in showed a message box: Error: Can't write temporary file!\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 8)));
        AacControl(slow + "\n");
        DeleteFileA(Path("aac.log").c_str());
        Child child = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                            Path("cfg.ini") + "\" in.wav old.m4a");
        ASSERT_TRUE(WaitForEncodeCalls(3)) << c.name;
        NativeResult changed = Native(c.command);
        EXPECT_EQ(changed.exitCode, 0) << c.name << ": " << changed.err;
        HostRun run = Wait(child, 30000);
        printf("%s: exit %d, stderr: %s\n", c.name, run.exitCode, run.err.c_str());
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err.compare(0, strlen(c.message), c.message), 0) << c.name << ": " << run.err;
        ExpectOldOutputAndNothingOfOurs(c.name, Folder(), TempFolder());
    }
}

// Two runs on one output at once, a few rounds: each either succeeds with a whole file at
// the output or fails saying why; never success without the output.
TEST_F(M4aEncodeFaults, TwoRunsOnOneOutputNeverSucceedWithoutIt) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 2)));
    std::string results = "sleep_ms=3\nresults=";
    for (int i = 0; i < 30; ++i) results += "380,";
    AacControl(results + "\n");
    int successes = 0;
    for (int round = 0; round < 6; ++round) {
        DeleteFileA(Path("same.m4a").c_str());
        Child first = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                            Path("cfg.ini") + "\" in.wav same.m4a");
        Sleep(DWORD(round * 40));
        Child second = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                             Path("cfg.ini") + "\" in.wav same.m4a");
        HostRun a = Wait(first), b = Wait(second);
        for (const HostRun* run : {&a, &b}) {
            EXPECT_FALSE(run->hung) << round;
            if (run->exitCode == 0) {
                ++successes;
                std::string bytes;
                ASSERT_TRUE(ReadWholeFile(Path("same.m4a"), &bytes)) << "round " << round
                                                                      << ": exit 0, no output";
                mp4_check::Result checked = CheckMp4(bytes);
                EXPECT_EQ(checked.problem, nullptr) << round << ": " << checked.problem;
            } else {
                EXPECT_EQ(run->exitCode, 1) << round;
                EXPECT_EQ(run->err.compare(0, 12, "m4a-encode: "), 0) << round << ": " << run->err;
            }
        }
        EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{}) << round;
        EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{}) << round;
    }
    printf("%d of 12 runs succeeded\n", successes);
    EXPECT_GT(successes, 0);
}

// ---- Names checked before encoding; causes named; every file of a run in its run folders ----

// Each destination name that cannot work is refused before any encoder exists, with its own
// message; an existing file stays as it was.
TEST_F(M4aEncodeFaults, DestinationNamesThatCannotWorkAreRefusedBeforeEncoding) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 4410)));
    AacControl("results=380,380\n");
    ASSERT_TRUE(CreateDirectoryA(Path("a-folder.m4a").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("locked.m4a"), kOld));
    ASSERT_TRUE(WriteWholeFile(Path("ro.m4a"), kOld));
    ASSERT_TRUE(SetFileAttributesA(Path("ro.m4a").c_str(), FILE_ATTRIBUTE_READONLY));
    // Held as a player holds what it plays: shared for reading and writing, not for removal.
    HANDLE player = CreateFileA(Path("locked.m4a").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(player, INVALID_HANDLE_VALUE);
    const std::string longName(300, 'x');
    const struct {
        std::string output, message;
    } cases[] = {
        {"\"\"", "the output file's name is empty"},
        {"NUL", "NUL: that is the name of a device, not of a file"},
        {"CON", "CON: that is the name of a device, not of a file"},
        {"aux.m4a", "aux.m4a: that is the name of a device, not of a file"},
        {"com1.m4a", "com1.m4a: that is the name of a device, not of a file"},
        {"\"out*.m4a\"", "out*.m4a: a file name cannot hold the wildcards * or ?"},
        {"\"a?.m4a\"", "a?.m4a: a file name cannot hold the wildcards * or ?"},
        {"\"bad|name.m4a\"", "bad|name.m4a: a file name cannot hold < > : \" | or control "
                              "characters"},
        {longName + ".m4a", longName + ".m4a: the file name is too long (304 characters, 304 "
                                       "bytes; at most 255)"},
        {"a-folder.m4a", "cannot replace a-folder.m4a: it is a folder"},
        {"locked.m4a", "cannot replace locked.m4a: another program has it open"},
        {"ro.m4a", "cannot replace ro.m4a: it is read-only"},
        {"missing\\out.m4a", "cannot create missing\\out.m4a: no such folder"},
    };
    for (const auto& c : cases) {
        DeleteFileA(Path("aac.log").c_str());
        HostRun run = EncodeWith(real_, "in.wav " + c.output);
        EXPECT_EQ(run.exitCode, 1) << c.output;
        EXPECT_EQ(run.err, "m4a-encode: " + c.message + "\n") << c.output;
        EXPECT_EQ(AacLog("create").size(), 0u) << c.output << ": found only after set-up";
    }
    CloseHandle(player);
    for (const char* kept : {"locked.m4a", "ro.m4a"}) {
        std::string bytes;
        EXPECT_TRUE(ReadWholeFile(Path(kept), &bytes));
        EXPECT_EQ(bytes, kOld) << kept;
    }
    SetFileAttributesA(Path("ro.m4a").c_str(), FILE_ATTRIBUTE_NORMAL);
    ExpectOldOutputAndNothingOfOurs("names", Folder(), TempFolder());
}

// A set-up the plug-in cannot complete names the companion or the folder at fault, never the
// input's format.
TEST_F(M4aEncodeFaults, SetUpFailuresNameTheirCause) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 4410)));
    AacControl("results=380,380\n");
    std::string aac, mp4, plugin;
    ASSERT_TRUE(ReadWholeFile(real_ + "\\enc_aac.dll", &aac));
    ASSERT_TRUE(ReadWholeFile(real_ + "\\libmp4v2.dll", &mp4));
    ASSERT_TRUE(ReadWholeFile(real_ + "\\enc_m4a.dll", &plugin));
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"truncated AAC module", "enc_aac.dll", aac.substr(0, aac.size() / 2),
         "the plug-in cannot encode: enc_aac.dll cannot be loaded: "},
        {"empty AAC module", "enc_aac.dll", "",
         "the plug-in cannot encode: enc_aac.dll cannot be loaded: "},
        {"the MP4 module as the AAC module", "enc_aac.dll", mp4,
         "the plug-in cannot encode: enc_aac.dll is not the module the plug-in needs (no export "
         "CreateAudio3)"},
        {"the plug-in as the AAC module", "enc_aac.dll", plugin,  // CreateAudio3 alone
         "the plug-in cannot encode: enc_aac.dll is not the module the plug-in needs (no export "
         "GetDestChannelInfo)"},
        {"the AAC module as the MP4 module", "libmp4v2.dll", aac,
         "the plug-in cannot encode: libmp4v2.dll is not the module the plug-in needs (no export "
         "getMP4Lib)"},
        {"truncated MP4 module", "libmp4v2.dll", mp4.substr(0, 3000),
         "the plug-in cannot encode: libmp4v2.dll cannot be loaded: "},
    };
    int number = 0;
    for (const auto& c : cases) {
        std::string folder = MakeFolderWith("setup" + std::to_string(++number), real_,
                                            {"enc_m4a.dll", "libmp4v2.dll", "enc_aac.dll"});
        ASSERT_TRUE(WriteWholeFile(folder + "\\" + c.file, c.bytes));
        HostRun run = EncodeWith(folder, "in.wav old.m4a");
        printf("%s: %s", c.name, run.err.c_str());
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err.compare(0, 12 + strlen(c.message), "m4a-encode: " + std::string(c.message)),
                  0) << c.name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
        EXPECT_FALSE(Contains(run.err, "%1")) << run.err;
        ExpectOldOutputAndNothingOfOurs(c.name, Folder(), TempFolder());
    }
}

// A temporary folder outside the code page, or long but within the plug-in's limits, works; a
// folder whose path leaves no room for the plug-in's 8-bit names is named.
TEST_F(M4aEncodeFaults, FoldersReachThePluginOrAreNamedWhenTheyCannot) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 4410)));
    AacControl("results=380,380\n");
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
    const std::string pluginWide = Path("\xE3\x83\x97\xE3\x83\xA9\xE3\x82\xB0\xE3\x82\xA4\xE3\x83\xB3");  // プラグイン
    ASSERT_TRUE(CreateDirectoryW(Wide(pluginWide).c_str(), nullptr));
    for (const std::string* folder : {&pluginLong, &pluginTooLong, &pluginWide})
        for (const char* module : {"enc_m4a.dll", "libmp4v2.dll", "enc_aac.dll"})
            ASSERT_TRUE(CopyFileW(Wide(real_ + "\\" + module).c_str(),
                                  Wide(*folder + "\\" + module).c_str(), FALSE));
    const struct {
        const char* name;
        std::string temp, plugin, message;  // message "" = success
    } cases[] = {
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
    for (const auto& c : cases) {
        SetEnvironmentVariableW(L"TMP", Wide(c.temp).c_str());
        HostRun run = EncodeWith(c.plugin, "in.wav out.m4a");
        SetEnvironmentVariableA("TMP", (TempFolder() + "\\").c_str());
        printf("%s: exit %d, %s", c.name, run.exitCode, run.err.c_str());
        if (c.message.empty()) {
            EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
            EXPECT_TRUE(FileExists(Path("out.m4a"))) << c.name;
            DeleteFileA(Path("out.m4a").c_str());
        } else {
            ExpectOneLineFailure(run, c.message, Path("out.m4a"), c.name);
        }
        WIN32_FIND_DATAW found;
        HANDLE left = FindFirstFileW(Wide(c.temp + "m4a-encode-*").c_str(), &found);
        EXPECT_EQ(left, INVALID_HANDLE_VALUE) << c.name << ": a run folder was left";
        if (left != INVALID_HANDLE_VALUE) FindClose(left);
    }
}

// The plug-in finished its file but could not put it in place: the cause is named, its file
// goes, and a file that vanished with its folder gets no second message.
TEST_F(M4aEncodeFaults, AFailedFinishSaysWhyAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 4)));
    std::string slow = "sleep_ms=40\nresults=";
    for (int i = 0; i < 40; ++i) slow += "380,";
    AacControl(slow + "\n");
    ASSERT_TRUE(CreateDirectoryA(Path("dest").c_str(), nullptr));
    Child child = StartWith(plugin_, "in.wav dest\\out.m4a");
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

    // A copy that failed on a full drive, through the fake plug-in, which leaves a 1 MB
    // temporary file behind as the real one does then.
    std::string fake = MakeFolderWith("fake", WindowsPath(FAKE_PLUGIN_FOLDER), {"fake_plugin.dll"});
    SetEnvironmentVariableA("FAKE_PLUGIN_CONTROL", Path("plugin-control.txt").c_str());
    ASSERT_TRUE(WriteWholeFile(Path("plugin-control.txt"),
                               "keep_temp=1000000\nbox=Can't write destination file!\n"));
    std::string full = Mount("size=64k");
    const std::string output = full.empty() ? Path("out.m4a") : full + "out.m4a";
    run = Run("--plugin \"" + fake + "\\fake_plugin.dll\" --config cfg.ini in.wav \"" + output +
              "\"");
    printf("full drive: exit %d, %s", run.exitCode, run.err.c_str());
    lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "m4a-encode: the plug-in showed a message box: Error: Can't write "
                        "destination file!");
    const std::string cause = "m4a-encode: the finished MP4 file (1000000 bytes) could not be "
                              "put in place of " + output;
    if (full.empty()) {
        printf("[  SKIPPED ] the full drive: cannot mount a tmpfs here (needs root)\n");
        EXPECT_EQ(lines[1], cause);
    } else {
        EXPECT_EQ(lines[1].rfind(cause + ": its drive is full (", 0), 0u) << lines[1];
        EXPECT_EQ(FilesOfOurs(full), std::vector<std::string>{});
    }
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{}) << "the 1 MB file stayed";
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
// that of a live process (this test's) where the next run did not get it by itself.
TEST_F(M4aEncodeFaults, AKilledRunsFilesGoWithTheNextRunWhateverItsId) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 8)));
    std::string slow = "sleep_ms=40\nresults=";
    for (int i = 0; i < 200; ++i) slow += "380,";
    int reused = 0;
    for (int round = 0; round < 3; ++round) {
        AacControl(slow + "\n");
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
        Child next = StartWith(real_, "in.wav next.m4a");
        if (next.process.dwProcessId == killedId) ++reused;
        HostRun run = Wait(next);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ExpectOldOutputAndNothingOfOurs(token, Folder(), TempFolder());
    }
    printf("the next run had the killed run's id in %d of 3 rounds by itself\n", reused);
}

// A run's files are never taken by another run's sweep, not even in the moment when the
// plug-in has closed its temporary file and not yet moved it (the fake plug-in stretches that
// moment to two seconds); runs starting while others finish all succeed.
TEST_F(M4aEncodeFaults, RunsStartingWhileOthersFinishTakeNothingOfTheirs) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100)));
    AacControl("results=380,380\n");
    std::string fake = MakeFolderWith("fake", WindowsPath(FAKE_PLUGIN_FOLDER), {"fake_plugin.dll"});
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
    // Sweeps of the same temporary and output folders while the file is held by nobody.
    for (int i = 0; i < 3; ++i) {
        HostRun other = EncodeWith(real_, "in.wav b" + std::to_string(i) + ".m4a");
        EXPECT_EQ(other.exitCode, 0) << other.err;
    }
    EXPECT_EQ(WaitForSingleObject(slow.process.hProcess, 0), DWORD(WAIT_TIMEOUT))
        << "the window closed before the other runs were done: the test proves nothing";
    HostRun run = Wait(slow);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string log;
    ReadWholeFile(Path("plugin.log"), &log);
    EXPECT_TRUE(Contains(log, "finish moved=1")) << log;
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(Path("a.m4a"), &bytes));
    EXPECT_EQ(CheckMp4(bytes).problem, nullptr);

    // Staggered starts: each run's sweep meets the others at every stage.
    std::string results = "sleep_ms=2\nresults=";
    for (int i = 0; i < 30; ++i) results += "380,";
    AacControl(results + "\n");
    std::vector<Child> runs;
    for (int i = 0; i < 6; ++i) {
        runs.push_back(StartWith(real_, "in.wav s" + std::to_string(i) + ".m4a"));
        Sleep(30);
    }
    for (int i = 0; i < 6; ++i) {
        HostRun r = Wait(runs[size_t(i)]);
        EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
        EXPECT_TRUE(FileExists(Path("s" + std::to_string(i) + ".m4a"))) << i;
    }
    ExpectOldOutputAndNothingOfOurs("staggered", Folder(), TempFolder());
}

// Names the 8-bit code page cannot hold reach the right files; nothing is mapped to a
// look-alike (an existing "cafe.m4a" stays as it was).
TEST_F(M4aEncodeFaults, NamesOutsideTheCodePageReachTheRightFiles) {
    const std::string wav = PcmWav(2, 44100, 16, 4410);
    NativeCleanUp removeWideNames{Folder(), "LC_ALL=C find . -mindepth 1 -maxdepth 1 "
                                            "-name '*[! -~]*' -exec rm -rf {} +"};
    const std::string folder = Path("\xE5\x87\xBA\xE5\x8A\x9B");  // 出力
    ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
    const struct {
        std::string input, output;
    } cases[] = {
        {"caf\xC3\xA9.wav", "caf\xC3\xA9.m4a"},                                       // café
        {"\xE6\x97\xA5\xE6\x9C\xAC.wav", "\xE9\x9F\xB3 \xE2\x99\xAA \xF0\x9F\x8E\xB5.m4a"},  // 日本 → 音 ♪ 🎵
        {"in.wav", folder + "\\\xE9\x9F\xB3.m4a"},                                    // 出力\音
    };
    ASSERT_TRUE(WriteWholeFile(Path("cafe.m4a"), kOld));
    ASSERT_TRUE(WriteWholeFile(Path("cafe.wav"), "not a wav"));
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteWide(Wide(Path(c.input)), wav)) << c.input;
        AacControl("results=380,380,380\n");
        HostRun run = Encode("\"" + c.input + "\" \"" + c.output + "\"");
        EXPECT_EQ(run.exitCode, 0) << c.output << ": " << run.err;
        std::string bytes;
        std::string output = c.output.find('\\') == std::string::npos ? Path(c.output) : c.output;
        ASSERT_TRUE(ReadWide(Wide(output), &bytes)) << c.output;
        EXPECT_EQ(CheckMp4(bytes).samples, 3u) << c.output;
    }
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(Path("cafe.m4a"), &kept));
    EXPECT_EQ(kept, kOld) << "a look-alike name was written";
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// WAVs as tools write them: to a pipe (sizes left open), RF64; and the damaged forms that
// must stay errors. Every sample frame reaches the encoder.
TEST_F(M4aEncodeFaults, WavsAsToolsWriteThemAreReadWhole) {
    NativeResult made = Native(
        "ffmpeg -v error -y -f lavfi -i sine=duration=1.5 -ac 2 -ar 44100 -c:a pcm_s16le -f wav - "
        "| cat > " + ShellPath(Path("piped.wav")) +
        " && ffmpeg -v error -y -f lavfi -i sine=duration=1.5 -ac 2 -ar 44100 -c:a pcm_s16le "
        "-rf64 always " + ShellPath(Path("rf64.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string samples = Samples(44100, 2, 16);
    const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
    ASSERT_TRUE(WriteWholeFile(Path("zero.wav"), Riff(fmt + Chunk("data", samples, 0), 0)));
    ASSERT_TRUE(WriteWholeFile(Path("twodata.wav"),
                               Riff(fmt + Chunk("data", "") + Chunk("data", samples))));
    std::string piped;
    ASSERT_TRUE(ReadWholeFile(Path("piped.wav"), &piped));
    ASSERT_EQ(piped.compare(0, 4, "RIFF"), 0);
    const struct {
        const char* file;
        uint64_t frames;  // 0: refused
        const char* message;
    } cases[] = {
        {"piped.wav", 66150, nullptr},
        {"rf64.wav", 66150, nullptr},
        {"zero.wav", 44100, nullptr},
        {"twodata.wav", 0, "an empty data chunk comes before another data chunk"},
    };
    for (const auto& c : cases) {
        AacControl("results=380,380\n");
        DeleteFileA(Path("aac.log").c_str());
        HostRun run = Encode(std::string(c.file) + " old.m4a");
        uint64_t fed = 0;
        for (const LogLine& line : AacLog("encode")) fed += line.Number("inputBytes");
        if (c.frames) {
            EXPECT_EQ(run.exitCode, 0) << c.file << ": " << run.err;
            EXPECT_EQ(fed, c.frames * 4) << c.file << ": every sample frame";
            ASSERT_TRUE(WriteWholeFile(Path("old.m4a"), kOld));
        } else {
            EXPECT_EQ(run.exitCode, 1) << c.file;
            EXPECT_TRUE(Contains(run.err, c.message)) << c.file << ": " << run.err;
            EXPECT_EQ(fed, 0u);
        }
        ExpectOldOutputAndNothingOfOurs(c.file, Folder(), TempFolder());
    }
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
    } cases[] = {
        {Path("a-folder.ini"), "192", 0, "conf:192000"},
        {Path("missing\\cfg.ini"), "96", 0, "conf:96000"},
        {Path("missing\\cfg.ini"), "", 1, "cannot read the configuration file"},
        {Path("absent.ini"), "", 1, "absent.ini: File not found"},
        {Path("a-folder.ini"), "", 1, "is a folder"},
    };
    for (const auto& c : cases) {
        AacControl("results=380,380\n");
        DeleteFileA(Path("aac.log").c_str());
        std::string bitrate = c.bitrate.empty() ? "" : "--bitrate " + c.bitrate + " ";
        HostRun run = Run("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" + c.config +
                          "\" " + bitrate + "in.wav old.m4a");
        EXPECT_EQ(run.exitCode, c.exitCode) << c.config << " " << c.bitrate << ": " << run.err;
        if (c.exitCode == 0) {
            std::vector<LogLine> create = AacLog("create");
            ASSERT_EQ(create.size(), 1u);
            EXPECT_EQ(create[0].Text("conf"), c.expect) << c.config;
            ASSERT_TRUE(WriteWholeFile(Path("old.m4a"), kOld));
        } else {
            EXPECT_TRUE(Contains(run.err, c.expect)) << run.err;
        }
        EXPECT_FALSE(FileExists(Path("missing"))) << "nothing is created for the setting";
        ExpectOldOutputAndNothingOfOurs(c.config, Folder(), TempFolder());
    }
}

// Floating-point WAVs reach the encoder as the same samples in 32-bit integers would: the
// real AAC module's stream is byte for byte the one from the integer file, clipped samples
// included, and the clipped ones are counted.
TEST_F(M4aEncodeFaults, FloatWavsGiveTheStreamOfTheSameIntegerSamples) {
    const uint32_t frames = 44100;
    std::string ints, floats, doubles;
    std::string clippedInts, clippedFloats;
    uint32_t clips = 0;
    for (uint32_t i = 0; i < frames * 2; ++i) {
        // Multiples of 2^16: exact as floats.
        double phase = (i / 2) * 2 * 3.141592653589793 * 440 / 44100.0;
        int32_t v = int32_t(lround(20000 * sin(phase))) * 65536;
        double x = v / 2147483648.0;
        float f = float(x);
        uint32_t f32;
        memcpy(&f32, &f, 4);
        uint64_t f64;
        memcpy(&f64, &x, 8);
        ints += Le32(uint32_t(v));
        floats += Le32(f32);
        doubles += Le32(uint32_t(f64)) + Le32(uint32_t(f64 >> 32));
        // Every 100th sample far beyond full scale, either way, for the clipping pair.
        double loud = i % 100 ? x : (i % 200 ? 1.5 : -3.0);
        int32_t clipped = i % 100 ? v : (i % 200 ? INT32_MAX : INT32_MIN);
        clips += i % 100 == 0;
        float lf = float(loud);
        memcpy(&f32, &lf, 4);
        clippedFloats += Le32(f32);
        clippedInts += Le32(uint32_t(clipped));
    }
    const struct {
        const char* name;
        std::string wav;
        std::string message;  // "" for none
    } files[] = {
        {"int", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 32)) + Chunk("data", ints)), ""},
        {"float", Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + Chunk("data", floats)), ""},
        {"double",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 64, 64, FloatSubtype())) +
              Chunk("data", doubles)),
         ""},
        {"clipped-int",
         Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 32)) + Chunk("data", clippedInts)), ""},
        {"clipped-float",
         Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + Chunk("data", clippedFloats)),
         "m4a-encode: " + std::to_string(clips) + " of " + std::to_string(frames * 2) +
             " samples were beyond full scale and clipped\n"},
    };
    std::map<std::string, std::string> streams;
    for (const auto& f : files) {
        std::string name = f.name;
        ASSERT_TRUE(WriteWholeFile(Path(name + ".wav"), f.wav));
        HostRun run = EncodeWith(real_, name + ".wav");
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
        EXPECT_EQ(run.err, f.message) << name;
        NativeResult stream = Native("ffmpeg -v error -i " + ShellPath(Path(name + ".m4a")) +
                                     " -c:a copy -f adts -");
        EXPECT_EQ(stream.exitCode, 0) << name << ": " << stream.err;
        EXPECT_GT(stream.out.size(), 10000u) << name;
        streams[name] = stream.out;
    }
    EXPECT_TRUE(streams["float"] == streams["int"]);
    EXPECT_TRUE(streams["double"] == streams["int"]);
    EXPECT_TRUE(streams["clipped-float"] == streams["clipped-int"]);
    EXPECT_FALSE(streams["clipped-int"] == streams["int"]) << "the clipped samples are heard";
}

// Ctrl+Break as Windows delivers it: a thread started in the process at kernelbase's
// CtrlRoutine with the event as its argument (GenerateConsoleCtrlEvent fails under Wine, which
// gives the programs no real console). kernelbase lies at the same address in every process.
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

TEST_F(M4aEncodeFaults, CtrlBreakEndsTheRunWith130AndKeepsTheOldOutput) {
    ASSERT_NE(CtrlRoutine(), nullptr) << "kernelbase exports no CtrlRoutine";
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), PcmWav(2, 44100, 16, 44100 * 8)));
    std::string slow = "sleep_ms=40\nresults=";
    for (int i = 0; i < 200; ++i) slow += "380,";
    AacControl(slow + "\n");
    Child child = Start("--plugin \"" + plugin_ + "\\enc_m4a.dll\" --config \"" +
                        Path("cfg.ini") + "\" in.wav old.m4a");
    ASSERT_TRUE(WaitForEncodeCalls(3)) << "the run did not get under way";
    SendCtrlBreak(child);
    HostRun run = Wait(child, 30000);
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 130);
    EXPECT_EQ(run.err, "m4a-encode: interrupted (Ctrl+Break); the output was not changed\n");
    EXPECT_LT(AacLog("encode").size(), 60u) << "stopped midway";
    ExpectOldOutputAndNothingOfOurs("Ctrl+Break", Folder(), TempFolder());
}

// RF64 written to a pipe, through the whole chain with the real modules: the file holds every
// input sample. The damaged forms fail with the reader's reason and leave the old output.
TEST_F(M4aEncodeFaults, StreamedRf64IsEncodedWholeAndDamagedWavsKeepTheOldOutput) {
    NativeResult made = Native(
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1.5 -ac 2 -ar 44100 "
        "-c:a pcm_s16le -rf64 always -f wav - | cat > " + ShellPath(Path("streamed.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string streamed;
    ASSERT_TRUE(ReadWholeFile(Path("streamed.wav"), &streamed));
    ASSERT_EQ(streamed.compare(0, 4, "RF64"), 0);
    ASSERT_EQ(streamed.compare(20, 24, std::string(24, '\0')), 0) << "ds64's sizes are not 0";

    const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
    const std::string rf64 = "RF64" + Le32(0xFFFFFFFF) + "WAVE";
    const struct {
        const char* name;
        std::string wav;
        const char* message;
    } bad[] = {
        {"stray.wav",
         Riff(Chunk("data", Samples(2, 2, 16)) + fmt + Chunk("data", Samples(22050, 2, 16))),
         "stray.wav: the data chunk comes before the fmt chunk"},
        {"wrap.wav",
         rf64 + Chunk("ds64", std::string(8, '\0') + Le32(0xFFFFFFF0) + Le32(0xFFFFFFFF) +
                                  std::string(12, '\0')) +
             fmt + Chunk("data", Samples(22050, 2, 16), 0xFFFFFFFF),
         "wrap.wav: truncated or damaged (a chunk declares more bytes than the file holds)"},
        {"nothing.wav",
         rf64 + Chunk("ds64", std::string(28, '\0')) + fmt + Chunk("data", "ab", 0xFFFFFFFF),
         "nothing.wav: the data chunk holds no whole sample frame"},
    };
    for (const auto& c : bad) {
        ASSERT_TRUE(WriteWholeFile(Path(c.name), c.wav));
        HostRun run = EncodeWith(real_, std::string(c.name) + " old.m4a");
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err, std::string("m4a-encode: ") + c.message + "\n") << c.name;
        ExpectOldOutputAndNothingOfOurs(c.name, Folder(), TempFolder());
    }

    HostRun run = EncodeWith(real_, "streamed.wav old.m4a");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectValidMp4(Path("old.m4a"));
    // The stated length is the input's; the decode holds it after the 1600 priming samples
    // the edit list skips, then the rest of the last frame.
    NativeResult probe = Native("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " +
                                ShellPath(Path("old.m4a")));
    EXPECT_EQ(probe.out, "66150\n") << probe.err;
    const size_t frames = (66150 + 1600 + 1023) / 1024;
    EXPECT_EQ(Decode(Path("old.m4a")).size(), (frames * 1024 - 1600) * 4);
}


// ---- Several inputs in one run ----------------------------------------------------------

// The stated length (ffprobe's duration_ts) of each file, one native call for all of them; a
// file ffprobe complains about shows in `err`.
NativeResult ProbeLengths(const std::string& scratch, const std::vector<std::string>& files) {
    std::string command;
    for (const std::string& file : files)
        command += "ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " +
                   ShellPath(file) + " || echo failed; ";
    return RunNative(scratch, command);
}

// Eight jobs at once with the real modules: inputs of different lengths, rates and channels,
// from a folder (its .wav files in any case, in the order of their names, not its subfolder
// nor other files) and one loose file, into -o DIR. Every output is whole and exactly as
// long as its input.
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
        {"loose.wav", 2, 44100, 0.6, "out\\loose.m4a"},
    };
    std::vector<std::string> outputs;
    for (const auto& f : files) {
        ASSERT_TRUE(WriteWholeFile(Path(f.input), ToneWav(f.channels, f.rate, 16, false, f.seconds)));
        outputs.push_back(Path(f.output));
    }
    ASSERT_TRUE(WriteWholeFile(Path("album\\notes.txt"), "not an input"));
    ASSERT_TRUE(WriteWholeFile(Path("album\\sub\\deeper.wav"), PcmWav(2, 44100, 16, 100)));

    HostRun run = EncodeWith(real_, "-j 8 --progress -o out album loose.wav");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // One line per file, in any order, and the summary.
    for (const auto& f : files)
        EXPECT_TRUE(Contains(run.err, std::string("done ") + f.output + " ("))
            << f.output << " in\n" << run.err;
    EXPECT_TRUE(Contains(run.err, "encoded 9 of 9 files, ")) << run.err;
    EXPECT_EQ(ListFolder(Path("out")).size(), 9u) << "nothing but the nine outputs";
    EXPECT_FALSE(FileExists(Path("out\\deeper.m4a"))) << "a subfolder was taken";

    NativeResult probe = ProbeLengths(Folder(), outputs);
    EXPECT_EQ(probe.err, "");
    std::vector<std::string> lengths = Lines(probe.out);
    ASSERT_GE(lengths.size(), 9u) << probe.out;
    for (size_t i = 0; i < 9; ++i) {
        wav_reader::Layout format;
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(Path(files[i].input), &bytes));
        ASSERT_EQ(ReadWav(bytes, &format), wav_reader::Error::None);
        EXPECT_EQ(lengths[i], std::to_string(format.dataBytes / format.blockAlign))
            << files[i].output;
        std::string made;
        ASSERT_TRUE(ReadWholeFile(outputs[i], &made)) << files[i].output;
        EXPECT_EQ(CheckMp4(made).problem, nullptr) << files[i].output;
    }
    // The same audio as each file encoded alone: nothing of one job reached another's stream.
    for (size_t i : {size_t(0), size_t(3)}) {
        HostRun alone = EncodeWith(real_, "\"" + std::string(files[i].input) + "\" alone.m4a");
        ASSERT_EQ(alone.exitCode, 0) << alone.err;
        EXPECT_TRUE(Decode(Path("alone.m4a")) == Decode(outputs[i])) << files[i].output;
    }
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
    AacControl("results=380,380\n");
    HostRun run = Encode("-j 2 disc d.wav");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "m4a-encode: disc\\b.wav: not a RIFF/WAVE file\n");
    for (const char* made : {"disc\\a.m4a", "disc\\c.m4a", "d.m4a"}) {
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(Path(made), &bytes)) << made;
        EXPECT_EQ(CheckMp4(bytes).samples, 2u) << made;
    }
    EXPECT_FALSE(FileExists(Path("disc\\b.m4a")));
    EXPECT_EQ(AacLog("create").size(), 3u);
    EXPECT_EQ(AacLog("destroy").size(), 3u);
    EXPECT_EQ(FilesOfOurs(Path("disc")), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});

    // Two inputs that would give one output: refused before anything is encoded.
    ASSERT_TRUE(CreateDirectoryA(Path("other").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("other\\a.wav"), wav));
    ASSERT_TRUE(CreateDirectoryA(Path("all").c_str(), nullptr));
    DeleteFileA(Path("aac.log").c_str());
    run = Encode("-o all disc\\a.wav other\\a.wav");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.err, "m4a-encode: disc\\a.wav and other\\a.wav would both be encoded into "
                       "all\\a.m4a; nothing was encoded\n");
    EXPECT_EQ(ListFolder(Path("all")), std::vector<std::string>{});
    EXPECT_EQ(AacLog("create").size(), 0u);
}

// An interrupt in a batch stops every job: the outputs finished before it stay (they are
// whole), every other destination keeps what it held, and nothing of the run is left. Sent as
// Ctrl+Break, as above: the child's group ignores Ctrl+C, and both take the same way.
TEST_F(M4aEncodeFaults, AnInterruptInABatchKeepsFinishedAndOldOutputsAndLeavesNothing) {
    ASSERT_NE(CtrlRoutine(), nullptr) << "kernelbase exports no CtrlRoutine";
    ASSERT_TRUE(WriteWholeFile(Path("a-short.wav"), PcmWav(2, 44100, 16, 100)));
    // A minute each: 160 slow calls, where the short file takes three.
    const std::string minute = PcmWav(2, 44100, 16, 44100 * 60);
    for (const char* name : {"b.wav", "c.wav", "d.wav"})
        ASSERT_TRUE(WriteWholeFile(Path(name), minute));
    ASSERT_TRUE(WriteWholeFile(Path("b.m4a"), kOld));
    ASSERT_TRUE(WriteWholeFile(Path("d.m4a"), kOld));
    AacControl("sleep_ms=40\nresults=380,380\n");
    Child child = StartWith(plugin_, "-j 2 a-short.wav b.wav c.wav d.wav");
    bool shortDone = false;
    for (int i = 0; i < 400 && !shortDone; ++i) {
        shortDone = FileExists(Path("a-short.m4a"));
        if (!shortDone) Sleep(25);
    }
    ASSERT_TRUE(shortDone) << "the short file was not finished";
    ASSERT_TRUE(WaitForEncodeCalls(8)) << "the run did not get under way";
    SendCtrlBreak(child);
    HostRun run = Wait(child, 30000);
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 130);
    EXPECT_EQ(run.err, "m4a-encode: interrupted (Ctrl+Break); 1 of 4 files were finished before it "
                       "and kept, no other output was changed\n");
    EXPECT_LT(AacLog("encode").size(), 120u) << "stopped midway";
    EXPECT_EQ(AacLog("create").size(), AacLog("destroy").size());
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(Path("a-short.m4a"), &bytes));
    EXPECT_EQ(CheckMp4(bytes).problem, nullptr);
    for (const char* kept : {"b.m4a", "d.m4a"}) {
        ASSERT_TRUE(ReadWholeFile(Path(kept), &bytes)) << kept;
        EXPECT_TRUE(bytes == kOld) << kept << ": the old output changed";
    }
    EXPECT_FALSE(FileExists(Path("c.m4a")));
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

// ---- FLAC inputs and tags -----------------------------------------------------------------

// The items mutagen reads from each file (by its index in `files`), one "index|key=value" line
// each; a cover as "covr=<format>:<bytes>", several values joined by ";".
std::vector<std::map<std::string, std::string>> MutagenItems(
    const std::string& scratch, const std::vector<std::string>& files) {
    std::string command =
        "/usr/bin/python3 -c \"import sys, mutagen.mp4\n"
        "for i, path in enumerate(sys.argv[1:]):\n"
        "  for key, values in mutagen.mp4.MP4(path).tags.items():\n"
        "    for v in values:\n"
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

// FLAC files of the same samples as WAV files give the same AAC stream; FLAC comments and
// pictures, and a WAV's LIST/INFO as FFmpeg writes it, reach the output with the command
// line's items over them; the gapless numbers and the samples do not change with the tags.
TEST_F(M4aEncodeFaults, FlacInputsAndTagsInABatch) {
    ASSERT_TRUE(WriteWholeFile(Path("s16.wav"), ToneWav(2, 44100, 16, false, 1.5)));
    ASSERT_TRUE(WriteWholeFile(Path("s24.wav"), ToneWav(6, 48000, 24, false, 0.8)));
    const std::string png = ShellPath(Path("cover.png")), jpg = ShellPath(Path("cover.jpg"));
    NativeResult made = Native(
        "set -e; ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 " + png +
        "; ffmpeg -v error -f lavfi -i color=blue:s=16x16 -frames:v 1 " + jpg +
        "; ffmpeg -v error -i " + ShellPath(Path("s16.wav")) + " -i " + png +
        " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic -c:a flac"
        " -metadata TITLE='Tïtle' -metadata ARTIST=Flac -metadata ALBUM=Alb -metadata DATE=2020"
        " -metadata TRACKNUMBER=3 -metadata TRACKTOTAL=9 -metadata MOOD=calm " +
        ShellPath(Path("s16f.flac")) + "; ffmpeg -v error -i " + ShellPath(Path("s24.wav")) +
        " -c:a flac -sample_fmt s32 " + ShellPath(Path("s24f.flac")) +
        "; ffmpeg -v error -i " + ShellPath(Path("s16.wav")) +
        " -c:a copy -metadata title=Info -metadata artist=Wav " + ShellPath(Path("info.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The same FLAC file behind an ID3v2 tag (one TIT2 frame), as some taggers leave it.
    std::string flac24;
    ASSERT_TRUE(ReadWholeFile(Path("s24f.flac"), &flac24));
    const std::string frame = std::string("TIT2\0\0\0\x03\0\0\0id", 13);
    ASSERT_TRUE(WriteWholeFile(Path("s24id3.flac"), std::string("ID3\x03\0\0\0\0\0", 9) +
                                                        char(frame.size()) + frame + flac24));
    ASSERT_TRUE(CreateDirectoryA(Path("out").c_str(), nullptr));

    HostRun run = EncodeWith(real_, "-j 8 -q -o out --composer Cmp --tag Mood=sunny s16.wav "
                                    "s16f.flac s24.wav s24f.flac info.wav s24id3.flac");
    ASSERT_FALSE(run.hung);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    HostRun lone = EncodeWith(real_, "--no-input-tags --artist Cmd --cover cover.jpg s16f.flac "
                                     "lone.m4a");
    ASSERT_EQ(lone.exitCode, 0) << lone.err;

    // The LIST/INFO of a WAV on stdin, a pipe (kept in the run's folder) or a file.
    for (bool pipe : {true, false}) {
        std::string out = pipe ? "piped.m4a" : "redirected.m4a";
        Child child = Start("--plugin \"" + real_ + "\\enc_m4a.dll\" --config \"" +
                                Path("cfg.ini") + "\" - " + out,
                            "", ChildStdin(Path("info.wav"), pipe));
        HostRun fed = Wait(child);
        ASSERT_EQ(fed.exitCode, 0) << out << ": " << fed.err;
    }

    const std::vector<std::string> outputs = {Path("out\\s16.m4a"), Path("out\\s16f.m4a"),
                                              Path("out\\s24.m4a"), Path("out\\s24f.m4a"),
                                              Path("out\\info.m4a"), Path("lone.m4a"),
                                              Path("out\\s24id3.m4a"), Path("piped.m4a"),
                                              Path("redirected.m4a")};
    // The same samples, the same stream.
    std::map<std::string, std::string> streams;
    for (const std::string& m4a : outputs) {
        NativeResult stream = Native("ffmpeg -v error -i " + ShellPath(m4a) + " -c:a copy -f adts -");
        EXPECT_EQ(stream.exitCode, 0) << m4a << ": " << stream.err;
        EXPECT_GT(stream.out.size(), 1000u) << m4a;
        streams[m4a] = stream.out;
    }
    EXPECT_TRUE(streams[outputs[0]] == streams[outputs[1]]) << "16-bit FLAC and WAV differ";
    EXPECT_TRUE(streams[outputs[2]] == streams[outputs[3]]) << "24-bit FLAC and WAV differ";
    EXPECT_TRUE(streams[outputs[0]] == streams[outputs[5]]);
    EXPECT_TRUE(streams[outputs[2]] == streams[outputs[6]]) << "FLAC behind ID3v2";
    std::string probe;
    for (const std::string& m4a : outputs)
        probe += "ffprobe -v error -select_streams a -show_entries stream=duration_ts -of csv=p=0 " +
                 ShellPath(m4a) + "; ";
    NativeResult lengths = Native(probe);
    EXPECT_EQ(Lines(lengths.out), (std::vector<std::string>{"66150", "66150", "38400", "38400",
                                                             "66150", "66150", "38400", "66150",
                                                             "66150"}))
        << lengths.err;

    std::string pngBytes, jpgBytes;
    ASSERT_TRUE(ReadWholeFile(Path("cover.png"), &pngBytes));
    ASSERT_TRUE(ReadWholeFile(Path("cover.jpg"), &jpgBytes));
    auto items = MutagenItems(Folder(), outputs);
    auto item = [&](const std::string& file, const std::string& key) {
        size_t index = size_t(std::find(outputs.begin(), outputs.end(), file) - outputs.begin());
        return items[index][key];
    };
    const std::string encoderPrefix = "m4a-encode " M4A_VERSION_TEXT
                                      ", MP4 AAC v1.0 encoder plug-in " M4A_VERSION_TEXT
                                      ", FDK-AAC ";
    for (const std::string& m4a : outputs) {
        EXPECT_EQ(item(m4a, "\xC2\xA9too").rfind(encoderPrefix, 0), 0u) << m4a;
        if (m4a.find("\\out\\") == std::string::npos) continue;  // not of the batch
        EXPECT_EQ(item(m4a, "\xC2\xA9wrt"), "Cmp") << m4a;
        EXPECT_EQ(item(m4a, "----:com.apple.iTunes:Mood"), "sunny") << m4a;
    }
    const std::string flac = outputs[1];
    EXPECT_EQ(item(flac, "\xC2\xA9nam"), "T\xC3\xAFtle");
    EXPECT_EQ(item(flac, "\xC2\xA9" "ART"), "Flac");
    EXPECT_EQ(item(flac, "\xC2\xA9" "alb"), "Alb");
    EXPECT_EQ(item(flac, "\xC2\xA9" "day"), "2020");
    EXPECT_EQ(item(flac, "trkn"), "3/9");
    EXPECT_EQ(item(flac, "covr"), "14:" + std::to_string(pngBytes.size())) << "the FLAC's picture";
    EXPECT_EQ(item(flac, "----:com.apple.iTunes:MOOD"), "calm") << "a comment of its own";
    EXPECT_EQ(item(outputs[4], "\xC2\xA9nam"), "Info");
    EXPECT_EQ(item(outputs[4], "\xC2\xA9" "ART"), "Wav");
    for (size_t fed : {7u, 8u}) {
        EXPECT_EQ(item(outputs[fed], "\xC2\xA9nam"), "Info") << outputs[fed];
        EXPECT_EQ(item(outputs[fed], "\xC2\xA9" "ART"), "Wav") << outputs[fed];
    }
    EXPECT_EQ(item(outputs[0], "\xC2\xA9nam"), "") << "an input without tags has none";
    const std::string& one = outputs[5];
    EXPECT_EQ(item(one, "\xC2\xA9nam"), "") << "--no-input-tags";
    EXPECT_EQ(item(one, "\xC2\xA9" "ART"), "Cmd");
    EXPECT_EQ(item(one, "covr"), "13:" + std::to_string(jpgBytes.size()));

    // Tagged and hardly tagged: the same gapless numbers, edit and roll group.
    Mp4FileInfo full = ReadMp4File(flac), bare = ReadMp4File(one);
    ASSERT_TRUE(full.readable && bare.readable);
    EXPECT_EQ(full.problems, std::vector<std::string>{});
    ASSERT_EQ(full.edits.size(), 1u);
    ASSERT_EQ(bare.edits.size(), 1u);
    EXPECT_EQ(full.edits[0].mediaTime, bare.edits[0].mediaTime);
    EXPECT_EQ(full.edits[0].segmentDuration, bare.edits[0].segmentDuration);
    EXPECT_EQ(full.sgpdGroupingType, "roll");
    EXPECT_EQ(full.rollDistances, bare.rollDistances);
    EXPECT_EQ(full.sbgpRuns.size(), bare.sbgpRuns.size());
    ASSERT_NE(full.FindFreeform("iTunSMPB"), nullptr);
    ASSERT_NE(bare.FindFreeform("iTunSMPB"), nullptr);
    EXPECT_EQ(full.FindFreeform("iTunSMPB")->text, bare.FindFreeform("iTunSMPB")->text);
}

}  // namespace
}  // namespace m4atest
