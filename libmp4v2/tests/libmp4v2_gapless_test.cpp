// libmp4v2.dll's gapless numbers: "setMP4Gapless" called the way the plug-in calls it (cdecl,
// through a pointer of the contract's type), the boxes it leads to, and what native tools
// read from them.
#include <stdio.h>

#include "tests/support/mp4_box_reader.h"
#include "libmp4v2/tests/mp4_test_helpers.h"

namespace m4atest {
namespace {

std::string SmpbText(uint32_t priming, uint32_t padding, uint64_t valid) {
    char text[128];
    snprintf(text, sizeof text, " 00000000 %08X %08X %016llX", priming, padding,
             static_cast<unsigned long long>(valid));
    std::string s = text;
    for (int i = 0; i < 8; ++i) s += " 00000000";
    return s;
}

class Gapless : public Mp4Test {
protected:
    void SetUp() override {
        Mp4Test::SetUp();
        if (HasFatalFailure()) return;
        set_ = Export<SetMp4GaplessFn>(dll_.module, "setMP4Gapless");
        ASSERT_NE(set_, nullptr) << "libmp4v2.dll exports setMP4Gapless";
    }

    // A file of every frame of `aac`; `tell` runs before close.
    template <typename Tell>
    std::string Mux(const AacStream& aac, const std::string& name, Tell tell) {
        std::string path = Path(name);
        Mp4Track t = CreateLikeThePlugin(dll_.lib, path, aac.sampleRate, aac.config, 2);
        EXPECT_NE(t.file, nullptr);
        if (!t.file) return path;
        for (const std::string& f : aac.frames)
            dll_.T().writeSample(dll_.lib, t.file, t.track, Bytes(f), uint32_t(f.size()));
        tell(t.file);
        dll_.T().close(dll_.lib, t.file);
        return path;
    }

    SetMp4GaplessFn set_ = nullptr;
};

struct GaplessCase {
    int channels;
    uint32_t rate;
};
void PrintTo(const GaplessCase& c, std::ostream* os) {
    *os << c.channels << " ch " << c.rate << " Hz";
}

class GaplessStreams : public Gapless, public ::testing::WithParamInterface<GaplessCase> {};

// FFmpeg's encoder primes 1024 samples: told so, the file states exactly the input's length
// in every form, and FFmpeg's decode starts at the first real sample.
TEST_P(GaplessStreams, FileStatesTheValidLengthInEveryForm) {
    const GaplessCase c = GetParam();
    const uint64_t valid = c.rate * 3 / 2;  // 1.5 s of input
    AacStream aac = MakeAac(c.rate, c.channels, 1.5);
    ASSERT_FALSE(HasFailure());
    const uint64_t frames = aac.frames.size();
    ASSERT_EQ(frames, CeilDiv(valid + 1024, 1024)) << "FFmpeg's encoder: 1024 priming samples";
    const uint32_t padding = uint32_t(frames * 1024 - 1024 - valid);
    std::string path = Mux(aac, "gapless.m4a", [&](Mp4FileHandle file) {
        EXPECT_EQ(set_(file, 1024, valid), 1);
    });

    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.moovChildren, (std::vector<std::string>{"mvhd", "iods", "trak", "udta"}));
    EXPECT_EQ(info.trakChildren, (std::vector<std::string>{"tkhd", "edts", "mdia"}));
    EXPECT_EQ(info.stblChildren, (std::vector<std::string>{"stsd", "stts", "stsz", "stsc",
                                                           "stco", "sgpd", "sbgp"}));
    const uint64_t segment = CeilDiv(valid * 90000, c.rate);
    EXPECT_EQ(info.elstVersion, 0);
    ASSERT_EQ(info.edits.size(), 1u);
    EXPECT_EQ(info.edits[0].segmentDuration, segment);
    EXPECT_EQ(info.edits[0].mediaTime, 1024);
    EXPECT_EQ(info.edits[0].rateInteger, 1);
    EXPECT_EQ(info.edits[0].rateFraction, 0);
    EXPECT_EQ(info.movieDuration, CeilDiv(frames * 1024 * 90000, c.rate))
        << "mvhd spans the whole media";
    EXPECT_EQ(info.trackDuration, segment);
    EXPECT_EQ(info.mediaDuration, frames * 1024) << "mdhd keeps the whole media";
    EXPECT_EQ(info.mvhdVersion, 0);

    EXPECT_EQ(info.sgpdVersion, 1);
    EXPECT_EQ(info.sgpdGroupingType, "roll");
    EXPECT_EQ(info.sgpdDefaultLength, 2u);
    EXPECT_EQ(info.rollDistances, std::vector<int16_t>{-1});
    EXPECT_EQ(info.sbgpGroupingType, "roll");
    ASSERT_EQ(info.sbgpRuns.size(), 1u);
    EXPECT_EQ(info.sbgpRuns[0].sampleCount, frames);
    EXPECT_EQ(info.sbgpRuns[0].descriptionIndex, 1u);

    EXPECT_EQ(info.metaHandlerType, "mdir");
    ASSERT_EQ(info.freeform.size(), 1u);
    EXPECT_EQ(info.freeform[0].mean, "com.apple.iTunes");
    EXPECT_EQ(info.freeform[0].name, "iTunSMPB");
    EXPECT_EQ(info.freeform[0].dataType, 1u) << "UTF-8";
    EXPECT_EQ(info.freeform[0].text, SmpbText(1024, padding, valid));

    // The native tools side by side: ffprobe's word, the durations as players show them
    // (ffprobe's format duration is mvhd's, the whole media), mutagen's iTunSMPB, and FFmpeg's
    // decodes of the ADTS stream and of the file.
    ASSERT_TRUE(WriteWholeFile(Path("source.aac"), aac.adts));
    const std::vector<NativeResult> native = RunNativeAll(Folder(), {
        ProbeCommand(path),
        "ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
            ShellPath(path),
        "mediainfo --Inform='Audio;%Duration%' " + ShellPath(path),
        "/usr/bin/python3 -c \"import sys, mutagen.mp4; f = mutagen.mp4.MP4(sys.argv[1]); "
        "print(bytes(f['----:com.apple.iTunes:iTunSMPB'][0]).decode())\" " + ShellPath(path),
        "ffmpeg -nostdin -v error -xerror -f aac -i " + ShellPath(Path("source.aac")) +
            " -f s16le -y " + ShellPath(Path("all.pcm")) +
            " && ffmpeg -nostdin -v error -xerror -i " + ShellPath(path) + " -f s16le -y " +
            ShellPath(Path("trimmed.pcm"))});
    EXPECT_EQ(ProbeComplaintsIn(native[0]), "");
    const NativeResult& probe = native[1];
    EXPECT_NEAR(atof(probe.out.c_str()), double(valid) / c.rate, 0.001) << probe.out;
    const NativeResult& mediainfo = native[2];
    EXPECT_NEAR(atof(mediainfo.out.c_str()), 1000.0 * valid / c.rate, 1.0) << mediainfo.out;
    const NativeResult& tag = native[3];
    EXPECT_EQ(tag.exitCode, 0) << tag.err;
    std::vector<uint64_t> fields = ParseITunSmpb(tag.out.substr(0, tag.out.find('\n')));
    ASSERT_EQ(fields.size(), 12u) << tag.out;
    EXPECT_EQ(fields[1], 1024u);
    EXPECT_EQ(fields[2], padding);
    EXPECT_EQ(fields[3], valid);

    // FFmpeg skips the edit's start: its decode is the ADTS decode from sample 1024 on, the end
    // padding at most after the valid samples (FFmpeg 5.1 still decodes it, later ones trim).
    std::string all, trimmed;
    const NativeResult& decode = native[4];
    ASSERT_EQ(decode.exitCode, 0) << decode.err;
    ASSERT_TRUE(ReadWholeFile(Path("all.pcm"), &all));
    ASSERT_TRUE(ReadWholeFile(Path("trimmed.pcm"), &trimmed));
    const size_t frameBytes = 2 * size_t(c.channels);
    ASSERT_EQ(all.size(), frames * 1024 * frameBytes);
    EXPECT_GE(trimmed.size(), valid * frameBytes);
    EXPECT_LE(trimmed.size(), (valid + padding) * frameBytes);
    EXPECT_TRUE(trimmed == all.substr(1024 * frameBytes, trimmed.size()))
        << "decoded from the first sample after the priming";
}

INSTANTIATE_TEST_SUITE_P(Streams, GaplessStreams,
                         ::testing::Values(GaplessCase{1, 8000}, GaplessCase{2, 22050},
                                           GaplessCase{2, 44100}, GaplessCase{6, 48000},
                                           GaplessCase{2, 96000}),
                         [](const ::testing::TestParamInfo<GaplessCase>& p) {
                             return std::to_string(p.param.channels) + "ch" +
                                    std::to_string(p.param.rate);
                         });

// What cannot be honoured is refused, and a file told only refused numbers is byte for byte
// (times aside) the file never told; an earlier accepted call survives a refused one.
TEST_F(Gapless, RefusedCallsLeaveTheFileAsNeverTold) {
    AacStream aac = MakeAac(44100, 2, 1.0);
    ASSERT_FALSE(HasFailure());
    const uint64_t media = aac.frames.size() * 1024;

    EXPECT_EQ(set_(nullptr, 1024, 1000), 0) << "no file";
    std::string noTrack = Path("no-track.m4a");
    Mp4FileHandle bare = dll_.T().create(dll_.lib, noTrack.c_str());
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(set_(bare, 0, 1), 0) << "no track";
    dll_.T().close(dll_.lib, bare);

    std::string never = Mux(aac, "never.m4a", [](Mp4FileHandle) {});
    std::string refused = Mux(aac, "refused.m4a", [&](Mp4FileHandle file) {
        EXPECT_EQ(set_(file, 1024, 0), 0) << "no valid samples";
        EXPECT_EQ(set_(file, 1024, media - 1023), 0) << "one sample past the media";
        EXPECT_EQ(set_(file, uint32_t(media + 1), 1), 0) << "priming past the media";
        EXPECT_EQ(set_(file, 0, media + 1), 0);
        EXPECT_EQ(set_(file, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull), 0) << "no overflow";
    });
    std::string a = BytesWithoutTimes(never), b = BytesWithoutTimes(refused);
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "refused calls change nothing";
    Mp4FileInfo neverInfo = ReadMp4File(never);
    EXPECT_EQ(Joined(Check(neverInfo)), "");
    EXPECT_TRUE(neverInfo.edits.empty());
    EXPECT_EQ(neverInfo.sgpdVersion, -1);
    EXPECT_FALSE(neverInfo.hasMeta);

    std::string kept = Mux(aac, "kept.m4a", [&](Mp4FileHandle file) {
        EXPECT_EQ(set_(file, 2048, 40000), 1);
        EXPECT_EQ(set_(file, 0, 0), 0);
    });
    std::string whole = Mux(aac, "whole.m4a", [&](Mp4FileHandle file) {
        EXPECT_EQ(set_(file, 1024, media - 1024), 1) << "the media exactly: no padding";
    });
    Mp4FileInfo keptInfo = ReadMp4File(kept), wholeInfo = ReadMp4File(whole);
    EXPECT_EQ(Joined(Check(keptInfo)), "");
    EXPECT_EQ(Joined(Check(wholeInfo)), "");
    ASSERT_EQ(keptInfo.edits.size(), 1u);
    EXPECT_EQ(keptInfo.edits[0].mediaTime, 2048);
    EXPECT_EQ(keptInfo.edits[0].segmentDuration, CeilDiv(40000ull * 90000, 44100));
    ASSERT_NE(wholeInfo.FindFreeform("iTunSMPB"), nullptr);
    EXPECT_EQ(wholeInfo.FindFreeform("iTunSMPB")->text, SmpbText(1024, 0, media - 1024));
}

struct WideCase {
    const char* name;
    uint32_t movieScale, trackScale;
    uint64_t sampleDuration;
    uint32_t samples, priming;
    uint64_t valid;
    int elstVersion, mvhdVersion, tkhdVersion;
};

// Version 1 of elst only where a value needs 64 bits: a segment past 2^32-1 movie ticks, a
// media time past 2^31-1, and a valid count past 32 bits through the 64-bit argument. mvhd
// (the whole media) and tkhd (the edit) decide each from its own duration.
TEST_F(Gapless, SixtyFourBitFieldsOnlyWhereAValueNeedsThem) {
    const WideCase cases[] = {
        {"narrow", 90000, 44100, 1024, 3, 2048, 1000, 0, 0, 0},
        {"long segment", 0xFFFFFFFFu, 1, 1024, 1, 0, 2, 1, 1, 1},
        {"late media time", 90000, 1, 0xFFFFFFFFu, 1, 0x80000000u, 100, 1, 1, 0},
        {"64-bit valid count", 1, 1, 0xFFFFFFFFu, 2, 1, 0x100000005ull, 1, 1, 1},
        // Media past 32 bits, but at 1000 movie ticks a second the movie fits in 32.
        {"long media, coarse movie", 1000, 96000, 0xFFFFFFFFu, 2, 0, 0xFFFFFFFFu, 0, 0, 0},
    };
    const uint8_t config[2] = {0x12, 0x10};
    const uint8_t sample[4] = {1, 2, 3, 4};
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Path(std::string(c.name) + ".m4a");
        const Mp4LibraryTable& t = dll_.T();
        Mp4FileHandle file = t.create(dll_.lib, path.c_str());
        ASSERT_NE(file, nullptr);
        t.setTimeScale(dll_.lib, file, c.movieScale);
        Mp4TrackId track = t.addAudioTrack(dll_.lib, file, c.trackScale, c.sampleDuration, 0x40);
        ASSERT_EQ(track, 1u);
        t.setTrackEsConfiguration(dll_.lib, file, track, config, 2);
        for (uint32_t i = 0; i < c.samples; ++i) t.writeSample(dll_.lib, file, track, sample, 4);
        EXPECT_EQ(set_(file, c.priming, c.valid), 1);
        t.close(dll_.lib, file);

        Mp4FileInfo info = ReadMp4File(path);
        const uint64_t media = c.sampleDuration * c.samples;
        // Check() compares bitrates too, which these one-sample files make meaningless.
        EXPECT_EQ(info.problems, std::vector<std::string>{});
        EXPECT_EQ(info.elstVersion, c.elstVersion);
        EXPECT_EQ(info.mvhdVersion, c.mvhdVersion);
        EXPECT_EQ(info.tkhdVersion, c.tkhdVersion);
        EXPECT_EQ(info.mdhdVersion, media > 0xFFFFFFFFull ? 1 : 0);
        ASSERT_EQ(info.edits.size(), 1u);
        const uint64_t segment = CeilDiv(c.valid * c.movieScale, c.trackScale);
        EXPECT_EQ(info.edits[0].segmentDuration, segment);
        EXPECT_EQ(info.edits[0].mediaTime, int64_t(c.priming));
        EXPECT_EQ(info.movieDuration, CeilDiv(media * c.movieScale, c.trackScale));
        EXPECT_EQ(info.trackDuration, segment);
        EXPECT_EQ(info.mediaDuration, media);
        ASSERT_NE(info.FindFreeform("iTunSMPB"), nullptr);
        EXPECT_EQ(info.FindFreeform("iTunSMPB")->text,
                  SmpbText(c.priming, uint32_t(media - c.priming - c.valid), c.valid));
    }
}

}  // namespace
}  // namespace m4atest
