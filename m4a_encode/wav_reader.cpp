#include "m4a_encode/wav_reader.h"

#include <string.h>

namespace wav_reader {
namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagFloat = 0x0003;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The subformat GUID as stored in the file: the format tag in its first two bytes.
constexpr uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

Error ParseFmt(const uint8_t* fmt, uint32_t size, pcm_input::Format* format) {
    if (size < 16) return Error::FmtTooShort;
    uint16_t tag = Le16(fmt);
    format->channels = Le16(fmt + 2);
    format->sampleRate = Le32(fmt + 4);
    format->blockAlign = Le16(fmt + 12);
    format->bitsPerSample = Le16(fmt + 14);
    if (tag == kTagExtensible) {
        // cbSize, valid bits, channel mask, subformat
        if (size < 40 || Le16(fmt + 16) < 22) return Error::FmtTooShort;
        if (memcmp(fmt + 26, kSubtypeTail, 14) != 0) return Error::NotPcm;
        tag = Le16(fmt + 24);
        // Fewer valid bits than the container still means samples of the container's size.
        if (Le16(fmt + 18) > format->bitsPerSample) return Error::BadBitsPerSample;
    }
    if (tag != kTagPcm && tag != kTagFloat) return Error::NotPcm;
    format->isFloat = tag == kTagFloat;
    if (format->channels == 0) return Error::ZeroChannels;
    if (format->channels > pcm_input::kMaxChannels) return Error::TooManyChannels;
    // The encoder takes the rate as a signed 32-bit value.
    if (format->sampleRate == 0 || format->sampleRate > 0x7FFFFFFFu) return Error::BadRate;
    uint16_t bits = format->bitsPerSample;
    if (format->isFloat ? bits != 32 && bits != 64
                        : bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Error::BadBitsPerSample;
    if (format->blockAlign != format->channels * (bits / 8)) return Error::BadBlockAlign;
    return Error::None;
}

uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

bool IsRf64(const uint8_t* riff) {
    return memcmp(riff, "RF64", 4) == 0 || memcmp(riff, "BW64", 4) == 0;
}

// The first 12 bytes of a RIFF/WAVE file.
bool IsWaveHeader(const uint8_t* riff) {
    return (memcmp(riff, "RIFF", 4) == 0 || IsRf64(riff)) && memcmp(riff + 8, "WAVE", 4) == 0;
}

// After an empty data chunk at `from`: true when what follows is chunks to the very end (the
// chunk really is empty), false when it is not (samples of unknown length). A later data
// chunk is reported through `anotherData`.
bool ChunksToTheEnd(const byte_source::Source& source, uint64_t from, bool* anotherData,
                    bool* readFailed) {
    uint64_t at = from;
    while (at + 8 <= source.size) {
        uint8_t header[8];
        if (!source.readAt(source.context, at, header, sizeof header)) {
            *readFailed = true;
            return false;
        }
        uint32_t size = Le32(header + 4);
        if (size > source.size - at - 8) return false;
        if (memcmp(header, "data", 4) == 0) {
            *anotherData = true;
            return false;
        }
        at += 8 + uint64_t(size) + (size & 1);
    }
    // A missing pad byte after the last chunk still counts as the end.
    return at == source.size || at == source.size + 1;
}

// The data chunk at `body` whose size field says `size32`; `ds64Data` is an RF64 file's data
// size from its ds64 chunk. Its offset, length, and whether that length was left open go into
// `layout`.
Error DataChunk(const byte_source::Source& source, bool rf64, uint64_t ds64Data, uint32_t size32,
                uint64_t body, bool riffUnknown, Layout* layout) {
    uint64_t size = size32;
    bool unknown = false;
    if (rf64 && size32 == 0xFFFFFFFFu) {
        // Written to a pipe, ds64 keeps the sizes it was given at the start.
        size = ds64Data;
        unknown = ds64Data == 0 || ds64Data == ~uint64_t(0);
    } else if (size32 == 0xFFFFFFFFu) {
        unknown = true;
    } else if (size32 == 0 && body < source.size) {
        bool another = false, readFailed = false;
        bool empty = ChunksToTheEnd(source, body, &another, &readFailed);
        if (readFailed) return Error::ReadFailed;
        if (another) return Error::EmptyDataFirst;
        unknown = !empty;
    } else if (size > source.size - body && riffUnknown) {
        unknown = true;
    }
    if (unknown) size = source.size - body;
    if (size > source.size - body) return Error::Truncated;
    layout->dataOffset = body;
    layout->dataBytes = size;
    layout->lengthUnknown = unknown;
    return Error::None;
}

// The fmt chunk at `body` whose size field says `size32`, into `layout`'s format.
Error FmtChunk(const byte_source::Source& source, uint64_t body, uint32_t size32,
               Layout* layout) {
    uint8_t fmt[40] = {};
    uint32_t take = size32 < sizeof fmt ? size32 : uint32_t(sizeof fmt);
    if (!source.readAt(source.context, body, fmt, take)) return Error::ReadFailed;
    pcm_input::Format parsed;
    Error error = ParseFmt(fmt, size32, &parsed);
    if (error != Error::None) return error;
    layout->channels = parsed.channels;
    layout->sampleRate = parsed.sampleRate;
    layout->bitsPerSample = parsed.bitsPerSample;
    layout->blockAlign = parsed.blockAlign;
    layout->isFloat = parsed.isFloat;
    return Error::None;
}

}  // namespace

bool Sniff(const byte_source::Source& source) {
    uint8_t riff[12];
    return source.size >= sizeof riff && source.readAt(source.context, 0, riff, sizeof riff) &&
           IsWaveHeader(riff);
}

Error Read(const byte_source::Source& source, Layout* layout) {
    *layout = Layout();
    uint8_t riff[12];
    if (source.size < sizeof riff) return Error::NotRiffWave;
    if (!source.readAt(source.context, 0, riff, sizeof riff)) return Error::ReadFailed;
    if (!IsWaveHeader(riff)) return Error::NotRiffWave;
    bool rf64 = IsRf64(riff);
    // Streaming writers leave the RIFF size 0 or all ones: the file's real length rules.
    uint32_t riffSize = Le32(riff + 4);
    bool riffUnknown = riffSize == 0 || riffSize == 0xFFFFFFFFu;

    uint64_t ds64Data = 0;
    bool haveFmt = false, haveData = false, dataBeforeFmt = false;
    uint64_t at = sizeof riff;
    while (!(haveFmt && haveData) && at + 8 <= source.size) {
        uint8_t header[8];
        if (!source.readAt(source.context, at, header, sizeof header)) return Error::ReadFailed;
        uint32_t size32 = Le32(header + 4);
        uint64_t size = size32;
        uint64_t body = at + 8;
        bool isData = memcmp(header, "data", 4) == 0;
        if (rf64 && at == sizeof riff) {
            // ds64: RIFF size, data size, sample count (64 bits each), then a table.
            uint8_t ds64[24];
            if (memcmp(header, "ds64", 4) != 0 || size < sizeof ds64) return Error::NoDs64;
            if (size > source.size - body) return Error::Truncated;
            if (!source.readAt(source.context, body, ds64, sizeof ds64)) return Error::ReadFailed;
            ds64Data = Le64(ds64 + 8);
        } else if (isData && !haveFmt) {
            // Without the format first, a data chunk cannot be told from a stray one: refused
            // once a fmt chunk shows that it came too early.
            if (size > source.size - body) break;
            dataBeforeFmt = true;
        } else if (isData && !haveData) {
            Error error = DataChunk(source, rf64, ds64Data, size32, body, riffUnknown, layout);
            if (error != Error::None) return error;
            size = layout->dataBytes;
            haveData = true;
        } else if (size > source.size - body) {
            return Error::Truncated;
        } else if (!haveFmt && memcmp(header, "fmt ", 4) == 0) {
            if (dataBeforeFmt) return Error::DataBeforeFmt;
            Error error = FmtChunk(source, body, size32, layout);
            if (error != Error::None) return error;
            haveFmt = true;
        }
        // Chunks of odd size are followed by one pad byte.
        at = body + size + (size & 1);
    }
    if (!haveFmt) return Error::NoFmtChunk;
    if (!haveData) return Error::NoDataChunk;
    if (layout->lengthUnknown) {
        layout->dataBytes -= layout->dataBytes % layout->blockAlign;
        // Only a data chunk declared empty may give no audio.
        if (layout->dataBytes == 0) return Error::NoSampleFrames;
    } else if (layout->dataBytes % layout->blockAlign != 0) {
        return Error::PartialFrame;
    }
    return Error::None;
}

const char* Describe(Error error) {
    switch (error) {
    case Error::None: return "no error";
    case Error::ReadFailed: return "cannot read the file";
    case Error::NotRiffWave: return "not a RIFF/WAVE file";
    case Error::Truncated:
        return "truncated or damaged (a chunk declares more bytes than the file holds)";
    case Error::NoFmtChunk: return "no fmt chunk";
    case Error::FmtTooShort: return "fmt chunk too short";
    case Error::NoDataChunk: return "no data chunk";
    case Error::NotPcm:
        return "not PCM or IEEE float (compressed samples are not supported)";
    case Error::ZeroChannels: return "zero channels";
    case Error::TooManyChannels: return "more than 8 channels";
    case Error::BadRate: return "sample rate out of range";
    case Error::BadBitsPerSample:
        return "bits per sample not 8, 16, 24 or 32 (32 or 64 for floating point)";
    case Error::BadBlockAlign: return "block align does not match channels and bits per sample";
    case Error::PartialFrame: return "data chunk ends inside a sample frame";
    case Error::EmptyDataFirst: return "an empty data chunk comes before another data chunk";
    case Error::NoDs64: return "RF64 file without a ds64 chunk";
    case Error::DataBeforeFmt: return "the data chunk comes before the fmt chunk";
    case Error::NoSampleFrames: return "the data chunk holds no whole sample frame";
    }
    return "unknown error";
}

}  // namespace wav_reader
