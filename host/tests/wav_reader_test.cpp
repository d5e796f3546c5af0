// The WAV reader on files built in memory: what it accepts, what it refuses, and a run of
// randomly damaged headers.
#include <string.h>

#include <random>
#include <set>

#include "host/wav_reader.h"
#include "tests/support/memory_source.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace m4atest {
namespace {

// Runs the reader over bytes held in memory. The outcome of the bounds check goes to `outside`
// whether the parse succeeded or not, so refusals are held to the same limit as accepted files.
// Callers that don't care about it pass nothing.
wav::Error Read(const std::string& bytes, wav::Format* format, bool* outside = nullptr) {
    MemorySource memory(bytes);
    wav::Error error = wav::Read(memory.Source(), format);
    if (outside) *outside = memory.ReadPastEnd();
    return error;
}

// One accepted file and the fields the reader must report for it.
struct Good {
    const char* name;
    std::string bytes;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    // Position of the first sample byte in the file. The plain case is 44: 12 bytes of RIFF
    // header, 24 of fmt chunk (8 + 16) and 8 of data header.
    uint64_t dataOffset;
    // Bytes of whole frames only: a pad byte, a cut partial frame or a following chunk is not
    // counted.
    uint32_t dataBytes;
};

// Each row is a complete file, and its expected offset follows from the chunks before the samples.
// A 40-byte extensible fmt body moves 44 to 68, an 18-byte one to 46, and a 28-byte ds64 chunk
// with its header adds 36, giving 80.
TEST(WavReader, ReadsPcmAndExtensibleInAnyChunkOrder) {
    // Takes 8 + 5 + 1 = 14 bytes in the file, so placed before fmt it moves the samples from 44 to
    // 58. A reader that forgot the pad byte would look for the next chunk id one byte early.
    const std::string list5 = Chunk("LIST", "INFOx");  // odd: one pad byte follows
    const std::string fmt16 = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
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
    };
    for (const Good& c : cases) {
        wav::Format format;
        // Starts as true so that the check below passes only if Read really stored a result.
        bool outside = true;
        // Fatal, because after a refusal the fields compared below would mean nothing.
        ASSERT_EQ(Read(c.bytes, &format, &outside), wav::Error::None) << c.name;
        EXPECT_FALSE(outside) << c.name;
        EXPECT_EQ(format.channels, c.channels) << c.name;
        EXPECT_EQ(format.sampleRate, c.rate) << c.name;
        EXPECT_EQ(format.bitsPerSample, c.bits) << c.name;
        // For example 6 channels of 24 bits make 6 * 24 / 8 = 18 bytes a frame, so the four frames
        // of that row are 72 bytes.
        EXPECT_EQ(format.blockAlign, c.channels * c.bits / 8) << c.name;
        EXPECT_EQ(format.dataOffset, c.dataOffset) << c.name;
        EXPECT_EQ(format.dataBytes, c.dataBytes) << c.name;
        // The samples start where the reader says: Samples() begins 03 0A 11.
        if (c.dataBytes > 0) {
            // Catches an offset that is wrong although it equals the table's number. Rows without
            // audio are left out, since their offset can be the very end of the file, where there
            // is no sample to look at.
            EXPECT_EQ(uint8_t(c.bytes[format.dataOffset]), 3u) << c.name;
        }
    }
}

// Each row breaks one thing and names the error it must give. Several have a near twin among the
// accepted files: a data size past the end is Truncated here, where the RIFF size is real, but is
// read to the end of the file when the RIFF size is 0. When changing one rule, check both tables.
TEST(WavReader, RefusesEveryBadInputWithItsReason) {
    using E = wav::Error;
    // One whole 4-byte stereo frame, so that a row using it fails for its own reason and not for
    // its data.
    const std::string data4 = Chunk("data", Samples(1, 2, 16));
    const std::string fmt16 = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
    // 444 bytes less one: the data header still promises 400 bytes and 399 are left. The RIFF size
    // is neither 0 nor all ones, so the shortage cannot pass as a length left open.
    std::string cut = PcmWav(2, 44100, 16, 100);
    cut.resize(cut.size() - 1);
    // In the row near 2^64 the size is 2^64 - 16 and the samples start at 80. Added in 64 bits
    // that gives 64, which lies inside the 108-byte file, so a bounds check made by adding would
    // let it through.
    const struct {
        const char* name;
        std::string bytes;
        wav::Error error;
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
        {"float", Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + data4), E::NotPcm},
        {"extensible float",
         Riff(Chunk("fmt ", ExtensibleFmtBody(2, 44100, 32, 32, FloatSubtype())) + data4),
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
    for (const auto& c : cases) {
        wav::Format format;
        bool outside = true;
        EXPECT_EQ(Read(c.bytes, &format, &outside), c.error) << c.name;
        EXPECT_FALSE(outside) << c.name << ": read past the end";
        // Every error listed here needs its own sentence in Describe; a new code added without one
        // is caught by a row that produces it.
        EXPECT_STRNE(wav::Describe(c.error), "unknown error");
        // Most rows leave the message null, and for those only the error code is compared.
        if (c.message) {
            EXPECT_STREQ(wav::Describe(c.error), c.message) << c.name;
        }
    }

    // A source that refuses each read. The reader must pass that on as ReadFailed instead of
    // judging a buffer nobody filled, which could look like a file that is merely not a WAV.
    wav::Source failing{nullptr, [](void*, uint64_t, void*, uint32_t) { return false; }, 100};
    wav::Format format;
    EXPECT_EQ(wav::Read(failing, &format), E::ReadFailed);
}

// Little-endian, whatever the host's byte order. The casts to uint8_t matter: where char is
// signed, a byte of 0xFF would otherwise widen to all ones and swamp the other three. There is no
// bounds check, so the caller must make sure that at + 3 is inside the string.
uint32_t Get32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}
// As Get32, for two bytes; at + 1 must be inside the string.
uint16_t Get16(const std::string& bytes, size_t at) {
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

// A parse that claims success must describe the file's own bytes: a data chunk header just
// before the samples with that size, and a fmt chunk somewhere with these fields.
void ExpectParseMatchesBytes(const std::string& bytes, const wav::Format& f, int round) {
    // The ASSERT macros return from this function only, so later checks can rely on earlier ones,
    // while the caller goes on with its next round. The round number is printed to find the
    // damaged file again.
    ASSERT_TRUE(f.channels >= 1 && f.channels <= 8) << round;
    ASSERT_TRUE(f.bitsPerSample == 8 || f.bitsPerSample == 16 || f.bitsPerSample == 24 ||
                f.bitsPerSample == 32) << round;
    // With the two checks above this makes blockAlign at least 1, which the remainders below need
    // as their divisor.
    ASSERT_EQ(f.blockAlign, f.channels * f.bitsPerSample / 8) << round;
    ASSERT_TRUE(f.sampleRate >= 1 && f.sampleRate <= 0x7FFFFFFFu) << round;
    // 12 bytes of RIFF header and 8 of data header are the least that can precede samples. It also
    // keeps the subtractions of 8 and 4 below from wrapping.
    ASSERT_GE(f.dataOffset, 20u) << round;
    ASSERT_LE(f.dataOffset + f.dataBytes, bytes.size()) << round;
    ASSERT_EQ(f.dataBytes % f.blockAlign, 0u) << round;
    ASSERT_EQ(bytes.compare(size_t(f.dataOffset) - 8, 4, "data"), 0) << round;
    uint32_t sizeField = Get32(bytes, size_t(f.dataOffset) - 4);
    // No audio only where the file says so.
    if (f.dataBytes == 0) {
        // A size left open with less than one frame behind it must be refused as NoSampleFrames,
        // not returned as an empty success.
        ASSERT_EQ(sizeField, 0u) << round;
    }
    if (f.lengthUnknown) {
        // Only a size that means "unknown", or a RIFF size that does, gives the rest of the file.
        uint32_t riffSize = Get32(bytes, 4);
        ASSERT_TRUE(sizeField == 0 || sizeField == 0xFFFFFFFF || riffSize == 0 ||
                    riffSize == 0xFFFFFFFF) << round;
        // With 22 bytes left and 4-byte frames, 22 - 22 % 4 = 20 bytes are expected.
        uint64_t rest = bytes.size() - f.dataOffset;
        ASSERT_EQ(f.dataBytes, rest - rest % f.blockAlign) << round;
    } else {
        // Holds for RIFF files, which is all the bases below are. An RF64 file carries 0xFFFFFFFF
        // here and its real size in ds64, so adding one as a base would need another rule.
        ASSERT_EQ(sizeField, f.dataBytes) << round;
    }
    bool fmtFound = false;
    // Tries every byte position instead of walking the chunks, so the check does not depend on the
    // same logic as the reader. The 24 bytes are the id, the size and the 16-byte body; the last
    // field read, the bits at +22, ends exactly there.
    for (size_t at = 12; at + 24 <= bytes.size() && !fmtFound; ++at)
        fmtFound = bytes.compare(at, 4, "fmt ") == 0 && Get16(bytes, at + 10) == f.channels &&
                   Get32(bytes, at + 12) == f.sampleRate && Get16(bytes, at + 22) == f.bitsPerSample;
    ASSERT_TRUE(fmtFound) << round;
}

// Damages valid files at random and accepts either outcome, a refusal or a parse, as long as the
// reader stays inside the bytes and a parse agrees with them.
TEST(WavReader, SurvivesThousandsOfDamagedHeaders) {
    // Chosen to cover different paths: a plain file, an extensible one behind an odd chunk, and
    // odd-sized data with another chunk after it.
    const std::string bases[] = {
        PcmWav(2, 44100, 16, 64),
        Riff(Chunk("LIST", "INFOabc") + Chunk("fmt ", ExtensibleFmtBody(6, 48000, 24, 24)) +
             Chunk("data", Samples(16, 6, 24))),
        Riff(Chunk("fmt ", FmtBody(1, 1, 8000, 8)) + Chunk("data", Samples(33, 1, 8)) +
             Chunk("LIST", "INFOab")),
    };
    // The fixed seed makes each run of the same build damage the files alike, so a failing round
    // can be repeated.
    std::mt19937 random(20261222);
    // A number from 0 to n - 1, or 0 when n is 0, which avoids a remainder by zero.
    auto below = [&](size_t n) { return n ? size_t(random() % n) : 0; };
    // Values at the edges of the reader's rules: around the 16-byte and 40-byte fmt bodies, the
    // sizes 0 and all ones that leave a length open, and both sides of the 2^31 limit on the rate.
    // The pick below uses the count 12, so change both together.
    const uint32_t sizes[] = {0, 1, 2, 15, 16, 17, 39, 40, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                              0xFFFFFFFF};
    int parsed = 0;
    std::set<wav::Error> errors;
    for (int round = 0; round < 4000; ++round) {
        std::string bytes = bases[round % 3];
        // One to four damages, each applied to what the previous one left.
        for (int m = 0, count = 1 + int(below(4)); m < count; ++m) {
            // Worked out anew each time because a cut, insertion or removal changes the length. 80
            // bytes cover the 44 header bytes of the first and third bases, and the second base up
            // to its data id, so most damage lands on fields and not on samples.
            size_t header = bytes.size() < 80 ? bytes.size() : 80;
            switch (below(6)) {
            case 0:  // any byte of the headers
                if (header) bytes[below(header)] = char(random());
                break;
            case 1:  // a 32-bit field set to a telling value
                if (header >= 4) {
                    // The last start is header - 4, so the four bytes fit. The test above keeps
                    // the unsigned subtraction from wrapping after a cut.
                    size_t at = below(header - 3);
                    bytes.replace(at, 4, Le32(random() % 2 ? sizes[below(12)] : uint32_t(random())));
                }
                break;
            case 2:  // cut anywhere
                // Any length from nothing to the full file, so later damages must cope with an
                // empty string.
                bytes.resize(below(bytes.size() + 1));
                break;
            case 3:  // bytes inserted into the headers
                // One to nine copies of a single random byte, shifting all that follows off its
                // expected place.
                bytes.insert(below(header + 1), std::string(1 + below(9), char(random())));
                break;
            case 4:  // bytes removed from the headers
                // Removes one to eight bytes; erase itself stops at the end of the string.
                if (header) bytes.erase(below(header), 1 + below(8));
                break;
            case 5:  // a 16-bit field (channels, tag, bits) set
                // Two times in three a small number from 0 to 9, which often is a legal channel
                // count or format tag and gets past the first checks; otherwise any 16-bit value.
                if (header >= 2) bytes.replace(below(header - 1), 2, Le16(below(3) ? below(10) : random()));
                break;
            }
        }
        wav::Format format;
        bool outside = true;
        wav::Error error = Read(bytes, &format, &outside);
        ASSERT_FALSE(outside) << "round " << round << " read past the end";
        // That error is for a source that fails to deliver; damaged contents must be refused for a
        // reason found in the bytes.
        ASSERT_NE(error, wav::Error::ReadFailed) << round;
        if (error == wav::Error::None) {
            ++parsed;
            ExpectParseMatchesBytes(bytes, format, round);
        } else {
            errors.insert(error);
        }
    }
    // The damage must be varied enough to reach both outcomes and most refusals.
    EXPECT_GT(parsed, 200);
    // Counts different refusals, not how often each came. If a change to the bases or the damages
    // makes this fail, the test has stopped reaching much of the reader.
    EXPECT_GE(errors.size(), 10u);
}

}  // namespace
}  // namespace m4atest
