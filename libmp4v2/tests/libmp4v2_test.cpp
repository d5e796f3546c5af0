// libmp4v2.dll as the plug-in drives it: through getMP4Lib and the table's thiscall entries,
// fed with real AAC from native ffmpeg; files checked by ffprobe, by decoding, and by our
// own box reader.
#include <string.h>

#include <algorithm>
#include <memory>

#include "tests/support/mp4_box_reader.h"
#include "libmp4v2/tests/mp4_test_helpers.h"
#include "libmp4v2/mp4_file.h"
#include "tests/support/stack_check.h"

namespace m4atest {
namespace {

// Bits in the busiest second, counted as the definition says: for every sample, the bytes of
// the samples that start less than one second after it.
uint64_t BusiestSecondBits(const std::vector<std::string>& frames, size_t count, uint32_t rate) {
    // The result is a bit count, not a rate, so it equals bits per second only when the stream
    // lasts at least a second; the short-file test handles the other case itself. A count of 0
    // gives 0.
    uint64_t most = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t bytes = 0;
        // The window is measured in samples of 1024 ticks from sample i. At 44100 Hz, 43 * 1024 =
        // 44032 is still inside the second and 44 * 1024 = 45056 is not, so 44 frames are summed;
        // at 8000 Hz it is 8.
        for (size_t j = i; j < count && (j - i) * 1024 < rate; ++j) bytes += frames[j].size();
        // Near the end of the stream the window is cut off by count. Such a sum covers a subset of
        // an earlier window's frames, so it cannot raise the maximum wrongly.
        most = std::max(most, bytes * 8);
    }
    return most;
}

// Argument words each entry takes in the MSVC ABI, counted from the operations' own
// signatures (file handle, uint32 values, a uint64 duration as two words, uint8 widened).
TEST_F(Mp4Test, EveryEntryPopsExactlyItsArguments) {
    // The pop counts below mean something only if the measuring code can tell who cleans the
    // stack, so the test stops here if it cannot.
    ASSERT_TRUE(StackCheckTellsCdeclFromThiscall());
    // The table is viewed as a flat array of code pointers, so the indexes below are positions in
    // the binary layout. Moving a member of the table breaks this test even if the callers here
    // still compile.
    const void* const* entries = reinterpret_cast<const void* const*>(dll_.lib->table);
    for (int i = 0; i < 47; ++i) {
        // Entry 6 and entries 41 to 46 are the working ones and are measured with real arguments
        // below. What remains, 0 to 40 without 6, must be harmless stubs.
        if (i == 6 || i >= 41) continue;
        // Only the interface pointer is passed, and it travels as the this pointer rather than on
        // the stack, which is why a stub has to pop 0 bytes.
        MeasuredCall unused = MeasureCall(entries[i], dll_.lib);
        EXPECT_EQ(unused.calleePopped, 0) << "entry " << i;
        EXPECT_EQ(unused.result, 0u) << "unused entry " << i << " reports failure";
    }

    std::string path = Path("abi.m4a");
    // One path pointer on the stack makes 4 bytes. The handle comes back as a 32-bit word and is
    // handed on as a plain argument to the calls that follow.
    MeasuredCall created = MeasureCall(entries[42], dll_.lib, path.c_str());
    EXPECT_EQ(created.calleePopped, 4);
    uint32_t file = created.result;
    ASSERT_NE(file, 0u);
    MeasuredCall scaled = MeasureCall(entries[43], dll_.lib, file, 90000);
    EXPECT_EQ(scaled.calleePopped, 8);
    // A bool result occupies just the low byte of the return register, so the upper bits are
    // masked off before comparing.
    EXPECT_EQ(scaled.result & 0xFF, 1u);
    // timeScale, then the 64-bit duration low word first, then the audio type.
    MeasuredCall track = MeasureCall(entries[44], dll_.lib, file, 44100, 1024, 0, 0x40);
    // Five words of 4 bytes: the file, the time scale, the two halves of the duration and the
    // audio type. Treating the duration as one word would give 16 and shift the audio type.
    EXPECT_EQ(track.calleePopped, 20);
    EXPECT_EQ(track.result, 1u);
    MeasuredCall profile = MeasureCall(entries[45], dll_.lib, file, 0x0F);
    EXPECT_EQ(profile.calleePopped, 8);
    EXPECT_EQ(profile.result & 0xFF, 1u);
    const uint8_t config[2] = {0x12, 0x10};
    MeasuredCall configured = MeasureCall(entries[46], dll_.lib, file, 1, config, 2);
    EXPECT_EQ(configured.calleePopped, 16);
    EXPECT_EQ(configured.result & 0xFF, 1u);
    const uint8_t sample[6] = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x1C};
    MeasuredCall written = MeasureCall(entries[41], dll_.lib, file, 1, sample, 6);
    EXPECT_EQ(written.calleePopped, 16);
    EXPECT_EQ(written.result & 0xFF, 1u);
    // Close takes the file alone. It has to run before the file is read back, because the index of
    // the samples is completed there.
    EXPECT_EQ(MeasureCall(entries[6], dll_.lib, file).calleePopped, 4);

    // The values arrived where they belong.
    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.movieTimeScale, 90000u);
    EXPECT_EQ(info.mediaTimeScale, 44100u);
    // One sample of 1024 ticks was written, so this total also shows that the two duration words
    // were joined in the right order.
    EXPECT_EQ(info.SttsDurationTotal(), 1024u);
    EXPECT_EQ(info.objectType, 0x40);
    EXPECT_EQ(info.iodsAudioProfile, 0x0F);
    EXPECT_EQ(info.decoderSpecificInfo, (std::vector<uint8_t>{0x12, 0x10}));
    EXPECT_EQ(info.sampleCount, 1u);
    EXPECT_EQ(info.SampleSize(0), 6u);
}

// The sample entry of an SBR stream tells the output, not the AAC core: the configuration's
// core rate comes first, the output rate after it, and parametric stereo doubles a mono core.
TEST_F(Mp4Test, SampleEntryOfAnSbrStreamHasTheOutputRateAndChannels) {
    // The cases pair a configuration with the values a player should be told. The last one ends
    // before its output rate can be read, and then the core rate of 22050 is expected as the
    // fallback instead of a failure.
    struct {
        const char* name;
        std::vector<uint8_t> config;
        int channels;
        uint32_t rate;
    } cases[] = {
        {"LC 22.05 kHz, explicit no SBR", {0x13, 0x90, 0x56, 0xE5, 0x00}, 2, 22050},
        {"HE stereo 44.1 kHz", {0x2B, 0x92, 0x08, 0x00}, 2, 44100},
        {"HE v2 44.1 kHz", {0xEB, 0x8A, 0x08, 0x00}, 2, 44100},
        {"HE mono 32 kHz", {0x2C, 0x0A, 0x88, 0x00}, 1, 32000},
        {"HE, both rates written out",
         {0x2F, 0x80, 0x2B, 0x11, 0x17, 0x80, 0x56, 0x22, 0x08, 0x00}, 2, 44100},
        {"HE cut short before the output rate", {0x2B, 0x92}, 2, 22050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("sbr.m4a");
        // The same file name is reused for the next case, which relies on create replacing the
        // file that the previous case closed.
        Mp4Track t = CreateLikeThePlugin(dll_.lib, path, c.rate, c.config.data(),
                                         uint32_t(c.config.size()));
        ASSERT_NE(t.file, nullptr);
        const uint8_t sample[4] = {1, 2, 3, 4};
        EXPECT_TRUE(dll_.T().writeSample(dll_.lib, t.file, t.track, sample, 4));
        dll_.T().close(dll_.lib, t.file);
        Mp4FileInfo info = ReadMp4File(path);
        EXPECT_EQ(info.channels, c.channels);
        // The field is 16.16 fixed point with the rate in the upper half. The rates used here are
        // below 65536, so the shift loses nothing.
        EXPECT_EQ(info.sampleRateField, c.rate << 16);
        EXPECT_EQ(info.decoderSpecificInfo, c.config);
    }
}

// One parameter set for the round trip; the channel count and rate are used both to encode the
// source and to compute the expected headers.
struct StreamCase {
    int channels;
    uint32_t rate;
};
// GoogleTest finds this function through the type's namespace and prints its text for a failing
// parameter instead of raw bytes, so it must stay in the same namespace as StreamCase.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.channels << " ch " << c.rate << " Hz"; }

class RoundTrip : public Mp4Test, public ::testing::WithParamInterface<StreamCase> {};

// What the plug-in writes for a real encoding: players accept it, it decodes to exactly the
// PCM of the ADTS stream, and every table and header says what the stream is.
TEST_P(RoundTrip, FileDecodesLikeTheAdtsStreamAndDescribesIt) {
    const StreamCase c = GetParam();
    // Three seconds are enough for several one-second chunks and for at least one full window in
    // the busiest-second count.
    AacStream aac = MakeAac(c.rate, c.channels, 3.0);
    ASSERT_FALSE(HasFailure());
    std::string adtsPath = Path("source.aac");
    ASSERT_TRUE(WriteWholeFile(adtsPath, aac.adts));
    std::string path = MuxWithLibrary(aac, "out.m4a");

    // The same frames are compared in two containers: the ADTS stream is the reference, so a
    // difference points at the muxing and not at the encoder.
    const Verdicts native = ProbeAndDecodeDifference(adtsPath, path);
    EXPECT_EQ(native.probeComplaints, "");
    EXPECT_EQ(native.decodeDifference, "");

    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.majorBrand, "M4A ");
    EXPECT_EQ(info.minorVersion, 0u);
    EXPECT_EQ(info.compatibleBrands, (std::vector<std::string>{"M4A ", "mp42", "isom"}));
    std::vector<std::string> layout;
    for (const Mp4Box& b : info.topLevel) layout.push_back(b.type);
    // The free box has to sit directly before mdat: in a file past 4 GiB its 8 bytes become part
    // of the larger mdat header, so no sample has to move.
    EXPECT_EQ(layout, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));

    EXPECT_EQ(info.sampleEntry, "mp4a");
    EXPECT_EQ(info.channels, c.channels);
    // A 16.16 field cannot hold 96000, which is above 65535, so the entry states 0 for such a
    // stream and the true rate is found in the media time scale and the configuration.
    EXPECT_EQ(info.sampleRateField, c.rate <= 0xFFFF ? c.rate << 16 : 0u);
    EXPECT_EQ(info.objectType, 0x40);
    EXPECT_EQ(info.streamTypeByte, 0x15);
    EXPECT_EQ(info.decoderSpecificInfo, (std::vector<uint8_t>{aac.config[0], aac.config[1]}));
    EXPECT_EQ(info.iodsAudioProfile, 0x0F);
    EXPECT_EQ(info.iodsProfiles, (std::vector<uint8_t>{0xFF, 0xFF, 0x0F, 0xFF, 0xFF}));

    // The sample count is asserted, not just expected, since the loop below asks for the size of
    // every one of these samples.
    uint64_t n = aac.frames.size();
    ASSERT_EQ(info.sampleCount, n);
    uint64_t bytes = 0;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(info.SampleSize(i), aac.frames[i].size()) << "sample " << i;
        bytes += aac.frames[i].size();
        largest = std::max<uint32_t>(largest, uint32_t(aac.frames[i].size()));
    }
    EXPECT_EQ(info.bufferSizeDB, largest);
    // The average is rounded up. With 10 samples totalling 1000 bytes at 44100 Hz it is 1000 * 8 *
    // 44100 / 10240 = 34453.125, stated as 34454.
    EXPECT_EQ(info.avgBitrate, CeilDiv(bytes * 8 * c.rate, n * 1024));
    EXPECT_EQ(info.maxBitrate, BusiestSecondBits(aac.frames, aac.frames.size(), c.rate));

    EXPECT_EQ(info.movieTimeScale, 90000u);
    EXPECT_EQ(info.mediaTimeScale, c.rate);
    EXPECT_EQ(info.mediaDuration, n * 1024);
    // The media duration is converted from the stream's rate to 90000 ticks a second and rounded
    // up, so the movie is not shorter than its media. A single 1024-tick sample at 44100 Hz would
    // be 2089.8 ticks and is stated as 2090.
    EXPECT_EQ(info.movieDuration, CeilDiv(n * 1024 * 90000, c.rate));
    EXPECT_EQ(info.trackId, 1u);
    EXPECT_EQ(info.nextTrackId, 2u);
    EXPECT_EQ(info.tkhdFlags, 7u);
    EXPECT_EQ(info.trackVolume, 0x0100);
    EXPECT_EQ(info.language, 0x55C4);
    EXPECT_EQ(info.handlerType, "soun");
    EXPECT_EQ(info.mvhdVersion, 0);
    EXPECT_EQ(info.mdhdVersion, 0);
    EXPECT_EQ(info.chunkOffsetBox, "stco");
    // Chunks of one second: as many samples as it takes to reach the time scale.
    ASSERT_FALSE(info.stsc.empty());
    // At 44100 Hz this is 44 samples (44100 / 1024 = 43.07, rounded up), at 8000 Hz 8, and at
    // 96000 Hz 94.
    EXPECT_EQ(info.stsc[0].samplesPerChunk, CeilDiv(c.rate, 1024));
    // Chunks of equal length share one entry, so a second entry is needed only when the last chunk
    // is shorter than the rest.
    EXPECT_LE(info.stsc.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Streams, RoundTrip,
                         ::testing::Values(StreamCase{1, 8000}, StreamCase{2, 8000},
                                           StreamCase{1, 44100}, StreamCase{2, 44100},
                                           StreamCase{1, 48000}, StreamCase{2, 48000},
                                           StreamCase{1, 96000}, StreamCase{2, 96000}),
                         [](const ::testing::TestParamInfo<StreamCase>& p) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so this builds names such as 2ch44100 rather than reusing the
                             // text of PrintTo, which has spaces.
                             return std::to_string(p.param.channels) + "ch" +
                                    std::to_string(p.param.rate);
                         });

// The parameter is the number of leading frames to mux. The source encoding stays the same, so the
// cases differ in length alone.
class ShortFile : public Mp4Test, public ::testing::WithParamInterface<size_t> {};

// One sample, under a second, exactly around the first chunk boundary (44 samples at
// 44100 Hz), and a second chunk: the tables and the bitrates still hold.
TEST_P(ShortFile, IsCompleteWithMeasuredBitrates) {
    size_t count = GetParam();
    AacStream aac = MakeAac(44100, 2, 3.0);
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(aac.frames.size(), count);
    std::string adtsPath = Path("prefix.aac");
    // The reference stream is cut to the same number of frames as the file; comparing against the
    // full stream would report missing audio.
    ASSERT_TRUE(WriteWholeFile(adtsPath, AdtsPrefix(aac, count)));
    std::string path = MuxWithLibrary(aac, "short.m4a", count);

    const Verdicts native = ProbeAndDecodeDifference(adtsPath, path);
    EXPECT_EQ(native.probeComplaints, "");
    EXPECT_EQ(native.decodeDifference, "");
    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.sampleCount, count);
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += aac.frames[i].size();
    uint32_t avg = uint32_t(CeilDiv(bytes * 8 * 44100, uint64_t(count) * 1024));
    EXPECT_EQ(info.avgBitrate, avg);
    // With 43 samples (44032 ticks) the file is shorter than a second, with 44 (45056 ticks) it is
    // not. Below that point no full window exists, and the raw bit count would understate the
    // rate: 10 samples of 1000 bytes in total hold 8000 bits but run at 34454 bits per second.
    if (count * 1024 < 44100) EXPECT_EQ(info.maxBitrate, avg) << "shorter than a second";
    else EXPECT_EQ(info.maxBitrate, BusiestSecondBits(aac.frames, count, 44100));
    // Counts up to 44 fit in one chunk, 45 needs two, and 89 needs three because 2 * 44 = 88
    // leaves one sample over.
    EXPECT_EQ(info.chunkOffsets.size(), CeilDiv(count, 44));
}

// The counts lie on both sides of the points where behaviour changes: 43 and 44 for the one-second
// limit, 44 and 45 for the second chunk, 89 for a last chunk of a single sample.
INSTANTIATE_TEST_SUITE_P(Counts, ShortFile, ::testing::Values(1, 10, 43, 44, 45, 89));

// A track that was configured but got no samples must still close into a readable file. The
// averages have a duration of zero to divide by here, and the tables must be present with no
// entries.
TEST_F(Mp4Test, ZeroSamplesMakeAValidEmptyTrack) {
    const uint8_t config[2] = {0x12, 0x10};
    std::string path = Path("empty.m4a");
    Mp4Track t = CreateLikeThePlugin(dll_.lib, path, 44100, config, 2);
    ASSERT_NE(t.file, nullptr);
    dll_.T().close(dll_.lib, t.file);

    // The file is probed but not decoded, since there is no audio to compare.
    EXPECT_EQ(ProbeComplaints(Folder(), path), "");
    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.sampleCount, 0u);
    EXPECT_TRUE(info.stts.empty());
    EXPECT_TRUE(info.stsc.empty());
    EXPECT_TRUE(info.chunkOffsets.empty());
    EXPECT_EQ(info.mediaDuration, 0u);
    EXPECT_EQ(info.movieDuration, 0u);
    // Just the box header of 8 bytes, with no payload.
    EXPECT_EQ(info.mdat.size, 8u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.decoderSpecificInfo, (std::vector<uint8_t>{0x12, 0x10}));
}

TEST_F(Mp4Test, CreateInAMissingFolderGivesZeroAndNullHandlesAreHarmless) {
    const Mp4LibraryTable& t = dll_.T();
    Mp4LibraryInterface* lib = dll_.lib;
    EXPECT_EQ(t.create(lib, Path("no such folder\\out.m4a").c_str()), nullptr);
    // Create must fail without making the missing folder on the way.
    EXPECT_FALSE(FileExists(Path("no such folder")));
    EXPECT_EQ(t.create(lib, nullptr), nullptr);

    const uint8_t byte = 0;
    EXPECT_FALSE(t.setTimeScale(lib, nullptr, 90000));
    EXPECT_EQ(t.addAudioTrack(lib, nullptr, 44100, 1024, 0x40), 0u);
    EXPECT_FALSE(t.setAudioProfileLevel(lib, nullptr, 0x0F));
    EXPECT_FALSE(t.setTrackEsConfiguration(lib, nullptr, 1, &byte, 1));
    EXPECT_FALSE(t.writeSample(lib, nullptr, 1, &byte, 1));
    // Close has no result to compare; returning normally is what is checked.
    t.close(lib, nullptr);
}

TEST_F(Mp4Test, CreateReplacesAnExistingFile) {
    std::string path = Path("old.m4a");
    // The old content is longer than the new file will be, so a create that opened the file
    // without truncating it would leave a tail of x bytes after the last box.
    ASSERT_TRUE(WriteWholeFile(path, std::string(200000, 'x')));
    AacStream aac = MakeAac(44100, 2, 1.0);
    ASSERT_FALSE(HasFailure());
    MuxWithLibrary(aac, "old.m4a");

    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    ASSERT_FALSE(info.topLevel.empty());
    const Mp4Box& last = info.topLevel.back();
    // The boxes must cover the file to its last byte. Checking just that the boxes parse could
    // miss leftovers behind them.
    EXPECT_EQ(last.offset + last.size, info.fileSize) << "nothing of the old file is left";
    EXPECT_LT(info.fileSize, 200000u);
}

// Every interface accepts every handle, and two files written side by side share nothing.
TEST_F(Mp4Test, TwoFilesAtOnceThroughTwoInterfaces) {
    auto get = Export<GetMp4LibFn>(dll_.module, "getMP4Lib");
    ASSERT_NE(get, nullptr);
    // The handles made through one interface are deliberately used through the other below, so
    // state kept per interface instead of per file would mix up or reject the streams.
    Mp4LibraryInterface* a = get();
    Mp4LibraryInterface* b = get();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    AacStream mono = MakeAac(48000, 1, 2.0);
    AacStream stereo = MakeAac(44100, 2, 2.5);
    ASSERT_FALSE(HasFailure());
    std::string monoPath = Path("mono.m4a"), stereoPath = Path("stereo.m4a");
    Mp4Track m = CreateLikeThePlugin(a, monoPath, 48000, mono.config, 2);
    Mp4Track s = CreateLikeThePlugin(b, stereoPath, 44100, stereo.config, 2);
    ASSERT_NE(m.file, nullptr);
    ASSERT_NE(s.file, nullptr);
    // The streams differ in length and frame count, so the loop runs for the longer one and the
    // shorter one simply stops contributing.
    size_t most = std::max(mono.frames.size(), stereo.frames.size());
    for (size_t i = 0; i < most; ++i) {
        // The interfaces swap roles with each step: at i = 0 the mono frame goes through b
        // although a created that file, and at i = 1 it goes through a.
        Mp4LibraryInterface* first = i % 2 ? a : b;
        Mp4LibraryInterface* second = i % 2 ? b : a;
        if (i < mono.frames.size()) {
            EXPECT_TRUE(first->table->writeSample(first, m.file, m.track, Bytes(mono.frames[i]),
                                                  uint32_t(mono.frames[i].size())));
        }
        if (i < stereo.frames.size()) {
            EXPECT_TRUE(second->table->writeSample(second, s.file, s.track,
                                                   Bytes(stereo.frames[i]),
                                                   uint32_t(stereo.frames[i].size())));
        }
    }
    // The files are closed through the interface that did not create them, which requires the
    // handle alone to own what close needs.
    b->table->close(b, m.file);
    a->table->close(a, s.file);

    ASSERT_TRUE(WriteWholeFile(Path("mono.aac"), mono.adts));
    ASSERT_TRUE(WriteWholeFile(Path("stereo.aac"), stereo.adts));
    EXPECT_EQ(DecodeDifference(Path("mono.aac"), monoPath), "");
    EXPECT_EQ(DecodeDifference(Path("stereo.aac"), stereoPath), "");
    Mp4FileInfo monoInfo = ReadMp4File(monoPath), stereoInfo = ReadMp4File(stereoPath);
    EXPECT_EQ(Joined(Check(monoInfo)), "");
    EXPECT_EQ(Joined(Check(stereoInfo)), "");
    EXPECT_EQ(monoInfo.channels, 1);
    EXPECT_EQ(stereoInfo.channels, 2);
}

// The plug-in's configuration bytes live in set-up's storage only during the call.
TEST_F(Mp4Test, ConfigurationBytesAreCopiedDuringTheCall) {
    const Mp4LibraryTable& t = dll_.T();
    std::string path = Path("config.m4a");
    uint8_t config[5] = {0x11, 0x88, 0x56, 0xE5, 0x00};  // 48000 Hz mono, then an extension
    Mp4FileHandle file = t.create(dll_.lib, path.c_str());
    ASSERT_NE(file, nullptr);
    Mp4TrackId track = t.addAudioTrack(dll_.lib, file, 48000, 1024, 0x40);
    ASSERT_TRUE(t.setTrackEsConfiguration(dll_.lib, file, track, config, sizeof config));
    // The caller's bytes are overwritten before close. If the library had kept the pointer, 0xEE
    // bytes would turn up in the file's configuration or in the channel count and rate derived
    // from it.
    memset(config, 0xEE, sizeof config);
    t.close(dll_.lib, file);

    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(info.decoderSpecificInfo, (std::vector<uint8_t>{0x11, 0x88, 0x56, 0xE5, 0x00}));
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.SampleRate(), 48000u);
    EXPECT_EQ(info.movieTimeScale, 1000u) << "the default movie time scale";
}

// The sample entry says what a player outputs, whatever form the configuration takes: an SBR
// track runs at the core's rate, and the output rate and parametric stereo come from the
// configuration, signalled hierarchically or behind the LC core's fields.
TEST_F(Mp4Test, SampleEntryTakesTheOutputRateAndChannelsFromTheConfiguration) {
    const Mp4LibraryTable& t = dll_.T();
    // Here the track's time scale is given separately and, for the SBR cases, is half the output
    // rate. This shows that the entry's rate comes from the configuration and not from the track.
    const struct {
        const char* what;
        uint32_t timeScale;
        std::vector<uint8_t> config;
        uint16_t channels;
        uint32_t rate;
    } cases[] = {
        {"LC", 44100, {0x12, 0x10}, 2, 44100},
        {"LC saying no SBR", 22050, {0x13, 0x90, 0x56, 0xE5, 0x00}, 2, 22050},
        {"HE, hierarchical", 22050, {0x2B, 0x92, 0x08, 0x00}, 2, 44100},
        {"HE v2, hierarchical", 22050, {0xEB, 0x8A, 0x08, 0x00}, 2, 44100},
        {"HE, backward-compatible", 22050, {0x13, 0x90, 0x56, 0xE5, 0xA0}, 2, 44100},
        {"HE mono, backward-compatible", 24000, {0x13, 0x08, 0x56, 0xE5, 0x98}, 1, 48000},
        {"HE v2, backward-compatible", 22050, {0x13, 0x88, 0x56, 0xE5, 0xA5, 0x48, 0x80}, 2,
         44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("entry.m4a");
        Mp4FileHandle file = t.create(dll_.lib, path.c_str());
        ASSERT_NE(file, nullptr);
        Mp4TrackId track = t.addAudioTrack(dll_.lib, file, c.timeScale, 1024, 0x40);
        ASSERT_TRUE(t.setTrackEsConfiguration(dll_.lib, file, track, c.config.data(),
                                              uint32_t(c.config.size())));
        t.close(dll_.lib, file);
        Mp4FileInfo info = ReadMp4File(path);
        EXPECT_EQ(Joined(Check(info)), "");
        // The media keeps counting in core ticks even where the entry states the doubled rate;
        // changing it as well would alter the duration of the samples.
        EXPECT_EQ(info.mediaTimeScale, c.timeScale);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.SampleRate(), c.rate);
    }
}

// Calls that cannot be honoured are refused without harming the file.
TEST_F(Mp4Test, CallsThatCannotBeHonouredAreRefused) {
    const Mp4LibraryTable& t = dll_.T();
    Mp4LibraryInterface* lib = dll_.lib;
    AacStream aac = MakeAac(44100, 2, 1.0);
    ASSERT_FALSE(HasFailure());
    std::string path = Path("refused.m4a");
    Mp4FileHandle file = t.create(lib, path.c_str());
    ASSERT_NE(file, nullptr);
    const uint8_t* f0 = Bytes(aac.frames[0]);
    uint32_t n0 = uint32_t(aac.frames[0].size());

    // Track id 1 is refused now and accepted further down, so validity depends on the track
    // existing and not on the number.
    EXPECT_FALSE(t.writeSample(lib, file, 1, f0, n0)) << "no track yet";
    EXPECT_FALSE(t.setTrackEsConfiguration(lib, file, 1, aac.config, 2)) << "no track yet";
    EXPECT_EQ(t.addAudioTrack(lib, file, 0, 1024, 0x40), 0u) << "time scale 0";
    // The value is 2^32, the first one that does not fit; a cast to 32 bits would turn it into 0
    // and let it through.
    EXPECT_EQ(t.addAudioTrack(lib, file, 44100, 0x100000000ull, 0x40), 0u)
        << "stts holds 32-bit durations";
    EXPECT_FALSE(t.setTimeScale(lib, file, 0));
    // The two refused attempts must not have used up the file's single track, so this one still
    // gets id 1.
    Mp4TrackId track = t.addAudioTrack(lib, file, 44100, 1024, 0x40);
    ASSERT_EQ(track, 1u);
    EXPECT_EQ(t.addAudioTrack(lib, file, 48000, 1024, 0x40), 0u) << "one track per file";
    EXPECT_TRUE(t.setTrackEsConfiguration(lib, file, track, aac.config, 2));
    EXPECT_FALSE(t.writeSample(lib, file, 2, f0, n0)) << "no such track";
    EXPECT_FALSE(t.writeSample(lib, file, track, nullptr, 10));
    for (const std::string& f : aac.frames)
        EXPECT_TRUE(t.writeSample(lib, file, track, Bytes(f), uint32_t(f.size())));
    t.close(lib, file);

    Mp4FileInfo info = ReadMp4File(path);
    EXPECT_EQ(Joined(Check(info)), "");
    // The refused writes above must leave no trace in the sample table, neither an entry nor bytes
    // that would shift later offsets.
    EXPECT_EQ(info.sampleCount, aac.frames.size());
    EXPECT_EQ(info.mediaTimeScale, 44100u);
    ASSERT_TRUE(WriteWholeFile(Path("refused.aac"), aac.adts));
    EXPECT_EQ(DecodeDifference(Path("refused.aac"), path), "");
}

// "getMP4LastError" through a pointer of the contract's type, called as cdecl: the caller
// pops its one argument. A refusal leaves the file usable and stays the answer until a
// later failure; without a file the answer is the latest failure of any call, which a failed
// create (no handle at all) and a close (the handle gone) leave behind. A failed write is
// tried on a real full disk below.
TEST_F(Mp4Test, LastErrorSaysWhyTheLatestFailedCallFailed) {
    auto lastError = Export<GetMp4LastErrorFn>(dll_.module, kGetMp4LastErrorExport);
    ASSERT_NE(lastError, nullptr) << "libmp4v2.dll exports getMP4LastError";
    const Mp4LibraryTable& t = dll_.T();
    Mp4LibraryInterface* lib = dll_.lib;
    EXPECT_EQ(t.create(lib, Path("missing\\x.m4a").c_str()), nullptr);
    // The null in the this position is unused by a cdecl function; the 0 is the real argument and
    // asks for the answer without a file.
    MeasuredCall call = MeasureCall(reinterpret_cast<const void*>(lastError), nullptr, 0);
    EXPECT_EQ(call.calleePopped, 0) << "cdecl: the callee leaves its argument to the caller";
    EXPECT_EQ(int32_t(call.result), kMp4ErrorWriteFailed) << "a file that cannot be created";
    // This replaces the write failure noted by create with a different kind, so the next line
    // shows that the latest failure wins.
    EXPECT_EQ(t.addAudioTrack(lib, nullptr, 44100, 1024, 0x40), 0u);
    EXPECT_EQ(lastError(nullptr), kMp4ErrorRefused) << "a call on no file";

    AacStream aac = MakeAac(44100, 2, 1.0);
    ASSERT_FALSE(HasFailure());
    std::string path = Path("last_error.m4a");
    Mp4FileHandle file = t.create(lib, path.c_str());
    ASSERT_NE(file, nullptr);
    // A new file starts with no error of its own, although the answer without a file is still the
    // refusal from before.
    EXPECT_EQ(lastError(file), kMp4ErrorNone);
    Mp4FileHandle other = t.create(lib, Path("other.m4a").c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(t.setTimeScale(lib, other, 0));
    EXPECT_EQ(lastError(other), kMp4ErrorRefused);
    EXPECT_EQ(lastError(file), kMp4ErrorNone) << "files share nothing";
    t.close(lib, other);
    EXPECT_FALSE(t.writeSample(lib, file, 1, Bytes(aac.frames[0]),
                               uint32_t(aac.frames[0].size()))) << "no track yet";
    EXPECT_EQ(lastError(file), kMp4ErrorRefused);
    Mp4TrackId track = t.addAudioTrack(lib, file, 44100, 1024, 0x40);
    ASSERT_EQ(track, 1u);
    ASSERT_TRUE(t.setTrackEsConfiguration(lib, file, track, aac.config, 2));
    for (const std::string& f : aac.frames)
        EXPECT_TRUE(t.writeSample(lib, file, track, Bytes(f), uint32_t(f.size())));
    EXPECT_EQ(lastError(file), kMp4ErrorRefused) << "a success does not clear it";
    t.close(lib, file);
    EXPECT_EQ(lastError(nullptr), kMp4ErrorRefused) << "a whole close notes nothing";

    EXPECT_EQ(Joined(Check(ReadMp4File(path))), "") << "the refusal did not harm the file";
}

// Takes every byte the process could still get, as a real shortage would: the address space
// in reservations, then the heap's last free blocks. Nothing here allocates while it holds them.
class MemoryHog {
public:
    // Two passes are needed: reserving address space stops the heap from growing, and the malloc
    // pass then drains what the heap already holds. Starting large and halving keeps the number of
    // pieces small.
    void TakeAll() {
        for (size_t size = size_t(1) << 30; size >= 64 * 1024; size /= 2)
            while (reserved_ < kMaxReservations) {
                // Reserving without committing uses up addresses but no physical memory, which is
                // enough to make later allocations fail.
                void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
                // This leaves just the inner loop, so the search goes on with half the size. After
                // the 64 KiB step the gaps left are too small for a new reservation.
                if (!p) break;
                reservations_[reserved_++] = p;
            }
        // The size stops at that of a pointer because each block stores the link to the previous
        // one in its own first bytes, so the list needs no memory of its own.
        for (size_t size = 1024 * 1024; size >= sizeof(void*); size /= 2)
            while (void* p = malloc(size)) {
                *static_cast<void**>(p) = blocks_;
                blocks_ = p;
            }
    }
    // Calling this twice is harmless: the list is empty and the count is 0 after the first call,
    // so the destructor finds nothing left to release.
    void GiveBack() {
        while (blocks_) {
            // The link lies inside the block, so it must be read before the block is freed.
            void* next = *static_cast<void**>(blocks_);
            free(blocks_);
            blocks_ = next;
        }
        while (reserved_ > 0) VirtualFree(reservations_[--reserved_], 0, MEM_RELEASE);
    }
    ~MemoryHog() { GiveBack(); }

private:
    static constexpr size_t kMaxReservations = 8192;
    // The array is part of the object, so recording a reservation does not itself need an
    // allocation while memory is running out.
    void* reservations_[kMaxReservations];
    size_t reserved_ = 0;
    void* blocks_ = nullptr;
};

// A real shortage through the table: create gives no file, the configuration is refused and
// the file goes on, and a sample that cannot be kept stops the file, which close removes.
TEST_F(Mp4Test, NoMemoryIsSaidAsSuch) {
    auto lastError = Export<GetMp4LastErrorFn>(dll_.module, kGetMp4LastErrorExport);
    ASSERT_NE(lastError, nullptr);
    const Mp4LibraryTable& t = dll_.T();
    Mp4LibraryInterface* lib = dll_.lib;
    // Both paths are built before memory is taken, since constructing a string during the shortage
    // could throw.
    std::string path = Path("short.m4a"), none = Path("none.m4a");
    Mp4FileHandle file = t.create(lib, path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(t.addAudioTrack(lib, file, 44100, 1024, 0x40), 1u);
    const uint8_t config[2] = {0x12, 0x10};

    static MemoryHog hog;  // too large for the stack
    hog.TakeAll();
    // From here to GiveBack the results go into plain local variables. An expectation could
    // allocate when it reports, and would then fail for lack of memory instead of naming the
    // problem.
    Mp4FileHandle created = t.create(lib, none.c_str());
    int32_t createKind = lastError(nullptr);
    bool configured = t.setTrackEsConfiguration(lib, file, 1, config, 2);
    int32_t configKind = lastError(file);
    // The configuration bytes serve as a two-byte sample; their content does not matter, since the
    // sample is meant to be refused.
    bool written = t.writeSample(lib, file, 1, config, 2);
    int32_t sampleKind = lastError(file);
    hog.GiveBack();

    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(createKind, kMp4ErrorNoMemory);
    EXPECT_FALSE(FileExists(none));
    EXPECT_FALSE(configured);
    EXPECT_EQ(configKind, kMp4ErrorNoMemory);
    EXPECT_FALSE(written);
    EXPECT_EQ(sampleKind, kMp4ErrorNoMemory);
    EXPECT_FALSE(t.writeSample(lib, file, 1, config, 2)) << "sticky once memory is back";
    // A time scale of 0 would normally be noted as refused. Once a sample has been lost the first
    // cause stays, so the answer must still be the memory shortage.
    EXPECT_FALSE(t.setTimeScale(lib, file, 0));
    EXPECT_EQ(lastError(file), kMp4ErrorNoMemory);
    t.close(lib, file);
    EXPECT_FALSE(FileExists(path)) << "an incomplete file is removed at close";
    EXPECT_EQ(lastError(nullptr), kMp4ErrorNoMemory);
    // Reached only if create unexpectedly succeeded, so that the extra file does not stay open.
    if (created) t.close(lib, created);
}

// A real full disk: a 64 KiB tmpfs mapped as a Wine drive letter (needs root for mount).
class FullDisk : public Mp4Test {
protected:
    void SetUp() override {
        Mp4Test::SetUp();
        if (HasFatalFailure()) return;
        tmpfs_.reset(new ScopedTmpfs(Folder(), "size=64k"));
        if (!tmpfs_->Mounted())
            GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (needs root): " << tmpfs_->Error();
        // Claim the first free letter from the end of the alphabet; ln -s fails on a taken one.
        NativeResult l = Native(
            "(test -n \"$WINEPREFIX\" || exit 2; for d in y x w v u t r q p o n; do "
            "ln -sn " + ShellPath(tmpfs_->Path()) + " \"$WINEPREFIX/dosdevices/$d:\" 2>/dev/null && "
            "{ echo $d; exit 0; }; done; exit 1)", 30);
        // Exit code 1 means that the letters tried were taken, 2 that WINEPREFIX is not set. The
        // drive letter is still empty at this point, so tear-down removes no link.
        ASSERT_EQ(l.exitCode, 0) << "no free drive letter: " << l.err;
        // Keeps the letter and drops the line break that echo adds.
        drive_ = l.out.substr(0, 1);
        ASSERT_TRUE(FileExists(drive_ + ":\\")) << "drive " << drive_ << ": not visible";
    }
    // This also runs after a failed or skipped set-up, hence the two checks. The drive link goes
    // first, so it does not outlive the disk it points to.
    void TearDown() override {
        if (!drive_.empty()) Native("rm -f \"$WINEPREFIX/dosdevices/" + drive_ + ":\"");
        if (tmpfs_) {
            EXPECT_TRUE(tmpfs_->Unmount());
        }
    }
    std::string OnDisk(const std::string& name) const { return drive_ + ":\\" + name; }

    std::unique_ptr<ScopedTmpfs> tmpfs_;
    std::string drive_;
};

TEST_F(FullDisk, WritesFailFromTheFirstFailureOnAndCloseDoesNotCrash) {
    AacStream aac = MakeAac(44100, 2, 8.0, 256000);
    ASSERT_FALSE(HasFailure());
    const Mp4LibraryTable& t = dll_.T();
    auto lastError = Export<GetMp4LastErrorFn>(dll_.module, kGetMp4LastErrorExport);
    ASSERT_NE(lastError, nullptr);
    Mp4Track file = CreateLikeThePlugin(dll_.lib, OnDisk("full.m4a"), 44100, aac.config, 2);
    ASSERT_NE(file.file, nullptr);
    // firstFailure holds the sample's index plus one, which leaves 0 free to mean that nothing
    // failed; a failure at sample 0 would be stored as 1.
    size_t firstFailure = 0, accepted = 0, bytes = 0;
    // The loop goes on after the first failure on purpose: later, possibly smaller, samples must
    // be refused too, because accepting one would leave a gap in the stream.
    for (size_t i = 0; i < aac.frames.size(); ++i) {
        bool ok = t.writeSample(dll_.lib, file.file, file.track, Bytes(aac.frames[i]),
                                uint32_t(aac.frames[i].size()));
        if (ok && firstFailure) ++accepted;
        if (!ok && !firstFailure) firstFailure = i + 1;
        int32_t expected = ok ? kMp4ErrorNone : kMp4ErrorWriteFailed;
        if (!ok || !firstFailure) {
            EXPECT_EQ(lastError(file.file), expected) << "sample " << i;
        }
        bytes += aac.frames[i].size();
    }
    ASSERT_GT(bytes, 200000u) << "the stream must overfill the disk";
    EXPECT_NE(firstFailure, 0u) << "a full disk must show";
    EXPECT_EQ(accepted, 0u) << "the error is sticky";
    // The value itself is valid, so the refusal here comes from the stopped file and not from the
    // argument.
    EXPECT_FALSE(t.setTimeScale(dll_.lib, file.file, 48000));
    EXPECT_EQ(lastError(file.file), kMp4ErrorWriteFailed) << "a later call does not change it";
    t.close(dll_.lib, file.file);
    EXPECT_FALSE(FileExists(OnDisk("full.m4a"))) << "an incomplete file is removed at close";
    EXPECT_EQ(lastError(nullptr), kMp4ErrorWriteFailed) << "asked after close, as a host does";
}

// The data fits while it is buffered; the disk fills only at close, which must say so.
TEST_F(FullDisk, CloseReportsAFailureThatHappensWhileFinishing) {
    AacStream aac = MakeAac(44100, 2, 4.0, 256000);
    ASSERT_FALSE(HasFailure());
    // This goes below the exported table because the table's close has no result, while the
    // internal one returns success and the cause directly.
    libmp4v2::File* file = libmp4v2::Create(OnDisk("late.m4a").c_str());
    ASSERT_NE(file, nullptr);
    mp4w::Mp4Writer* w = libmp4v2::Writer(file);
    ASSERT_EQ(mp4w::AddAudioTrack(w, 44100, 1024, 0x40), mp4w::kAudioTrackId);
    ASSERT_TRUE(mp4w::SetEsConfiguration(w, mp4w::kAudioTrackId, aac.config, 2));
    size_t bytes = 0;
    // Past 64 KiB by less than the buffer: the one flush fits, the rest fails at close.
    for (size_t i = 0; i < aac.frames.size() && bytes < 70000; ++i) {
        EXPECT_TRUE(mp4w::WriteSample(w, mp4w::kAudioTrackId, Bytes(aac.frames[i]),
                                      uint32_t(aac.frames[i].size())))
            << "sample " << i << " at " << bytes;
        bytes += aac.frames[i].size();
    }
    // Guards the premise: if a write had already failed, the close below would merely repeat an
    // old error.
    EXPECT_EQ(mp4w::LastError(w), mp4w::Error::kNone) << "nothing has failed yet";
    mp4w::Error why = mp4w::Error::kNone;
    EXPECT_FALSE(libmp4v2::Close(file, &why));
    EXPECT_EQ(why, mp4w::Error::kWriteFailed);
    EXPECT_FALSE(FileExists(OnDisk("late.m4a"))) << "an incomplete file is removed at close";
    NativeResult df = Native("df -k --output=avail " + ShellPath(tmpfs_->Path()) + " | tail -1");
    // The output is in KiB. More than 60 of the 64 free means that the partial file's blocks were
    // released, not just its name.
    EXPECT_GT(atoi(df.out.c_str()), 60) << "its room is given back";
}

// A file small enough to wait in the buffer meets the full disk only when close flushes it:
// the failure is noted there, where nothing else would say it.
TEST_F(FullDisk, AFileInTheBufferFailsAtCloseAndTheNoteSaysSo) {
    // The filler takes 56 of the 64 KiB and leaves at most 8, so a file that would fit on the
    // empty disk can no longer be flushed.
    ASSERT_TRUE(WriteWholeFile(OnDisk("filler"), std::string(56 * 1024, 'f')));
    AacStream aac = MakeAac(44100, 2, 2.0);
    ASSERT_FALSE(HasFailure());
    auto lastError = Export<GetMp4LastErrorFn>(dll_.module, kGetMp4LastErrorExport);
    ASSERT_NE(lastError, nullptr);
    const Mp4LibraryTable& t = dll_.T();
    // Plants a known failure of another kind in the answer without a file. The write failure found
    // at the end must then come from this file and cannot be left over from an earlier test.
    EXPECT_FALSE(t.setTimeScale(dll_.lib, nullptr, 1000));
    ASSERT_EQ(lastError(nullptr), kMp4ErrorRefused);
    Mp4Track file = CreateLikeThePlugin(dll_.lib, OnDisk("small.m4a"), 44100, aac.config, 2);
    ASSERT_NE(file.file, nullptr);
    size_t bytes = 0;
    for (const std::string& f : aac.frames) {
        EXPECT_TRUE(t.writeSample(dll_.lib, file.file, file.track, Bytes(f), uint32_t(f.size())));
        bytes += f.size();
    }
    // The two limits keep the scenario honest: enough data to overflow the remaining space, but
    // too little to trigger a flush before close.
    ASSERT_GT(bytes, 16u * 1024) << "more than the disk has left";
    ASSERT_LT(bytes, 56u * 1024) << "less than the buffer";
    EXPECT_EQ(lastError(file.file), kMp4ErrorNone);
    t.close(dll_.lib, file.file);
    EXPECT_FALSE(FileExists(OnDisk("small.m4a"))) << "an incomplete file is removed at close";
    EXPECT_EQ(lastError(nullptr), kMp4ErrorWriteFailed);
}

}  // namespace
}  // namespace m4atest
