// A WAV on stdin: given as a file (read in place) or through a pipe (kept whole in the run's
// folder first), with its sizes filled in or left open as a program writing a pipe leaves them.
#include "m4a_encode/tests/program/program_fixture.h"
#include "m4a_version.h"

namespace m4atest {
namespace {

const char* const kEncoderItem =
    "m4a-encode " M4A_VERSION_TEXT ", MP4 AAC v1.0 encoder plug-in " M4A_VERSION_TEXT ", FDK-AAC ";

// A WAV on stdin, given as a file or through a pipe (kept whole in the run's folder), with the
// real modules: every sample frame, and the tags of its LIST/INFO chunk, read through the
// handle it came by or from the pipe's copy.
TEST_F(M4aEncodeFaults, StdinIsReadWholeWithItsTags) {
    ASSERT_TRUE(WriteWholeFile(Path("s16.wav"), ToneWav(2, 44100, 16, false, 1.5)));
    NativeResult made = Native("ffmpeg -v error -i " + ShellPath(Path("s16.wav")) +
                               " -c:a copy -metadata title=Info -metadata artist=Wav " +
                               ShellPath(Path("info.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_TRUE(WriteWholeFile(Path("streamed.wav"), AsStreamed(PcmWav(2, 44100, 16, 44100))));
    const struct {
        const char* input;
        bool pipe;
        const char* output;
        const char* length;  // the generator's count of sample frames
        bool tagged;         // the input's title and artist: Info, Wav
    } rows[] = {
        {"info.wav", true, "piped.m4a", "66150", true},
        {"info.wav", false, "redirected.m4a", "66150", true},
        {"streamed.wav", true, "streamed.m4a", "44100", false},
        {"streamed.wav", false, "streamed-file.m4a", "44100", false},
    };
    std::vector<Child> children;
    for (const auto& c : rows)
        children.push_back(StartEncode(std::string("- ") + c.output, real_,
                                       ChildStdin(Path(c.input), c.pipe)));
    const std::vector<HostRun> runs = WaitAll(children);
    std::vector<std::string> outputs;
    for (size_t i = 0; i < runs.size(); ++i) {
        ASSERT_EQ(runs[i].exitCode, 0) << rows[i].output << ": " << runs[i].err;
        EXPECT_EQ(runs[i].err, "") << rows[i].output;
        outputs.push_back(Path(rows[i].output));
        ExpectWholeOutput(outputs.back());
    }
    NativeResult lengths = ProbeLengths(Folder(), outputs);
    const std::vector<std::string> stated = Lines(lengths.out);
    EXPECT_EQ(lengths.err, "");
    ASSERT_EQ(stated.size(), outputs.size()) << lengths.out << lengths.err;
    auto tags = MutagenItems(Folder(), outputs);
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(stated[i], rows[i].length) << rows[i].output;
        EXPECT_EQ(tags[i]["\xC2\xA9too"].rfind(kEncoderItem, 0), 0u) << rows[i].output;
        EXPECT_EQ(tags[i]["\xC2\xA9nam"], rows[i].tagged ? "Info" : "") << rows[i].output;
        EXPECT_EQ(tags[i]["\xC2\xA9" "ART"], rows[i].tagged ? "Wav" : "") << rows[i].output;
    }
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace m4atest
