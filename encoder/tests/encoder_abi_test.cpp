// The plug-in called the way an MSVC-built host calls it: exports through cdecl pointers, the
// encoder through raw table slots (thiscall, callee pops), with the stack pointer measured
// around every call.
#include "tests/support/encoder_fixture.h"
#include "tests/support/stack_check.h"

namespace m4atest {
namespace {

// Takes one encoder through create, encode, finish and destroy against fake companion modules, and
// checks what crosses both binary boundaries. On the host's side, measured calls show who cleans
// the stack and what comes back. On the companions' side, the log written by the fakes shows the
// arguments they were given. The fakes get their orders from control texts, set before the encoder
// is created because set-up already calls into both modules.
class EncoderAbi : public EncoderTest {};

TEST_F(EncoderAbi, ExportsAreCdeclAndSlotsAreThiscall) {
    // Checks the measuring itself first: if it could not tell the two conventions apart, the
    // popped-byte counts below would prove nothing.
    ASSERT_TRUE(StackCheckTellsCdeclFromThiscall());
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    AacControl("rate=44100\nchannels=2\nresults=380,0\n");

    uint32_t format = kFormatM4a;
    MeasuredCall created = MeasureCall(reinterpret_cast<const void*>(plugin_.createAudio3),
                                       nullptr, 2, 44100, 16, kFormatPcm, &format,
                                       static_cast<const char*>(nullptr));
    auto* encoder = reinterpret_cast<AudioEncoder*>(created.result);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(created.calleePopped, 0) << "CreateAudio3";
    const AudioEncoderTable* table = TableOf(encoder);

    char input[64] = {};
    int32_t used = -1;
    char output[512];
    MeasuredCall chunk = MeasureCall(reinterpret_cast<const void*>(table->encodeChunk), encoder,
                                     5, input, 64, &used, output, 512);
    EXPECT_EQ(int32_t(chunk.result), 380);
    // Six stack arguments of 4 bytes make 24; under thiscall the object pointer travels in ecx and
    // is not counted.
    EXPECT_EQ(chunk.calleePopped, 24) << "EncodeChunk (slot 0)";
    EXPECT_EQ(used, 64);
    ASSERT_EQ(Events("mp4 write").size(), 1u);
    // The frame less its 7-byte ADTS header: 380 - 7 = 373.
    EXPECT_EQ(Events("mp4 write")[0].Number("count"), 373u);

    MeasuredCall finished = MeasureCall(reinterpret_cast<const void*>(plugin_.finishAudio3),
                                        nullptr, Path("out.m4a").c_str(), encoder);
    EXPECT_EQ(finished.calleePopped, 0) << "FinishAudio3";
    EXPECT_TRUE(FileExists(Path("out.m4a")));

    MeasuredCall destroyed = MeasureCall(reinterpret_cast<const void*>(table->destroy), encoder,
                                         kDestroyFreeMemory);
    EXPECT_EQ(destroyed.result, uint32_t(uintptr_t(encoder)))
        << "a deleting destructor hands back the object";
    EXPECT_EQ(destroyed.calleePopped, 4) << "Destroy (slot 1)";
    // The destructor frees both libraries, and a DLL sees its detach when the last reference goes,
    // so one per module shows that no load was left over.
    EXPECT_EQ(Events("aac detach").size(), 1u);
    EXPECT_EQ(Events("mp4 detach").size(), 1u);
}

// What the plug-in pushed for each MP4 and AAC call arrives as the exact values: a 32-bit
// duration or a missing argument would shift every later value.
TEST_F(EncoderAbi, CompanionsReceiveExactArguments) {
    InstallPlugin(FakeAacFolder(), FakeMp4Folder());
    AacControl("rate=48000\nchannels=1\nresults=9\n");
    // 513 is 0x201, with bits set in two bytes: a track id cut to 8 bits would arrive as 1.
    Mp4Control("track=513\n");
    AudioEncoder* encoder = Create(1, 48000, 24);
    ASSERT_NE(encoder, nullptr);
    char output[64];
    int32_t used;
    // Three bytes are one sample frame of 24-bit mono, the negative first argument must keep its
    // sign, and a 9-byte result leaves 2 bytes to write after the header.
    EXPECT_EQ(encoder->EncodeChunk(-7, output, 3, &used, output, 64), 9);
    plugin_.finishAudio3(Path("out.m4a").c_str(), encoder);
    encoder->Destroy(kDestroyFreeMemory);

    std::vector<LogLine> log = Log();
    uintptr_t self = 0, file = 0;
    int checked = 0;
    for (const LogLine& line : log) {
        if (line.module != "mp4" || line.event == "attach" || line.event == "detach") continue;
        if (line.event == "getMP4Lib") {
            self = line.Pointer("self");
            continue;
        }
        // Set-up fetches the interface and creates the file before its other MP4 calls, so both
        // pointers are known by the time they are compared.
        EXPECT_EQ(line.Pointer("self"), self) << line.event;
        if (line.event == "create") {
            file = line.Pointer("file");
            continue;
        }
        EXPECT_EQ(line.Pointer("file"), file) << line.event;
        ++checked;
        if (line.event == "addtrack") {
            EXPECT_EQ(line.Number("timescale"), 48000u);
            EXPECT_EQ(line.Number("duration_hi"), 0u);
            EXPECT_EQ(line.Number("duration_lo"), 1024u);
            EXPECT_EQ(line.Number("type"), 0x40u);
        } else if (line.event == "esconfig") {
            EXPECT_EQ(line.Number("track"), 513u);
            EXPECT_EQ(line.Number("count"), 2u);
            // 48000 Hz is rate index 3: byte 0 is 0x10 + (3 >> 1) = 0x11, byte 1 is ((3 << 4) + 1)
            // << 3 = 0x188, cut to 0x88. An index below 6 adds no SBR bytes, hence the count of 2.
            EXPECT_EQ(line.Text("bytes"), "1188");
        } else if (line.event == "write") {
            EXPECT_EQ(line.Number("track"), 513u);
            EXPECT_EQ(line.Pointer("bytes"), uintptr_t(output) + 7);
            EXPECT_EQ(line.Number("count"), 2u);
        } else if (line.event == "timescale") {
            EXPECT_EQ(line.Number("scale"), 90000u);
        } else if (line.event == "profile") {
            EXPECT_EQ(line.Number("level"), 0x0Fu);
        } else if (line.event != "close") {
            ADD_FAILURE() << "unexpected MP4 call " << line.event
                          << (line.Has("index") ? " entry " + line.Text("index") : "");
        }
    }
    // The total catches a call that was left out, which the loop alone would pass over, and a
    // second close at Destroy.
    EXPECT_EQ(checked, 6) << "timescale, addtrack, profile, esconfig, write, close";

    std::vector<LogLine> encodes = Events("aac encode");
    ASSERT_EQ(encodes.size(), 1u);
    EXPECT_EQ(int32_t(encodes[0].Number("hostArg")), -7);
    EXPECT_EQ(encodes[0].Pointer("input"), uintptr_t(output));
    EXPECT_EQ(encodes[0].Number("inputBytes"), 3u);
    EXPECT_EQ(encodes[0].Pointer("inputUsed"), uintptr_t(&used));
    EXPECT_EQ(encodes[0].Number("capacity"), 64u);
    std::vector<LogLine> destroys = Events("aac destroy");
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(destroys[0].Number("flags"), 1u);
}

}  // namespace
}  // namespace m4atest
