// EncodeChunk: the AAC object's result goes back unchanged, and every frame of 8 bytes or more
// becomes one sample written straight from the host's buffer, 7 bytes in.
#include <string.h>

#include "tests/support/encoder_fixture.h"
#include "tests/fakes/fake_contract.h"

namespace m4atest {
namespace {

// Feeds an encoder scripted results and compares three views of each call: what the host gets
// back, what the AAC object was passed, and what the MP4 module was asked to write. The fake AAC
// module takes its results from the control text, in call order, and both fakes log their calls.
// The second test then finishes the encoding and shows that later chunks and later finishes change
// nothing.
class EncoderChunks : public EncoderTest {};

TEST_F(EncoderChunks, WritesEachFrameWithoutItsHeaderFromTheHostBuffer) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    // Both sides of the header limit are here: 7 is a bare header and writes nothing, 8 writes a
    // single byte. The negative results come before good frames, to show that an error from the
    // AAC object is passed on without stopping the encoder.
    AacControl("results=0,7,-1,8,380,-5,1000\n");
    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);

    struct Expect {
        int32_t result;
        bool writes;
    };
    const Expect calls[] = {{0, false}, {7, false}, {-1, false}, {8, true},
                            {380, true}, {-5, false}, {1000, true}};
    static char input[4096];
    static char output[1024];
    int32_t used = -1;
    size_t writes = 0;
    for (int32_t call = 0; call < int32_t(sizeof calls / sizeof calls[0]); ++call) {
        const Expect& expect = calls[call];
        SCOPED_TRACE(expect.result);
        // A known filler, so that any byte the call writes beyond its frame shows up below.
        memset(output, 0xEE, sizeof output);
        // The argument and the input size differ from call to call, so a value kept from an
        // earlier call cannot pass for the current one.
        const int32_t hostArg = 0x40000000 + call;
        const int32_t inputBytes = 4096 - call;
        EXPECT_EQ(encoder->EncodeChunk(hostArg, input, inputBytes, &used, output, sizeof output),
                  expect.result);

        std::vector<LogLine> encodes = Events("aac encode");
        ASSERT_EQ(encodes.size(), size_t(call) + 1);
        const LogLine& e = encodes.back();
        EXPECT_EQ(int32_t(e.Number("hostArg")), hostArg);
        EXPECT_EQ(e.Pointer("input"), uintptr_t(input));
        EXPECT_EQ(int32_t(e.Number("inputBytes")), inputBytes);
        EXPECT_EQ(e.Pointer("inputUsed"), uintptr_t(&used));
        EXPECT_EQ(e.Pointer("output"), uintptr_t(output));
        EXPECT_EQ(e.Number("capacity"), uint32_t(sizeof output));

        // The host still finds the whole frame, header included, and nothing after it.
        std::string frame = expect.result > 0 ? FakeFrame(call, expect.result) : "";
        EXPECT_EQ(std::string(output, frame.size()), frame);
        EXPECT_EQ(std::string(output + frame.size(), sizeof output - frame.size()),
                  std::string(sizeof output - frame.size(), '\xEE'));

        std::vector<LogLine> written = Events("mp4 write");
        // The log grows over the whole test, so this compares the total: the writes so far, plus
        // one if this call should write.
        ASSERT_EQ(written.size(), writes + (expect.writes ? 1 : 0));
        if (!expect.writes) continue;
        const LogLine& w = written.back();
        ++writes;
        EXPECT_EQ(w.Pointer("bytes"), uintptr_t(output) + 7) << "no copy";
        EXPECT_EQ(w.Number("count"), uint32_t(expect.result - 7));
        // The hash covers the payload alone, so the right address and length with wrong contents
        // would still fail.
        EXPECT_EQ(w.Pointer("hash"),
                  FakeHash(reinterpret_cast<const uint8_t*>(frame.data()) + 7,
                           uint32_t(frame.size() - 7)));
    }
    encoder->Destroy(kDestroyFreeMemory);
}

TEST_F(EncoderChunks, NothingReachesTheFileAfterFinish) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    // More results are scripted than should be used: were a chunk let through after the finish,
    // the fake would have a frame ready to give.
    AacControl("results=100,100,100\n");
    AudioEncoder* encoder = Create(2, 44100);
    ASSERT_NE(encoder, nullptr);
    char output[256];
    int32_t used;
    EXPECT_EQ(encoder->EncodeChunk(0, output, 0, &used, output, sizeof output), 100);
    plugin_.finishAudio3(Path("out.m4a").c_str(), encoder);
    std::string placed;
    ASSERT_TRUE(ReadWholeFile(Path("out.m4a"), &placed));

    memset(output, 0x11, sizeof output);
    // The lifecycle check comes before the AAC object is called, so the host's buffer keeps its
    // filler.
    EXPECT_EQ(encoder->EncodeChunk(0, output, 0, &used, output, sizeof output), -1);
    EXPECT_EQ(output[0], 0x11) << "nothing written into the host's buffer";
    // A second finish does nothing: the file was closed and placed once.
    plugin_.finishAudio3(Path("again.m4a").c_str(), encoder);
    // The same destination again: a repeated finish must not replace or remove the file already
    // placed there.
    plugin_.finishAudio3(Path("out.m4a").c_str(), encoder);
    EXPECT_FALSE(FileExists(Path("again.m4a")));
    std::string after;
    ASSERT_TRUE(ReadWholeFile(Path("out.m4a"), &after));
    EXPECT_EQ(after, placed);
    encoder->Destroy(kDestroyFreeMemory);

    // Counted after Destroy, so that a late close by the destructor would be seen as well.
    EXPECT_EQ(Events("aac encode").size(), 1u);
    EXPECT_EQ(Events("mp4 write").size(), 1u);
    EXPECT_EQ(Events("mp4 close").size(), 1u) << "closed once, not again at destroy";
    EXPECT_TRUE(FileExists(Path("out.m4a"))) << "destroy leaves the placed file alone";
}

}  // namespace
}  // namespace m4atest
