// Whole encodings with real audio: the plug-in, the fake AAC module replaying an ADTS stream
// that the native ffmpeg made, and the shipped libmp4v2.dll. The .m4a must satisfy ffprobe and
// decode to exactly the PCM of the ADTS stream.
#include "tests/support/encoder_fixture.h"

namespace m4atest {
namespace {

// Encodes known AAC streams into .m4a files and judges the result with outside tools. A source is
// a pair of file paths, an ADTS stream and the PCM ffmpeg decodes from it; the fake AAC module
// replays the stream frame by frame while the real MP4 library stores it. A test makes a source,
// starts an encoder on it, feeds chunks until the stream is flushed, finishes, destroys and then
// compares the decoded PCM. Other tests stop halfway or run out of disk space, and check what is
// left behind.
struct Source {
    int32_t rate, channels;
    std::string adts, pcm;  // the stream and its decoded PCM
};

// Since the AAC frames are replayed and not encoded, the expected output is known to the byte, and
// any difference in sound comes from the way the frames were stored.
class EndToEnd : public EncoderTest {
protected:
    void SetUp() override {
        EncoderTest::SetUp();
        InstallPlugin(FakeAacFolder(), RealMp4Folder());
    }

    // An ADTS stream of a tone, and what ffmpeg decodes it to.
    Source MakeSource(const std::string& name, int32_t rate, int32_t channels, double seconds) {
        Source s{rate, channels, Path(name + ".aac"), Path(name + ".pcm")};
        NativeResult made = FfmpegAdts(
            Folder(), "-f lavfi -i 'sine=frequency=440:sample_rate=" + std::to_string(rate) +
                          ":duration=" + std::to_string(seconds) + "' -ac " +
                          std::to_string(channels),
            s.adts, "-b:a 96k");
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // be used in a function that returns one.
        EXPECT_EQ(made.exitCode, 0) << made.err;
        made = Native("ffmpeg -nostdin -v error -i " + ShellPath(s.adts) + " -f s16le " +
                      ShellPath(s.pcm));
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return s;
    }

    AudioEncoder* Start(const Source& s) {
        // The control text must be in place before Create, since set-up already asks the AAC
        // module for its rate and channels.
        AacControl("adts=" + s.adts + "\nrate=" + std::to_string(s.rate) +
                   "\nchannels=" + std::to_string(s.channels) + "\n");
        return Create(s.channels, s.rate);
    }

    // One host call: a chunk of PCM while there is input, then empty calls to flush.
    int32_t Feed(AudioEncoder* encoder, bool flushing, std::string* frames) {
        // The samples stay zero: the fake takes its frames from the ADTS file, so the sound does
        // not depend on this buffer. 16384 bytes are 4096 sample frames of 16-bit stereo.
        static char pcm[4096 * 4];
        static char output[8192];
        int32_t used = 0;
        int32_t n = encoder->EncodeChunk(0, pcm, flushing ? 0 : sizeof pcm, &used, output,
                                         sizeof output);
        // Zero means the stream has ended and a negative result means stop; neither has bytes to
        // collect.
        if (n > 0) frames->append(output, n);
        return n;
    }

    void ExpectSound(const std::string& m4a, const Source& s) {
        EXPECT_EQ(ProbeComplaints(Folder(), m4a), "") << "ffprobe is silent on a sound file";
        NativeResult stream = Native(
            "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,profile,"
            "sample_rate,channels -of csv=p=0 " + ShellPath(m4a));
        EXPECT_EQ(stream.out, "aac,LC," + std::to_string(s.rate) + "," +
                                  std::to_string(s.channels) + "\n");
        std::string decoded = m4a + ".pcm";
        // With -xerror ffmpeg gives up at the first error, so a damaged sample shows in the exit
        // code and is not concealed.
        NativeResult decode = Native("ffmpeg -nostdin -v error -xerror -i " + ShellPath(m4a) +
                                     " -f s16le " + ShellPath(decoded));
        EXPECT_EQ(decode.exitCode, 0) << decode.err;
        std::string got, want;
        ASSERT_TRUE(ReadWholeFile(decoded, &got));
        ASSERT_TRUE(ReadWholeFile(s.pcm, &want));
        // Two empty files would compare equal, so the reference must hold something.
        EXPECT_GT(want.size(), 0u);
        EXPECT_EQ(got.size(), want.size());
        // Compared as a bool, so that a failure does not print some half a megabyte of samples.
        EXPECT_TRUE(got == want) << "the same PCM as the ADTS stream";
    }
};

TEST_F(EndToEnd, OneEncodingGivesAnM4aOfTheSameAudio) {
    Source s = MakeSource("tone", 44100, 2, 3.0);
    AudioEncoder* encoder = Start(s);
    ASSERT_NE(encoder, nullptr);
    std::string frames;
    // Three seconds at 44100 Hz are about 129 frames of 1024 samples, so forty calls stay well
    // inside the stream and must each return a frame with a payload.
    for (int i = 0; i < 40; ++i) ASSERT_GT(Feed(encoder, false, &frames), 7);
    // Ends on an error as well as at the end of the stream; the comparison below tells them apart,
    // as an early stop leaves frames missing.
    while (Feed(encoder, true, &frames) > 0) {
    }
    std::string adts;
    ASSERT_TRUE(ReadWholeFile(s.adts, &adts));
    EXPECT_TRUE(frames == adts) << "the host got every ADTS frame, headers included";

    plugin_.finishAudio3(Path("tone.m4a").c_str(), encoder);
    encoder->Destroy(kDestroyFreeMemory);
    EXPECT_TRUE(TempFiles().empty());
    ExpectSound(Path("tone.m4a"), s);
}

TEST_F(EndToEnd, TwoEncodingsAtOnceStayApart) {
    Source a = MakeSource("stereo", 44100, 2, 2.0);
    Source b = MakeSource("mono", 48000, 1, 2.5);
    AudioEncoder* first = Start(a);
    // Both encoders are alive before either is fed. They load the same DLLs by the same path, so
    // they share the modules and must keep their own objects and temporary files.
    AudioEncoder* second = Start(b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string framesA, framesB;
    bool moreA = true, moreB = true;
    for (int call = 0; moreA || moreB; ++call) {
        // Feed stands first in the condition so that it runs on every pass; with the operands
        // swapped, the first 50 calls would be skipped. From call 50 on the input is empty, and a
        // stream drops out once it returns nothing more.
        if (moreA) moreA = Feed(first, call >= 50, &framesA) > 0 || call < 50;
        if (moreB) moreB = Feed(second, call >= 50, &framesB) > 0 || call < 50;
    }
    // Finished in the opposite order to their creation, so neither may rely on being the latest
    // encoder.
    plugin_.finishAudio3(Path("mono.m4a").c_str(), second);
    plugin_.finishAudio3(Path("stereo.m4a").c_str(), first);
    // Gives up one reference to each module; the second encoder still needs them loaded for its
    // own Destroy.
    first->Destroy(kDestroyFreeMemory);
    second->Destroy(kDestroyFreeMemory);
    EXPECT_TRUE(TempFiles().empty());
    ExpectSound(Path("stereo.m4a"), a);
    ExpectSound(Path("mono.m4a"), b);
}

TEST_F(EndToEnd, AnAbandonedEncodingLeavesNothingBehind) {
    Source s = MakeSource("tone", 32000, 2, 1.0);
    AudioEncoder* encoder = Start(s);
    ASSERT_NE(encoder, nullptr);
    std::string frames;
    for (int i = 0; i < 10; ++i) ASSERT_GT(Feed(encoder, false, &frames), 7);
    // Also shows that TempFiles can see the file, without which the empty list after Destroy would
    // prove little.
    EXPECT_EQ(TempFiles().size(), 1u) << "the encoding's temporary file, while it runs";
    // No finish came first, so the destructor itself has to close the MP4 file and delete it.
    encoder->Destroy(kDestroyFreeMemory);
    EXPECT_TRUE(TempFiles().empty());
    for (const std::string& name : ListFolder(Folder()))
        EXPECT_EQ(name.find(".m4a"), std::string::npos) << name;
    // The plug-in's companions are gone with the encoder.
    EXPECT_EQ(GetModuleHandleA((pluginFolder_ + "\\libmp4v2.dll").c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleA((pluginFolder_ + "\\enc_aac.dll").c_str()), nullptr);
}

// The temporary folder on a real 64 KiB tmpfs: the MP4 module runs out of room, the encoding
// stops there, and nothing of it is left anywhere; the old destination stays.
TEST_F(EndToEnd, AFullTemporaryFolderStopsTheEncodingAndKeepsTheOldOutput) {
    ScopedTmpfs tmpfs(Folder(), "size=64k");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << tmpfs.Error();
    const std::string& mountPoint = tmpfs.LinuxPath();

    Source s = MakeSource("tone", 44100, 2, 20.0);
    std::string adts;
    ASSERT_TRUE(ReadWholeFile(s.adts, &adts));
    // Past two 64 KiB buffers: the folder fills while samples are still being written.
    ASSERT_GT(adts.size(), 200000u) << "the stream must overfill the folder";
    ASSERT_TRUE(WriteWholeFile(Path("out.m4a"), "old output"));
    // GetTempPath looks at TMP first, and the encoder picks its temporary file during Create, so
    // this has to be set before Start.
    SetEnvironmentVariableA("TMP", (WindowsPath(mountPoint) + "\\").c_str());
    AudioEncoder* encoder = Start(s);
    ASSERT_NE(encoder, nullptr);
    std::string frames;
    int32_t n = 0;
    int calls = 0;
    // About 861 frames fit in the 1000 calls with input; the limit of 4000 merely keeps a fault
    // from looping forever.
    for (; calls < 4000 && (n = Feed(encoder, calls >= 1000, &frames)) > 0; ++calls) {
    }
    // A stream that simply ended would give 0; -1 comes from the refused write, which marks the
    // encoding as failed for good.
    EXPECT_EQ(n, -1) << "the host is told to stop";
    EXPECT_LT(frames.size(), adts.size()) << "it stops before the end";
    plugin_.finishAudio3(Path("out.m4a").c_str(), encoder);
    // The finish reports the failure in a message box, which the fixture records, and must leave
    // the destination as it was.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Can't write temporary file!");
    EXPECT_EQ(boxes_[0].caption, "Error");
    boxes_.clear();
    encoder->Destroy(kDestroyFreeMemory);
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(Path("out.m4a"), &kept));
    EXPECT_EQ(kept, "old output");
    // Listed from the Linux side while the tmpfs is still mounted; -A includes hidden names.
    EXPECT_EQ(Native("ls -A '" + mountPoint + "'").out, "") << "nothing left in the folder";
}

}  // namespace
}  // namespace m4atest
