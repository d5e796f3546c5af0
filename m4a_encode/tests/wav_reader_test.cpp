// The WAV reader on files built in memory: what it accepts, what it refuses, and good files
// damaged in every way a header can be, each with the outcome its layout calls for.
#include <set>

#include "m4a_encode/wav_reader.h"
#include "tests/support/memory_source.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

// Read, and the WAV kind's sniffer on the same bytes: it claims every file the reader does not
// refuse as another kind of file.
wav_reader::Error Read(const std::string& bytes, wav_reader::Layout* format,
                       bool* outside = nullptr) {
    // One source serves both calls, so Read and Sniff judge exactly the same bytes.
    MemorySource memory(bytes);
    wav_reader::Error error = wav_reader::Read(memory.Source(), format);
    // The flag is taken between the two calls, so it reports on Read alone and says nothing about
    // what Sniff asks for afterwards.
    if (outside) *outside = memory.ReadPastEnd();
    // A truncated or malformed WAV must still be claimed by the sniffer, so that the user hears
    // what is wrong with it. Only NotRiffWave goes with a sniffer that declines. This has to be an
    // EXPECT, because the ASSERT macros return without a value and this function returns one.
    EXPECT_EQ(wav_reader::Sniff(memory.Source()), error != wav_reader::Error::NotRiffWave);
    return error;
}

// One accepted file and the layout it must give. The rows fill the fields by position, so a new
// field belongs at the end with a default, as isFloat has, or every row must change.
struct Good {
    const char* name;
    std::string bytes;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    // Counted from the start of the file. In the plain case it is 12 bytes of RIFF header, 24 of
    // fmt chunk and 8 of data header, which makes 44.
    uint64_t dataOffset;
    // The bytes of whole frames the reader should report, which can differ from the size in the
    // chunk header. Where that size is left open, 5 stereo 16-bit frames followed by "xy" are 22
    // bytes, and 20 are expected.
    uint32_t dataBytes;
    bool isFloat = false;
};

// Each row gives a whole file and the layout worked out by hand, so the expected values do not
// come from the reader's own arithmetic. A row that places a chunk before the samples or makes fmt
// longer must move the expected offset by the same number of bytes.
TEST(WavReader, ReadsPcmAndExtensibleInAnyChunkOrder) {
    const std::string list5 = Chunk("LIST", "INFOx");  // odd: one pad byte follows
    // 24 bytes in all: an 8-byte chunk header and a 16-byte body.
    const std::string fmt16 = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
    // The offsets follow from the chunks in front of the samples. An extensible fmt body has 40
    // bytes instead of 16, so 44 becomes 68; the 18-byte body gives 46. The odd LIST takes 8 + 5 +
    // 1 bytes and gives 58. In RF64 the ds64 chunk takes 8 + 28 bytes and gives 80. The RF64 row
    // with "tail" holds 32 bytes in its data chunk, but ds64 says 28, and 28 is what counts.
    const Good cases[] = {
        {"16-bit stereo", PcmWav(2, 44100, 16, 10), 2, 44100, 16, 44, 40},
        {"8-bit mono", PcmWav(1, 8000, 8, 3), 1, 8000, 8, 44, 3},
        {"24-bit 5.1", PcmWav(6, 48000, 24, 4), 6, 48000, 24, 44, 72},
        {"32-bit 8 channels", PcmWav(8, 96000, 32, 2), 8, 96000, 32, 44, 64},
        {"rate the encoder may refuse", PcmWav(2, 7350, 16, 1), 2, 7350, 16, 44, 4},
        {"empty data", PcmWav(2, 44100, 16, 0), 2, 44100, 16, 44, 0},
        {"extensible 16-bit",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 16, 16)) + Chunk("data", Samples(5, 2, 16))),
         2, 44100, 16, 68, 20},
        {"extensible 20 valid bits in 24",
         Riff(Chunk("fmt ", ExtensibleFmtBody(1, 32000, 24, 20)) + Chunk("data", Samples(5, 1, 24))),
         1, 32000, 24, 68, 15},
        {"fmt with cbSize 0 (18 bytes)",
         Riff(Chunk("fmt ", FmtBody(1, 1, 22050, 16) + Le16(0)) + Chunk("data", Samples(2, 1, 16))),
         1, 22050, 16, 46, 4},
        {"odd chunk padded before fmt and data",
         Riff(list5 + fmt16 + Chunk("data", Samples(2, 2, 16))), 2, 44100, 16, 58, 8},
        {"odd data padded, then another chunk",
         Riff(Chunk("fmt ", FmtBody(1, 1, 11025, 8)) + Chunk("data", Samples(3, 1, 8)) + list5),
         1, 11025, 8, 44, 3},
        {"odd data last, pad byte missing",
         Riff(Chunk("fmt ", FmtBody(1, 1, 8000, 8)) + Chunk("data", Samples(3, 1, 8), -1, false)),
         1, 8000, 8, 44, 3},
        {"RIFF size 0 and chunks after data",
         Riff(fmt16 + Chunk("data", Samples(1, 2, 16)) + Chunk("JUNK", "abcd"), 0), 2, 44100, 16,
         44, 4},
        {"RIFF size all ones and chunks after data",
         Riff(fmt16 + Chunk("data", Samples(1, 2, 16)) + Chunk("JUNK", "abcd"), 0xFFFFFFFF), 2,
         44100, 16, 44, 4},
        {"only the first fmt and data count",
         Riff(fmt16 + Chunk("data", Samples(1, 2, 16)) +
              Chunk("fmt ", FmtBody(1, 1, 8000, 8)) + Chunk("data", Samples(9, 1, 8))),
         2, 44100, 16, 44, 4},
        // Written to a pipe: the sizes could not be patched, the samples run to the end.
        {"data size all ones, a partial frame at the end cut",
         Riff(fmt16 + Chunk("data", Samples(5, 2, 16) + "xy", 0xFFFFFFFF), 0xFFFFFFFF), 2,
         44100, 16, 44, 20},
        {"data size 0 with samples after it",
         Riff(fmt16 + Chunk("data", Samples(6, 2, 16), 0), 0), 2, 44100, 16, 44, 24},
        {"RIFF size 0, data size past the end",
         Riff(fmt16 + Chunk("data", Samples(3, 2, 16), 4000), 0), 2, 44100, 16, 44, 12},
        {"data size 0 and only chunks after it: really empty",
         Riff(fmt16 + Chunk("data", "") + Chunk("LIST", "INFOabcd")), 2, 44100, 16, 44, 0},
        {"RF64 with its sizes in ds64",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" +
             Chunk("ds64", std::string(8, '\0') + Le32(28) + Le32(0) + std::string(12, '\0')) +
             fmt16 + Chunk("data", Samples(7, 2, 16) + "tail", 0xFFFFFFFF),
         2, 44100, 16, 80, 28},
        // RF64 written to a pipe: ds64 keeps its sizes 0 (or all ones), the samples run to the
        // end of the file.
        {"RF64 with ds64 sizes 0, a partial frame at the end cut",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" + Chunk("ds64", std::string(28, '\0')) + fmt16 +
             Chunk("data", Samples(9, 2, 16) + "xyz", 0xFFFFFFFF, false),
         2, 44100, 16, 80, 36},
        {"RF64 with ds64 sizes all ones",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" +
             Chunk("ds64", std::string(24, '\xFF') + std::string(4, '\0')) + fmt16 +
             Chunk("data", Samples(5, 2, 16), 0xFFFFFFFF),
         2, 44100, 16, 80, 20},
        {"float 32-bit stereo",
         Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + Chunk("data", Samples(3, 2, 32))), 2,
         44100, 32, 44, 24, true},
        {"float 64-bit mono",
         Riff(Chunk("fmt ", FmtBody(3, 1, 48000, 64)) + Chunk("data", Samples(3, 1, 64))), 1,
         48000, 64, 44, 24, true},
        {"extensible float 32-bit",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 96000, 32, 32, FloatSubtype())) +
              Chunk("data", Samples(2, 2, 32))),
         2, 96000, 32, 68, 16, true},
        {"extensible float 64-bit 5.1",
         Riff(Chunk("fmt ", ExtensibleFmtBody(6, 48000, 64, 64, FloatSubtype())) +
              Chunk("data", Samples(1, 6, 64))),
         6, 48000, 64, 68, 48, true},
    };
    for (const Good& c : cases) {
        wav_reader::Layout format;
        // Starts at the failing value, so the check below passes only if Read has really written
        // the flag.
        bool outside = true;
        // An ASSERT, since the fields of a refused file mean nothing and the offset is used as an
        // index further down. It ends the whole test, so the rows after a refused one are not
        // tried.
        ASSERT_EQ(Read(c.bytes, &format, &outside), wav_reader::Error::None) << c.name;
        EXPECT_FALSE(outside) << c.name;
        EXPECT_EQ(format.channels, c.channels) << c.name;
        EXPECT_EQ(format.sampleRate, c.rate) << c.name;
        EXPECT_EQ(format.bitsPerSample, c.bits) << c.name;
        // The multiplication comes first, so 6 channels of 24 bits give 144 / 8 = 18. The
        // container's bits count here, not the valid bits: 20 valid bits in a 24-bit mono
        // container still make a 3-byte frame.
        EXPECT_EQ(format.blockAlign, c.channels * c.bits / 8) << c.name;
        EXPECT_EQ(format.dataOffset, c.dataOffset) << c.name;
        EXPECT_EQ(format.dataBytes, c.dataBytes) << c.name;
        EXPECT_EQ(format.isFloat, c.isFloat) << c.name;
        // The samples start where the reader says: Samples() begins 03 0A 11.
        if (c.dataBytes > 0) {
            EXPECT_EQ(uint8_t(c.bytes[format.dataOffset]), 3u) << c.name;
        }
    }
}

// Each row should have one reason to be refused, or show which reason wins when there are several.
// The stray data chunk before fmt, for example, is reported as DataBeforeFmt although a usable
// data chunk follows later.
TEST(WavReader, RefusesEveryBadInputWithItsReason) {
    using E = wav_reader::Error;
    // One stereo 16-bit frame, 4 bytes. It is intact by itself, so a row that combines it with a
    // bad fmt chunk is refused for the fmt chunk.
    const std::string data4 = Chunk("data", Samples(1, 2, 16));
    const std::string fmt16 = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
    // The data chunk declares 400 bytes. Taking one byte off the end leaves 399, the smallest loss
    // that must count as truncation.
    std::string cut = PcmWav(2, 44100, 16, 100);
    cut.resize(cut.size() - 1);
    // In the row near 2^64 the size is 2^64 - 16 and the samples start at 80, so a plain 64-bit
    // sum gives 64. That is below the file's 108 bytes and would look as if it fitted. The size
    // has to be compared with the bytes that remain after the offset instead of being added to it.
    const struct {
        const char* name;
        std::string bytes;
        wav_reader::Error error;
        // Null in most rows, and then only the error code and the presence of some description are
        // checked.
        const char* message = nullptr;  // what the user reads, where it was worth pinning
    } cases[] = {
        {"empty file", "", E::NotRiffWave},
        {"text", "just some text, long enough", E::NotRiffWave},
        {"RIFF but AVI", "RIFF" + Le32(4) + "AVI " + fmt16 + data4, E::NotRiffWave},
        {"big-endian RIFX", "RIFX" + Le32(4) + "WAVE" + fmt16 + data4, E::NotRiffWave},
        {"header only", Riff(""), E::NoFmtChunk},
        {"data cut short", cut, E::Truncated},
        {"data size past the end", Riff(fmt16 + Chunk("data", Samples(2, 2, 16), 1000)),
         E::Truncated},
        {"empty data chunk, then the real one",
         Riff(fmt16 + Chunk("data", "") + Chunk("data", Samples(4, 2, 16))), E::EmptyDataFirst},
        {"RF64 without ds64", "RF64" + Le32(0xFFFFFFFF) + "WAVE" + fmt16 + data4, E::NoDs64},
        {"RF64 data size in ds64 past the end",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" +
             Chunk("ds64", std::string(8, '\0') + Le32(4000) + Le32(0) + std::string(12, '\0')) +
             fmt16 + Chunk("data", Samples(7, 2, 16), 0xFFFFFFFF),
         E::Truncated},
        // A sum of the offset and this size wraps around 2^64 to a small number.
        {"RF64 data size in ds64 near 2^64",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" +
             Chunk("ds64", std::string(8, '\0') + Le32(0xFFFFFFF0) + Le32(0xFFFFFFFF) +
                           std::string(12, '\0')) +
             fmt16 + Chunk("data", Samples(7, 2, 16), 0xFFFFFFFF),
         E::Truncated, "truncated or damaged (a chunk declares more bytes than the file holds)"},
        {"fmt size past the end", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16), 100)),
         E::Truncated},
        {"other chunk past the end before fmt", Riff(Chunk("LIST", "abcd", 9999) + fmt16 + data4),
         E::Truncated},
        {"no fmt", Riff(data4), E::NoFmtChunk},
        {"data before fmt", Riff(data4 + fmt16), E::DataBeforeFmt},
        {"a stray 8-byte data chunk before fmt, the real one after",
         Riff(Chunk("data", Samples(2, 2, 16)) + fmt16 + Chunk("data", Samples(50, 2, 16))),
         E::DataBeforeFmt, "the data chunk comes before the fmt chunk"},
        // Sizes left open, but not even one whole frame follows.
        {"data size all ones, less than a frame",
         Riff(fmt16 + Chunk("data", "xyz", 0xFFFFFFFF, false), 0xFFFFFFFF), E::NoSampleFrames,
         "the data chunk holds no whole sample frame"},
        {"data size 0 with a partial frame after it", Riff(fmt16 + Chunk("data", "xy", 0), 0),
         E::NoSampleFrames},
        {"RF64 with ds64 sizes 0 and nothing after the data header",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" + Chunk("ds64", std::string(28, '\0')) + fmt16 +
             Chunk("data", "", 0xFFFFFFFF),
         E::NoSampleFrames},

        {"no data", Riff(fmt16 + Chunk("LIST", "abcd")), E::NoDataChunk},
        {"fmt of 14 bytes", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16).substr(0, 14)) + data4),
         E::FmtTooShort},
        {"extensible fmt of 18 bytes",
         Riff(Chunk("fmt ", FmtBody(0xFFFE, 2, 44100, 16) + Le16(0)) + data4), E::FmtTooShort},
        {"ADPCM", Riff(Chunk("fmt ", FmtBody(2, 2, 44100, 4, 2048)) + data4), E::NotPcm},
        {"MPEG layer 3", Riff(Chunk("fmt ", FmtBody(0x55, 2, 44100, 0, 1)) + data4), E::NotPcm},
        {"float of 16 bits", Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 16)) + data4),
         E::BadBitsPerSample, "bits per sample not 8, 16, 24 or 32 (32 or 64 for floating point)"},
        {"extensible float of 24 bits",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 24, 24, FloatSubtype())) +
              Chunk("data", Samples(1, 2, 24))),
         E::BadBitsPerSample},
        {"extensible, a subformat of another family",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 16, 16,
                                              "\x01" + PcmSubtype().substr(1, 14) + "\x72")) +
              data4),
         E::NotPcm},
        {"extensible, subformat ADPCM",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 16, 16,
                                              "\x02" + PcmSubtype().substr(1))) +
              data4),
         E::NotPcm},
        {"zero channels", Riff(Chunk("fmt ", FmtBody(1, 0, 44100, 16, 4)) + data4),
         E::ZeroChannels},
        {"nine channels", Riff(Chunk("fmt ", FmtBody(1, 9, 44100, 16)) + data4),
         E::TooManyChannels},
        {"rate 0", Riff(Chunk("fmt ", FmtBody(1, 2, 0, 16)) + data4), E::BadRate},
        {"rate 2^31", Riff(Chunk("fmt ", FmtBody(1, 2, 0x80000000u, 16)) + data4), E::BadRate},
        {"12 bits", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 12, 4)) + data4),
         E::BadBitsPerSample},
        {"0 bits", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 0, 4)) + data4), E::BadBitsPerSample},
        {"64 bits", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 64)) + data4), E::BadBitsPerSample},
        {"more valid bits than the container",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 16, 24)) + data4), E::BadBitsPerSample},
        {"block align off", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16, 2)) + data4),
         E::BadBlockAlign},
        {"data ends inside a frame", Riff(fmt16 + Chunk("data", "abcdef")), E::PartialFrame},
    };
    // The checks in this loop are EXPECTs, so one wrong row does not hide the results of the
    // others.
    for (const auto& c : cases) {
        wav_reader::Layout format;
        bool outside = true;
        EXPECT_EQ(Read(c.bytes, &format, &outside), c.error) << c.name;
        EXPECT_FALSE(outside) << c.name << ": read past the end";
        // An error code added to the reader without a sentence in Describe is caught here as soon
        // as a row uses it.
        EXPECT_STRNE(wav_reader::Describe(c.error), "unknown error");
        if (c.message) {
            // Compares the characters; comparing the two pointers would depend on where the
            // literals are stored.
            EXPECT_STREQ(wav_reader::Describe(c.error), c.message) << c.name;
        }
    }

    // A source whose callback reports failure whatever it is asked for, as a disk error would. It
    // cannot be a table row, because the rows are only bytes in memory.
    byte_source::Source failing{nullptr, [](void*, uint64_t, void*, uint32_t) { return false; },
                                100};
    wav_reader::Layout format;
    // The reader is called directly here, not through the Read helper above. The helper expects
    // the sniffer to claim every file whose error is not NotRiffWave, and with ReadFailed that
    // expectation would be wrong: the sniffer has seen no bytes to claim.
    EXPECT_EQ(wav_reader::Read(failing, &format), E::ReadFailed);
    EXPECT_FALSE(wav_reader::Sniff(failing));
}

// Reads a little-endian value without using the reader's own code. Each char goes through uint8_t
// first, because a signed char of 0xFF would otherwise widen to 0xFFFFFFFF and spoil the upper
// bytes. The bytes 44 AC 00 00 give 0xAC44, which is 44100. The caller must make sure that four
// bytes exist at this position, since operator[] does not check.
uint32_t Get32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}
// The same for two bytes: FE FF gives 0xFFFE. The shift and the OR are done in int, and the outer
// cast brings the result back to 16 bits.
uint16_t Get16(const std::string& bytes, size_t at) {
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

// A parse that claims success must describe the file's own bytes: a data chunk header just
// before the samples with that size, and a fmt chunk somewhere with these fields.
void ExpectParseMatchesBytes(const std::string& bytes, const wav_reader::Layout& f,
                             const std::string& name) {
    // The order of these checks matters, because each ASSERT leaves the function and protects the
    // lines after it. At least one channel and at least 8 bits make the block align nonzero before
    // it is used as a divisor, and the bounds on the offset come before any byte is read through
    // it.
    ASSERT_TRUE(f.channels >= 1 && f.channels <= 8) << name;
    // 64 bits is not in this list because no damaged file in this document is accepted as floating
    // point. A row that expects a 64-bit float layout would need it added.
    ASSERT_TRUE(f.bitsPerSample == 8 || f.bitsPerSample == 16 || f.bitsPerSample == 24 ||
                f.bitsPerSample == 32) << name;
    ASSERT_EQ(f.blockAlign, f.channels * f.bitsPerSample / 8) << name;
    ASSERT_TRUE(f.sampleRate >= 1 && f.sampleRate <= 0x7FFFFFFFu) << name;
    // 12 bytes of RIFF header and 8 of data chunk header are the least that can precede the
    // samples. This also keeps the subtractions of 8 and 4 below from going under zero.
    ASSERT_GE(f.dataOffset, 20u) << name;
    // Equality is allowed, as the samples may end exactly where the file does: 44 + 256 = 300 for
    // the stereo file.
    ASSERT_LE(f.dataOffset + f.dataBytes, bytes.size()) << name;
    ASSERT_EQ(f.dataBytes % f.blockAlign, 0u) << name;
    ASSERT_EQ(bytes.compare(size_t(f.dataOffset) - 8, 4, "data"), 0) << name;
    // The size as the file states it. The branches below decide whether the reader was right to
    // use it, to replace it with the ds64 size or to take the rest of the file.
    uint32_t sizeField = Get32(bytes, size_t(f.dataOffset) - 4);
    // No audio only where the file says so.
    if (f.dataBytes == 0) {
        // An all-ones size with no samples behind it must have been refused as NoSampleFrames, so
        // it cannot arrive here with zero bytes.
        ASSERT_EQ(sizeField, 0u) << name;
    }
    if (f.lengthUnknown) {
        // Only a size that means "unknown", or a RIFF size that does, gives the rest of the file.
        uint32_t riffSize = Get32(bytes, 4);
        // The RIFF size matters for a file such as RIFF size 0 with data size 1000, where the data
        // size itself looks ordinary but runs past the end. The RF64 files here have an all-ones
        // RIFF size, so they pass this line whatever their data size says.
        ASSERT_TRUE(sizeField == 0 || sizeField == 0xFFFFFFFF || riffSize == 0 ||
                    riffSize == 0xFFFFFFFF) << name;
        uint64_t rest = bytes.size() - f.dataOffset;
        // Rounds down to whole frames: 22 bytes with a block align of 4 leave a remainder of 2 and
        // give 20.
        ASSERT_EQ(f.dataBytes, rest - rest % f.blockAlign) << name;
    } else if (sizeField != 0xFFFFFFFF) {
        // Covers the really empty file too, where both sides are 0 and the length counts as known.
        ASSERT_EQ(sizeField, f.dataBytes) << name;
    } else {
        // RF64: the size is in ds64, the first chunk.
        ASSERT_TRUE(bytes.compare(0, 4, "RF64") == 0 || bytes.compare(0, 4, "BW64") == 0) << name;
        // ds64 has to come directly after the 12-byte header. The fixed positions in the next
        // check depend on that.
        ASSERT_EQ(bytes.compare(12, 4, "ds64"), 0) << name;
        // The chunk header takes 12 to 20 and the first 8 bytes of the body 20 to 28, so the
        // 64-bit data size has its low half at 28 and its high half at 32. The high half is
        // widened before the shift, as shifting a 32-bit value by 32 is undefined.
        ASSERT_EQ(Get32(bytes, 28) | uint64_t(Get32(bytes, 32)) << 32, f.dataBytes) << name;
    }
    bool fmtFound = false;
    // Tries every byte position instead of walking from chunk to chunk, so a mistake in the
    // reader's walk cannot be repeated here. The 24 bytes are the chunk header and a 16-byte body:
    // channels at 8 + 2, rate at 8 + 4, bits at 8 + 14. Adding 24 on the left avoids a subtraction
    // that would wrap around for a short file.
    for (size_t at = 12; at + 24 <= bytes.size() && !fmtFound; ++at)
        fmtFound = bytes.compare(at, 4, "fmt ") == 0 && Get16(bytes, at + 10) == f.channels &&
                   Get32(bytes, at + 12) == f.sampleRate && Get16(bytes, at + 22) == f.bitsPerSample;
    ASSERT_TRUE(fmtFound) << name;
}

// ---- Damage done to good files ---------------------------------------------------------
//
// Four good files as tools write them, their layouts worked out by hand; each row below does
// one kind of damage to one of them, and says what the reader must make of it.

// 16-bit stereo, 64 frames: fmt at 12 (tag 20, channels 22, rate 24, byte rate 28, block
// align 32, bits 34), data at 36 (size 40), samples 44 to 300.
std::string Stereo() { return PcmWav(2, 44100, 16, 64); }
// 8-bit mono, 33 frames: fmt at 12, data at 36, samples 44 to 77, a pad byte, LIST at 78 to 92.
std::string Mono8() {
    // The odd number of sample bytes is what brings in the pad byte, and the LIST after it lets
    // rows tell the end of the samples from the end of the file.
    return Riff(Chunk("fmt ", FmtBody(1, 1, 8000, 8)) + Chunk("data", Samples(33, 1, 8)) +
                Chunk("LIST", "INFOab"));
}
// 24-bit 5.1, extensible, 16 frames: LIST of 7 bytes at 12 (a pad byte at 27), fmt at 28 (tag
// 36, channels 38, bits 50, cbSize 52, valid bits 54, mask 56, subformat 60), data at 76,
// samples 84 to 372.
std::string Ext6() {
    // The odd LIST comes first, so the reader must step over a chunk and its pad byte before it
    // can find fmt. A frame is 6 * 3 = 18 bytes, and 16 of them make 288.
    return Riff(Chunk("LIST", "INFOabc") + Chunk("fmt ", ExtensibleFmtBody(6, 48000, 24, 24)) +
                Chunk("data", Samples(16, 6, 24)));
}
// RF64, 16-bit stereo, 64 frames: ds64 at 12 (size 28; the data size at 28, 64 bits), fmt at 48,
// data at 72 with its size all ones, samples 80 to 336.
std::string Rf64() {
    // The size 256 is written as a low half and a high half of 32 bits each, so rows can damage
    // either one: the low half at 28, the high half at 32.
    return "RF64" + Le32(0xFFFFFFFF) + "WAVE" +
           Chunk("ds64", std::string(8, '\0') + Le32(256) + Le32(0) + std::string(12, '\0')) +
           Chunk("fmt ", FmtBody(1, 2, 44100, 16)) +
           Chunk("data", Samples(64, 2, 16), 0xFFFFFFFF);
}

// Overwrites in place and keeps the file's length, as long as the new bytes fit before the end.
// The string is taken by value, so the good file stays as it was for the next row. A literal
// passed as the new bytes ends at its first zero byte, so values that contain zeros have to come
// from Le16, Le32 or a counted std::string.
std::string Put(std::string bytes, size_t at, const std::string& with) {
    return bytes.replace(at, with.size(), with);
}
std::string Put16(const std::string& bytes, size_t at, uint16_t value) {
    return Put(bytes, at, Le16(value));
}
// Returns the changed file, so calls can be nested to damage two fields: the inner one sets the
// RIFF size at 4, the outer one the data size at 40.
std::string Put32(const std::string& bytes, size_t at, uint32_t value) {
    return Put(bytes, at, Le32(value));
}
// A size beyond the end gives the whole string back without complaint, so the caller has to check
// its range.
std::string Cut(std::string bytes, size_t size) { return bytes.substr(0, size); }
// Moves everything from this position towards the end and leaves all size fields as they were. The
// RIFF size is then out of step with the file, which the row "RIFF size wrong" shows to be
// harmless, so the outcome comes from the inserted bytes alone.
std::string Insert(std::string bytes, size_t at, const std::string& what) {
    return bytes.insert(at, what);
}
// Closes the gap without correcting any size. With byte 77 removed, Mono8 still declares 33 data
// bytes and has them all, but LIST now starts at 77, where the pad byte was.
std::string Erase(std::string bytes, size_t at, size_t count) { return bytes.erase(at, count); }

// What an accepted file must come out as.
struct Layout {
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    uint64_t dataOffset;
    uint64_t dataBytes;
    // True where the end of the file, not a size field, gave the length. A data size of 0 sets it
    // only if samples follow; with nothing after the header the chunk is really empty and this
    // stays false.
    bool lengthUnknown;
};
// The layouts of the four undamaged files. Rows reuse them for damage that the reader must ignore,
// such as a wrong byte rate or a strange channel mask, so they must change together with the
// functions that build the files.
const Layout kStereo{2, 44100, 16, 44, 256, false};
const Layout kMono8{1, 8000, 8, 44, 33, false};
const Layout kExt6{6, 48000, 24, 84, 288, false};
const Layout kRf64{2, 44100, 16, 80, 256, false};

// The sentence the user reads for each outcome.
const char* ExpectedMessage(wav_reader::Error error) {
    using E = wav_reader::Error;
    // A second copy of the sentences, kept apart from Describe on purpose of comparison: rewording
    // one there fails the tests until it is reworded here as well.
    const struct {
        E error;
        const char* text;
    } messages[] = {
        {E::None, "no error"},
        {E::NotRiffWave, "not a RIFF/WAVE file"},
        {E::Truncated, "truncated or damaged (a chunk declares more bytes than the file holds)"},
        {E::NoFmtChunk, "no fmt chunk"},
        {E::FmtTooShort, "fmt chunk too short"},
        {E::NoDataChunk, "no data chunk"},
        {E::NotPcm, "not PCM or IEEE float (compressed samples are not supported)"},
        {E::ZeroChannels, "zero channels"},
        {E::TooManyChannels, "more than 8 channels"},
        {E::BadRate, "sample rate out of range"},
        {E::BadBitsPerSample, "bits per sample not 8, 16, 24 or 32 (32 or 64 for floating point)"},
        {E::BadBlockAlign, "block align does not match channels and bits per sample"},
        {E::PartialFrame, "data chunk ends inside a sample frame"},
        {E::EmptyDataFirst, "an empty data chunk comes before another data chunk"},
        {E::NoDs64, "RF64 file without a ds64 chunk"},
        {E::DataBeforeFmt, "the data chunk comes before the fmt chunk"},
        {E::NoSampleFrames, "the data chunk holds no whole sample frame"},
    };
    // The text is a pointer to a string literal, so it stays valid after this local table is gone.
    for (const auto& m : messages)
        if (m.error == error) return m.text;
    // Reached for a code without an entry, such as ReadFailed. A row expecting such a code then
    // fails on its message, which points to the entry to add.
    return "(no message expected)";
}

// The name is a std::string because the cut test puts one together for each length it tries.
struct Damage {
    std::string name;
    std::string bytes;
    wav_reader::Error error;
    Layout accepted{};  // where error is None
};

// Every check a damaged file gets: it is never read past its end, never makes the reader fail
// to read, and comes out as the row says, with the row's message; an accepted one also
// describes its own bytes.
void ExpectOutcome(const Damage& d) {
    wav_reader::Layout f;
    bool outside = true;
    // Goes through the helper above, so each damaged file also has the sniffer compared with the
    // reader.
    wav_reader::Error error = Read(d.bytes, &f, &outside);
    EXPECT_FALSE(outside) << d.name << ": read past the end";
    EXPECT_NE(error, wav_reader::Error::ReadFailed) << d.name;
    EXPECT_EQ(error, d.error) << d.name;
    // The left side describes what the reader returned and the right side what the row expects, so
    // a wrong outcome is also shown in words.
    EXPECT_STREQ(wav_reader::Describe(error), ExpectedMessage(d.error)) << d.name;
    // Only a file that was accepted and should have been has a layout to compare. If just one of
    // the two is None, the comparison of the codes has already reported it.
    if (error != wav_reader::Error::None || d.error != wav_reader::Error::None) return;
    // A failed ASSERT in there returns only from that function, so the comparisons below still
    // run.
    ExpectParseMatchesBytes(d.bytes, f, d.name);
    // Agreeing with the bytes is not enough. With a second fmt chunk of 1 channel, 8000 Hz and 8
    // bits before data, a reader that took the second one would pass the byte check; only the
    // row's values say that the first must win.
    const Layout& want = d.accepted;
    EXPECT_EQ(f.channels, want.channels) << d.name;
    EXPECT_EQ(f.sampleRate, want.rate) << d.name;
    EXPECT_EQ(f.bitsPerSample, want.bits) << d.name;
    EXPECT_EQ(f.dataOffset, want.dataOffset) << d.name;
    EXPECT_EQ(f.dataBytes, want.dataBytes) << d.name;
    EXPECT_EQ(f.lengthUnknown, want.lengthUnknown) << d.name;
}

// A file cut short anywhere: the outcome depends only on the part the cut falls in.
TEST(WavReader, AFileCutAnywhereIsRefusedForThePartItLost) {
    using E = wav_reader::Error;
    // The borders follow from the 8-byte chunk headers. Fewer than 8 bytes left means that there
    // is no further chunk, so the answer names the chunk still being looked for. Once the header
    // is whole, its size points past the end and the answer is Truncated. That is why the stereo
    // file changes from NoFmtChunk to Truncated at 12 + 8 = 20, and from NoDataChunk to Truncated
    // at 36 + 8 = 44.
    const struct {
        const char* base;
        std::string bytes;
        size_t from, to;  // every length in [from, to)
        wav_reader::Error error;
        Layout accepted{};
    } cuts[] = {
        {"stereo", Stereo(), 0, 12, E::NotRiffWave},
        {"stereo", Stereo(), 12, 20, E::NoFmtChunk},  // not even a chunk header
        {"stereo", Stereo(), 20, 36, E::Truncated},   // inside fmt
        {"stereo", Stereo(), 36, 44, E::NoDataChunk},
        {"stereo", Stereo(), 44, 300, E::Truncated},  // inside the samples
        {"mono8", Mono8(), 0, 12, E::NotRiffWave},
        {"mono8", Mono8(), 12, 20, E::NoFmtChunk},
        {"mono8", Mono8(), 20, 36, E::Truncated},
        {"mono8", Mono8(), 36, 44, E::NoDataChunk},
        {"mono8", Mono8(), 44, 77, E::Truncated},
        // The samples are whole; what is lost is the pad byte and a chunk after them.
        {"mono8", Mono8(), 77, 92, E::None, kMono8},
        {"ext6", Ext6(), 12, 20, E::NoFmtChunk},
        {"ext6", Ext6(), 20, 27, E::Truncated},   // inside LIST
        {"ext6", Ext6(), 27, 36, E::NoFmtChunk},  // LIST whole, its pad byte and no more
        {"ext6", Ext6(), 36, 76, E::Truncated},   // inside fmt
        {"ext6", Ext6(), 76, 84, E::NoDataChunk},
        {"ext6", Ext6(), 84, 372, E::Truncated},
        {"rf64", Rf64(), 0, 12, E::NotRiffWave},
        {"rf64", Rf64(), 12, 20, E::NoFmtChunk},
        {"rf64", Rf64(), 20, 48, E::Truncated},  // inside ds64
        {"rf64", Rf64(), 48, 56, E::NoFmtChunk},
        {"rf64", Rf64(), 56, 72, E::Truncated},
        {"rf64", Rf64(), 72, 80, E::NoDataChunk},
        {"rf64", Rf64(), 80, 336, E::Truncated},  // ds64 says 256 bytes
    };
    for (const auto& c : cuts) {
        // Without this, a range that is too long would test the whole file under the name of a cut
        // one, because Cut does not object. The end may equal the file's size, as the last length
        // tried is one less.
        ASSERT_LE(c.to, c.bytes.size()) << c.base;
        // Tries every length, not a sample of them: the range 44 to 300 alone makes 256 files. The
        // length goes into the name, so a failure says where the cut was.
        for (size_t size = c.from; size < c.to; ++size)
            ExpectOutcome({std::string(c.base) + " cut to " + std::to_string(size),
                           Cut(c.bytes, size), c.error, c.accepted});
    }
}

// Many rows break more than one rule, and so they also pin the order of the checks. 0 channels and
// 17 bits both disagree with the stored block align, yet they are reported as ZeroChannels and
// BadBitsPerSample. BadBlockAlign is left for values that are allowed by themselves, such as 8
// bits with a 4-byte block align.
TEST(WavReader, EveryKindOfDamagedHeaderGetsItsOwnOutcome) {
    using E = wav_reader::Error;
    const std::string stereo = Stereo(), mono8 = Mono8(), ext6 = Ext6(), rf64 = Rf64();
    // Some outcomes come from bytes read at a shifted place. An "x" before fmt makes the id "xfmt"
    // and the size bytes 20 10 00 00, which is 4128 in a file of 301 bytes. With the two tag bytes
    // removed, the channel count 2 is read as the tag, hence NotPcm. In Mono8 a data size of 48
    // covers 33 samples, the pad byte and the 14 bytes of LIST and ends exactly at 92; 49 is one
    // too many.
    const Damage rows[] = {
        {"stereo undamaged", stereo, E::None, kStereo},
        {"mono8 undamaged", mono8, E::None, kMono8},
        {"ext6 undamaged", ext6, E::None, kExt6},
        {"rf64 undamaged", rf64, E::None, kRf64},

        // The RIFF header.
        {"RIFX", Put(stereo, 0, "RIFX"), E::NotRiffWave},
        {"not WAVE", Put(stereo, 8, "AVI "), E::NotRiffWave},
        {"RF64 without ds64", Put(stereo, 0, "RF64"), E::NoDs64},
        {"RIFF size 0", Put32(stereo, 4, 0), E::None, kStereo},
        {"RIFF size wrong", Put32(stereo, 4, 12345), E::None, kStereo},
        {"a byte inserted before fmt", Insert(stereo, 12, "x"), E::Truncated},

        // The fmt chunk's header.
        {"fmt id damaged", Put(stereo, 12, "fmx "), E::NoFmtChunk},
        {"fmt size 0", Put32(stereo, 16, 0), E::FmtTooShort},
        {"fmt size 14", Put32(stereo, 16, 14), E::FmtTooShort},
        {"fmt size 15", Put32(stereo, 16, 15), E::FmtTooShort},
        // One byte too long: the pad byte puts the next header two bytes into data.
        {"fmt size 17", Put32(stereo, 16, 17), E::Truncated},
        {"fmt size swallows the data header", Put32(stereo, 16, 40), E::Truncated},
        {"fmt size 2^31 - 1", Put32(stereo, 16, 0x7FFFFFFF), E::Truncated},
        {"fmt size all ones", Put32(stereo, 16, 0xFFFFFFFF), E::Truncated},

        // Format tags.
        {"tag 0", Put16(stereo, 20, 0), E::NotPcm},
        {"tag ADPCM", Put16(stereo, 20, 2), E::NotPcm},
        {"tag float on 16 bits", Put16(stereo, 20, 3), E::BadBitsPerSample},
        {"tag MPEG layer 3", Put16(stereo, 20, 0x55), E::NotPcm},
        {"tag 0x0101", Put16(stereo, 20, 0x0101), E::NotPcm},
        {"tag extensible in 16 bytes", Put16(stereo, 20, 0xFFFE), E::FmtTooShort},
        {"the tag's bytes removed", Erase(stereo, 20, 2), E::NotPcm},

        // Channels, rate, block align, bits.
        {"0 channels", Put16(stereo, 22, 0), E::ZeroChannels},
        {"9 channels", Put16(stereo, 22, 9), E::TooManyChannels},
        {"65535 channels", Put16(stereo, 22, 0xFFFF), E::TooManyChannels},
        {"1 channel, stereo block align", Put16(stereo, 22, 1), E::BadBlockAlign},
        {"4 channels, stereo block align", Put16(stereo, 22, 4), E::BadBlockAlign},
        {"rate 0", Put32(stereo, 24, 0), E::BadRate},
        {"rate 2^31", Put32(stereo, 24, 0x80000000u), E::BadRate},
        {"rate all ones", Put32(stereo, 24, 0xFFFFFFFF), E::BadRate},
        {"rate 1", Put32(stereo, 24, 1), E::None, {2, 1, 16, 44, 256, false}},
        {"rate 2^31 - 1", Put32(stereo, 24, 0x7FFFFFFF), E::None,
         {2, 0x7FFFFFFF, 16, 44, 256, false}},
        {"byte rate wrong", Put32(stereo, 28, 0xFFFFFFFF), E::None, kStereo},
        {"block align 0", Put16(stereo, 32, 0), E::BadBlockAlign},
        {"block align 2", Put16(stereo, 32, 2), E::BadBlockAlign},
        {"block align 8", Put16(stereo, 32, 8), E::BadBlockAlign},
        {"block align 65535", Put16(stereo, 32, 0xFFFF), E::BadBlockAlign},
        {"0 bits", Put16(stereo, 34, 0), E::BadBitsPerSample},
        {"12 bits", Put16(stereo, 34, 12), E::BadBitsPerSample},
        {"17 bits", Put16(stereo, 34, 17), E::BadBitsPerSample},
        {"64 bits", Put16(stereo, 34, 64), E::BadBitsPerSample},
        {"65535 bits", Put16(stereo, 34, 0xFFFF), E::BadBitsPerSample},
        {"8 bits, 16-bit block align", Put16(stereo, 34, 8), E::BadBlockAlign},
        {"32 bits, 16-bit block align", Put16(stereo, 34, 32), E::BadBlockAlign},

        // The data chunk's header and its size against the file's.
        {"data id damaged", Put(stereo, 36, "dat "), E::NoDataChunk},
        {"data size 0, samples after it", Put32(stereo, 40, 0), E::None,
         {2, 44100, 16, 44, 256, true}},
        {"data size 0, nothing after it", Cut(Put32(stereo, 40, 0), 44), E::None,
         {2, 44100, 16, 44, 0, false}},
        {"data size 0, part of a frame after it", Cut(Put32(stereo, 40, 0), 46),
         E::NoSampleFrames},
        {"data size 1", Put32(stereo, 40, 1), E::PartialFrame},
        {"data size 2", Put32(stereo, 40, 2), E::PartialFrame},
        {"data size 255", Put32(stereo, 40, 255), E::PartialFrame},
        {"data size 4", Put32(stereo, 40, 4), E::None, {2, 44100, 16, 44, 4, false}},
        {"data size 252", Put32(stereo, 40, 252), E::None, {2, 44100, 16, 44, 252, false}},
        {"data size one past the end", Put32(stereo, 40, 257), E::Truncated},
        {"data size 2^31", Put32(stereo, 40, 0x80000000u), E::Truncated},
        {"data size all ones but one", Put32(stereo, 40, 0xFFFFFFFE), E::Truncated},
        {"data size all ones", Put32(stereo, 40, 0xFFFFFFFF), E::None,
         {2, 44100, 16, 44, 256, true}},
        {"data size all ones, no samples", Cut(Put32(stereo, 40, 0xFFFFFFFF), 44),
         E::NoSampleFrames},
        {"data size all ones, 3 bytes", Cut(Put32(stereo, 40, 0xFFFFFFFF), 47),
         E::NoSampleFrames},
        {"RIFF size 0, data size past the end", Put32(Put32(stereo, 4, 0), 40, 1000), E::None,
         {2, 44100, 16, 44, 256, true}},
        {"RIFF size all ones, data size one past the end",
         Put32(Put32(stereo, 4, 0xFFFFFFFF), 40, 257), E::None, {2, 44100, 16, 44, 256, true}},
        {"RIFF size 0, data size 2", Put32(Put32(stereo, 4, 0), 40, 2), E::PartialFrame},

        // Odd sizes and their pad bytes.
        {"odd data without its pad byte", Erase(mono8, 77, 1), E::None, kMono8},
        {"odd data size made even: the pad byte is a sample", Put32(mono8, 40, 34), E::None,
         {1, 8000, 8, 44, 34, false}},
        {"data size through the chunk after it", Put32(mono8, 40, 48), E::None,
         {1, 8000, 8, 44, 48, false}},
        {"data size one past the end, odd", Put32(mono8, 40, 49), E::Truncated},
        // The reader skips a pad byte that is not there and lands inside fmt.
        {"odd LIST without its pad byte", Erase(ext6, 27, 1), E::Truncated},
        {"LIST size 0", Put32(ext6, 16, 0), E::Truncated},
        {"LIST size 2^31", Put32(ext6, 16, 0x80000000u), E::Truncated},
        {"fmt size 41", Put32(ext6, 32, 41), E::Truncated},

        // WAVE_FORMAT_EXTENSIBLE.
        {"extensible fmt size 39", Put32(ext6, 32, 39), E::FmtTooShort},
        {"extensible cbSize 0", Put16(ext6, 52, 0), E::FmtTooShort},
        {"extensible cbSize 21", Put16(ext6, 52, 21), E::FmtTooShort},
        {"extensible float subformat on 24 bits", Put(ext6, 60, "\x03"), E::BadBitsPerSample},
        {"extensible subformat's last byte", Put(ext6, 75, "\x72"), E::NotPcm},
        {"extensible 25 valid bits in 24", Put16(ext6, 54, 25), E::BadBitsPerSample},
        {"extensible 0 valid bits", Put16(ext6, 54, 0), E::None, kExt6},
        {"extensible any channel mask", Put32(ext6, 56, 0xFFFFFFFF), E::None, kExt6},
        {"extensible 0 channels", Put16(ext6, 38, 0), E::ZeroChannels},
        {"extensible 9 channels", Put16(ext6, 38, 9), E::TooManyChannels},
        {"extensible 16 bits, 24-bit block align", Put(ext6, 50, Le16(16) + Le16(22) + Le16(16)),
         E::BadBlockAlign},
        {"plain PCM tag on a 40-byte fmt", Put16(ext6, 36, 1), E::None, kExt6},

        // Chunks out of order, missing or repeated.
        {"data before fmt",
         Riff(Chunk("LIST", "INFOabc") + Chunk("data", Samples(16, 6, 24)) +
              Chunk("fmt ", ExtensibleFmtBody(6, 48000, 24, 24))),
         E::DataBeforeFmt},
        {"a small data chunk before fmt", Insert(stereo, 12, Chunk("data", Samples(1, 2, 16))),
         E::DataBeforeFmt},
        {"an empty data chunk before the real one", Insert(stereo, 36, Chunk("data", "")),
         E::EmptyDataFirst},
        {"fmt removed", Erase(stereo, 12, 24), E::NoFmtChunk},
        // The samples are then read as a chunk header, its size far past the end.
        {"data header removed", Erase(mono8, 36, 8), E::Truncated},
        {"another fmt after data", stereo + Chunk("fmt ", FmtBody(1, 1, 8000, 8)), E::None,
         kStereo},
        {"another fmt before data", Insert(stereo, 36, Chunk("fmt ", FmtBody(1, 1, 8000, 8))),
         E::None, {2, 44100, 16, 68, 256, false}},
        // An empty data chunk, then chunks to the end but for the last one's pad byte.
        {"empty data, the last chunk's pad byte missing",
         Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16)) + Chunk("data", "") +
              Chunk("LIST", "INFOabc", -1, false)),
         E::None, {2, 44100, 16, 44, 0, false}},
        {"an odd chunk before fmt", Insert(stereo, 12, Chunk("JUNK", "abc")), E::None,
         {2, 44100, 16, 56, 256, false}},
        {"a chunk past the end before fmt", Insert(stereo, 12, Chunk("JUNK", "abcd", 5000)),
         E::Truncated},

        // ds64.
        {"BW64", Put(rf64, 0, "BW64"), E::None, kRf64},
        {"ds64 id damaged", Put(rf64, 12, "ds65"), E::NoDs64},
        {"ds64 size 23", Put32(rf64, 16, 23), E::NoDs64},
        {"ds64 size all ones", Put32(rf64, 16, 0xFFFFFFFF), E::Truncated},
        {"ds64 after fmt",
         "RF64" + Le32(0xFFFFFFFF) + "WAVE" + rf64.substr(48, 24) + rf64.substr(12, 36) +
             rf64.substr(72),
         E::NoDs64},
        {"ds64 data size one past the end", Put32(rf64, 28, 257), E::Truncated},
        {"ds64 data size past 4 GiB", Put32(rf64, 32, 1), E::Truncated},
        {"ds64 data size 254", Put32(rf64, 28, 254), E::PartialFrame},
        {"ds64 data size 4", Put32(rf64, 28, 4), E::None, {2, 44100, 16, 80, 4, false}},
        {"ds64 data size 0", Put32(rf64, 28, 0), E::None, {2, 44100, 16, 80, 256, true}},
        {"ds64 data size all ones", Put(rf64, 28, std::string(8, '\xFF')), E::None,
         {2, 44100, 16, 80, 256, true}},
        {"RF64 data size of its own", Put32(rf64, 76, 256), E::None, kRf64},
        {"RF64 data size of its own past the end", Put32(rf64, 76, 1000), E::None,
         {2, 44100, 16, 80, 256, true}},
    };
    // Holds each refusal once, however many rows expect it.
    std::set<wav_reader::Error> refusals;
    int accepted = 0;
    for (const Damage& d : rows) {
        ExpectOutcome(d);
        // Counts what the rows expect, not what the reader returned, so the two checks at the end
        // measure the table itself and do not change when the reader does.
        if (d.error == E::None) ++accepted;
        else refusals.insert(d.error);
    }
    // The damage is varied enough to reach both outcomes and every refusal but a failed read.
    EXPECT_GT(accepted, 10);
    // 16 is the number of entries in ExpectedMessage without "no error", so each of them must
    // occur in at least one row. When a new refusal is added, give it a row and raise this number,
    // or the check no longer proves that all are covered.
    EXPECT_GE(refusals.size(), 16u);
}

}  // namespace
}  // namespace m4atest
