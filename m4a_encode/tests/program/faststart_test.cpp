// --faststart with the real plug-in and both real companions: moov before mdat by our own box
// reader, and the players and taggers (GStreamer, FFmpeg, mediainfo, mutagen) reading the same
// length, samples and tags as from the file written without it; a drive with no room for the
// copy keeps the old output.
#include <algorithm>
#include <string>
#include <vector>

#include "m4a_encode/tests/program/program_fixture.h"
#include "tests/support/m4a_checks.h"
#include "tests/support/mp4_box_reader.h"

namespace m4atest {
namespace {

std::vector<std::string> TopLevelTypes(const Mp4FileInfo& info) {
    std::vector<std::string> types;
    for (const Mp4Box& box : info.topLevel) types.push_back(box.type);
    return types;
}

// Every item mutagen reads, one "key=value" line each, sorted; a cover as its format and size.
const char kMutagenScript[] = R"(import sys, mutagen.mp4
lines = []
for key, values in mutagen.mp4.MP4(sys.argv[1]).tags.items():
    for v in values:
        if key == 'covr': v = '%d:%d' % (v.imageformat, len(v))
        elif key in ('trkn', 'disk'): v = '%d/%d' % v
        elif key.startswith('----'): v = bytes(v).decode('utf-8')
        lines.append(key + '=' + str(v))
sys.stdout.buffer.write('\n'.join(sorted(lines)).encode('utf-8'))
)";

class FaststartRun : public M4aEncodeFaults {
protected:
    HostRun EncodeReal(const std::string& arguments) { return Encode(arguments, real_); }

    std::string Mutagen(const std::string& m4a) {
        NativeResult r = Native("/usr/bin/python3 " + ShellPath(Path("tags.py")) + " " +
                                ShellPath(m4a));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
};

// The same input and tags with and without --faststart, alone and in a batch: moov first with
// the room after it, the same samples byte for byte, and every reader sees the same file.
TEST_F(FaststartRun, MoovFirstReadsAndPlaysAsWithoutIt) {
    const std::string wav = ToneWav(2, 44100, 16, false, 4.0);
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), wav));
    ASSERT_TRUE(CreateDirectoryA(Path("batch").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("batch\\in.wav"), wav));
    ASSERT_TRUE(WriteWholeFile(Path("batch\\other.wav"), ToneWav(1, 48000, 24, false, 1.0)));
    ASSERT_TRUE(CreateDirectoryA(Path("out").c_str(), nullptr));
    ASSERT_TRUE(WriteWholeFile(Path("tags.py"), kMutagenScript));
    NativeResult cover = Native("ffmpeg -v error -f lavfi -i color=red:s=32x32 -frames:v 1 " +
                                ShellPath(Path("cover.png")));
    ASSERT_EQ(cover.exitCode, 0) << cover.err;
    const std::string tags =
        "--title Tone --artist Someone --track 2/7 --tag MOOD=calm "
        "--cover cover.png ";

    HostRun plain = EncodeReal(tags + "in.wav plain.m4a");
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    HostRun fast = EncodeReal("--faststart " + tags + "in.wav fast.m4a");
    ASSERT_EQ(fast.exitCode, 0) << fast.err;
    EXPECT_EQ(fast.err, "");
    HostRun batch = EncodeReal("--faststart -j 2 " + tags + "-o out batch");
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(FilesOfOurs(Folder()), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(Path("out")), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});

    const std::string plainPath = Path("plain.m4a"), fastPath = Path("fast.m4a");
    const Mp4FileInfo before = ReadMp4File(plainPath), after = ReadMp4File(fastPath);
    EXPECT_EQ(TopLevelTypes(before), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    ASSERT_EQ(TopLevelTypes(after), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
    EXPECT_EQ(after.topLevel[2].size, 4096u) << "the room for later tag edits";
    EXPECT_EQ(Joined(Check(before)), "");
    EXPECT_EQ(Joined(Check(after)), "");
    EXPECT_EQ(after.chunkOffsetBox, "stco");
    EXPECT_GT(after.sampleCount, 150u);
    EXPECT_EQ(after.sampleCount, before.sampleCount);
    EXPECT_EQ(after.sampleSizes, before.sampleSizes);
    ASSERT_EQ(after.edits.size(), 1u);
    ASSERT_EQ(before.edits.size(), 1u);
    EXPECT_EQ(after.edits[0].mediaTime, before.edits[0].mediaTime);
    EXPECT_EQ(after.edits[0].segmentDuration, before.edits[0].segmentDuration);
    EXPECT_EQ(after.rollDistances, before.rollDistances);
    std::string plainBytes, fastBytes;
    ASSERT_TRUE(ReadWholeFile(plainPath, &plainBytes));
    ASSERT_TRUE(ReadWholeFile(fastPath, &fastBytes));
    const uint64_t audio = before.mdat.size - before.mdat.headerSize;
    EXPECT_EQ(after.mdat.size - after.mdat.headerSize, audio);
    EXPECT_TRUE(
        fastBytes.substr(size_t(after.mdat.offset + after.mdat.headerSize)) ==
        plainBytes.substr(size_t(before.mdat.offset + before.mdat.headerSize), size_t(audio)))
        << "the audio bytes";
    // The batch's file of the same input: the same bytes, but for the moments it was made.
    EXPECT_TRUE(BytesWithoutTimes(Path("out\\in.m4a")) == BytesWithoutTimes(fastPath));
    EXPECT_EQ(TopLevelTypes(ReadMp4File(Path("out\\other.m4a"))),
              (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));

    // What the readers make of both.
    NativeReadings p = ReadWithNativeTools(Folder(), plainPath, 44100, true);
    NativeReadings f = ReadWithNativeTools(Folder(), fastPath, 44100, true);
    EXPECT_EQ(f.probeComplaints, "");
    EXPECT_EQ(p.probeComplaints, "");
    EXPECT_EQ(Field(f.probe, "streams_stream_0_duration"),
              Field(p.probe, "streams_stream_0_duration"));
    EXPECT_NEAR(atof(Field(f.probe, "streams_stream_0_duration").c_str()), 4.0, 0.001) << f.probe;
    EXPECT_EQ(Field(f.probe, "format_duration"), Field(p.probe, "format_duration"));
    ASSERT_EQ(f.decode.exitCode, 0) << f.decode.err;
    ASSERT_TRUE(f.decodedRead && p.decodedRead);
    EXPECT_GE(f.decoded.size(), 4u * 44100 * 4) << "FFmpeg's full decode";
    EXPECT_TRUE(f.decoded == p.decoded) << "FFmpeg decodes the same samples";
    EXPECT_EQ(f.mediainfo.exitCode, 0);
    EXPECT_EQ(Field(f.mediainfo.out, "Duration"), Field(p.mediainfo.out, "Duration"));
    EXPECT_NEAR(atof(Field(f.mediainfo.out, "Duration").c_str()), 4000, 1) << f.mediainfo.out;
    EXPECT_EQ(f.mediainfo.out, p.mediainfo.out);
    EXPECT_EQ(f.gst.exitCode, 0) << f.gst.err;
    EXPECT_EQ(f.gst.frames, 4u * 44100) << "GStreamer plays exactly the input";
    EXPECT_EQ(f.gst.frames, p.gst.frames);
    EXPECT_TRUE(f.gst.pcm == p.gst.pcm) << "GStreamer decodes the same samples";
    const std::string items = Mutagen(fastPath);
    EXPECT_EQ(items, Mutagen(plainPath));
    for (const char* item :
         {"\u00A9nam=Tone", "\u00A9ART=Someone", "trkn=2/7", "----:com.apple.iTunes:MOOD=calm",
          "covr=14:", " 000000000002B110 00000000"})  // iTunSMPB: 4 s of valid samples
        EXPECT_TRUE(Contains(items, item)) << item << " in\n" << items;
    printf("[ measured ] --faststart: %llu bytes (without: %llu), moov %llu bytes first\n",
           static_cast<unsigned long long>(fastBytes.size()),
           static_cast<unsigned long long>(plainBytes.size()),
           static_cast<unsigned long long>(after.topLevel[1].size));

    HostRun help = EncodeReal("--help");
    EXPECT_TRUE(Contains(help.out, "--faststart")) << help.out;
    HostRun valued = EncodeReal("--faststart=yes in.wav valued.m4a");
    EXPECT_EQ(valued.exitCode, 2);
    EXPECT_TRUE(Contains(valued.err, "--faststart takes no value")) << valued.err;
}

// A drive that holds the tagged file but not a second copy: the rewrite fails with the
// system's reason and the room it would need, and the old output stays as it was.
TEST_F(FaststartRun, NoRoomForTheCopyKeepsTheOldOutput) {
    ASSERT_TRUE(WriteWholeFile(Path("in.wav"), ToneWav(2, 44100, 16, false, 10.0)));
    const std::string folder = Mount("size=256k");
    if (folder.empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string old = "the old output, which must survive";
    ASSERT_TRUE(WriteWholeFile(folder + "old.m4a", old));
    HostRun plain = EncodeReal("in.wav \"" + folder + "plain.m4a\"");
    ASSERT_EQ(plain.exitCode, 0) << "the drive holds the file once: " << plain.err;
    ASSERT_TRUE(DeleteFileA((folder + "plain.m4a").c_str()));

    HostRun run = EncodeReal("--faststart in.wav \"" + folder + "old.m4a\"");
    printf("exit %d, %s", run.exitCode, run.err.c_str());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(Contains(run.err, "m4a-encode: cannot put moov first in ")) << run.err;
    EXPECT_TRUE(Contains(run.err, ": its drive is full (the copy needs ")) << run.err;
    std::string kept;
    EXPECT_TRUE(ReadWholeFile(folder + "old.m4a", &kept));
    EXPECT_EQ(kept, old);
    EXPECT_EQ(FilesOfOurs(folder), std::vector<std::string>{});
    EXPECT_EQ(FilesOfOurs(TempFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace m4atest
