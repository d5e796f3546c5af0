// A recording past 4 GiB: the file switches to co64 and a 64-bit mdat size by itself, the
// headers whose values outgrow 32 bits become version 1, and the file stays readable. Writes
// about 4.4 GB; runs only when the disk has room and only on request (label "large",
// `ctest -L large`; scripts/test.sh leaves it out). mp4writer_test checks the same layout on
// memory in every run; this one checks it on a real disk, read back by ffprobe and ffmpeg.
#include <algorithm>

#include "tests/support/mp4_box_reader.h"
#include "libmp4v2/tests/mp4_test_helpers.h"

namespace m4atest {
namespace {

constexpr uint64_t kTarget = 4400000000ull;  // past 4 GiB (4294967296) with room to spare
constexpr uint64_t kDiskNeeded = 5000000000ull;

class LargeFile : public Mp4Test {
protected:
    void TearDown() override {
        // Never leave 4 GB behind, whatever failed.
        if (!path_.empty()) DeleteFileA(path_.c_str());
    }
    std::string path_;
};

TEST_F(LargeFile, PastFourGibUsesCo64AndA64BitMdatAndKeepsItsDuration) {
    NativeResult df = Native("df -B1 --output=avail " + ShellPath(Folder()) + " | tail -1");
    ASSERT_EQ(df.exitCode, 0) << df.err;
    uint64_t free = strtoull(df.out.c_str(), nullptr, 10);
    if (free < kDiskNeeded)
        GTEST_SKIP() << "SKIPPED: writing past 4 GiB needs " << kDiskNeeded / 1000000
                     << " MB free, the disk has " << free / 1000000 << " MB";

    // One real frame of a loud stream at a high bitrate, repeated.
    AacStream aac = MakeAac(44100, 2, 2.0, 320000);
    ASSERT_FALSE(HasFailure());
    const std::string* frame = &aac.frames[0];
    for (const std::string& f : aac.frames)
        if (f.size() > frame->size()) frame = &f;
    uint32_t size = uint32_t(frame->size());
    uint64_t samples = (kTarget + size - 1) / size;

    path_ = Path("large.m4a");
    Mp4Track t = CreateLikeThePlugin(dll_.lib, path_, 44100, aac.config, 2);
    ASSERT_NE(t.file, nullptr);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame->data());
    for (uint64_t i = 0; i < samples; ++i)
        ASSERT_TRUE(dll_.T().writeSample(dll_.lib, t.file, t.track, bytes, size)) << i;
    dll_.T().close(dll_.lib, t.file);

    Mp4FileInfo info = ReadMp4File(path_);
    std::string problems;
    for (const std::string& p : Check(info)) problems += p + "\n";
    EXPECT_EQ(problems, "");
    EXPECT_EQ(info.chunkOffsetBox, "co64");
    EXPECT_EQ(info.mdat.headerSize, 16u) << "64-bit mdat size";
    EXPECT_EQ(info.mdat.offset, 28u) << "the reserved 8 bytes became part of the header";
    EXPECT_EQ(info.mdat.size, 16 + samples * size);
    EXPECT_EQ(info.sampleCount, samples);
    EXPECT_EQ(info.stszUniformSize, 0u) << "a table, also when all sizes agree";
    ASSERT_EQ(info.sampleSizes.size(), samples);
    EXPECT_EQ(std::count(info.sampleSizes.begin(), info.sampleSizes.end(), size),
              std::ptrdiff_t(samples));
    uint64_t media = samples * 1024;
    EXPECT_EQ(info.mediaDuration, media);
    EXPECT_EQ(info.mdhdVersion, 1) << media << " ticks need 64 bits";
    EXPECT_EQ(info.mvhdVersion, 1);
    EXPECT_EQ(info.tkhdVersion, 1);
    ASSERT_FALSE(info.chunkOffsets.empty());
    EXPECT_GT(info.chunkOffsets.back(), 0xFFFFFFFFull);

    // The last sample's bytes are where the table says.
    uint64_t last = info.mdat.offset + info.mdat.size - size;
    HANDLE f = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(last);
    std::string tail(size, '\0');
    DWORD got = 0;
    EXPECT_TRUE(SetFilePointerEx(f, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(ReadFile(f, &tail[0], size, &got, nullptr));
    CloseHandle(f);
    EXPECT_EQ(got, size);
    EXPECT_TRUE(tail == *frame) << "the last sample at offset " << last;

    EXPECT_EQ(ProbeComplaints(Folder(), path_), "");
    NativeResult probe = Native("ffprobe -v error -show_entries stream=duration_ts,duration "
                                "-of default=nw=1 " + ShellPath(path_));
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_NE(probe.out.find("duration_ts=" + std::to_string(media)), std::string::npos)
        << probe.out;
    char seconds[64];
    snprintf(seconds, sizeof seconds, "duration=%.6f", double(media) / 44100);
    EXPECT_NE(probe.out.find(seconds), std::string::npos) << probe.out << " want " << seconds;
    // The samples past 4 GiB decode.
    NativeResult tailDecode = Native("ffmpeg -nostdin -v error -xerror -sseof -2 -i " +
                                     ShellPath(path_) + " -f s16le - | wc -c");
    EXPECT_EQ(tailDecode.exitCode, 0) << tailDecode.err;
    EXPECT_EQ(tailDecode.err, "");
    EXPECT_GT(atoi(tailDecode.out.c_str()), 100000);
}

}  // namespace
}  // namespace m4atest
