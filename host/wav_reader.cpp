#include "host/wav_reader.h"

#include <string.h>

namespace wav {
namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as stored in the file.
constexpr uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

Error ParseFmt(const uint8_t* fmt, uint32_t size, Format* format) {
    if (size < 16) return Error::FmtTooShort;
    uint16_t tag = Le16(fmt);
    format->channels = Le16(fmt + 2);
    format->sampleRate = Le32(fmt + 4);
    format->blockAlign = Le16(fmt + 12);
    format->bitsPerSample = Le16(fmt + 14);
    if (tag == kTagExtensible) {
        // cbSize, valid bits, channel mask, subformat
        if (size < 40 || Le16(fmt + 16) < 22) return Error::FmtTooShort;
        if (memcmp(fmt + 24, kSubtypePcm, 16) != 0) return Error::NotPcm;
        // Fewer valid bits than the container still means samples of the container's size.
        if (Le16(fmt + 18) > format->bitsPerSample) return Error::BadBitsPerSample;
    } else if (tag != kTagPcm) {
        return Error::NotPcm;
    }
    if (format->channels == 0) return Error::ZeroChannels;
    if (format->channels > kMaxChannels) return Error::TooManyChannels;
    // The encoder takes the rate as a signed 32-bit value.
    if (format->sampleRate == 0 || format->sampleRate > 0x7FFFFFFFu) return Error::BadRate;
    uint16_t bits = format->bitsPerSample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return Error::BadBitsPerSample;
    if (format->blockAlign != format->channels * (bits / 8)) return Error::BadBlockAlign;
    return Error::None;
}

}  // namespace

Error Read(const Source& source, Format* format) {
    *format = Format();
    uint8_t riff[12];
    if (source.size < sizeof riff) return Error::NotRiffWave;
    if (!source.readAt(source.context, 0, riff, sizeof riff)) return Error::ReadFailed;
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0)
        return Error::NotRiffWave;

    // The RIFF size is not trusted (streaming writers leave it 0 or too large): chunks are read
    // up to the end of the file, until both fmt and data are found.
    bool haveFmt = false, haveData = false;
    uint64_t at = sizeof riff;
    while (!(haveFmt && haveData) && at + 8 <= source.size) {
        uint8_t header[8];
        if (!source.readAt(source.context, at, header, sizeof header)) return Error::ReadFailed;
        uint32_t size = Le32(header + 4);
        uint64_t body = at + 8;
        if (body + size > source.size) return Error::Truncated;
        if (!haveFmt && memcmp(header, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            uint32_t take = size < sizeof fmt ? size : uint32_t(sizeof fmt);
            if (!source.readAt(source.context, body, fmt, take)) return Error::ReadFailed;
            uint64_t dataOffset = format->dataOffset;
            uint32_t dataBytes = format->dataBytes;
            Error error = ParseFmt(fmt, size, format);
            if (error != Error::None) return error;
            format->dataOffset = dataOffset;
            format->dataBytes = dataBytes;
            haveFmt = true;
        } else if (!haveData && memcmp(header, "data", 4) == 0) {
            format->dataOffset = body;
            format->dataBytes = size;
            haveData = true;
        }
        // Chunks of odd size are followed by one pad byte.
        at = body + size + (size & 1);
    }
    if (!haveFmt) return Error::NoFmtChunk;
    if (!haveData) return Error::NoDataChunk;
    if (format->dataBytes % format->blockAlign != 0) return Error::PartialFrame;
    return Error::None;
}

const char* Describe(Error error) {
    switch (error) {
    case Error::None: return "no error";
    case Error::ReadFailed: return "cannot read the file";
    case Error::NotRiffWave: return "not a RIFF/WAVE file";
    case Error::Truncated: return "truncated (a chunk runs past the end of the file)";
    case Error::NoFmtChunk: return "no fmt chunk";
    case Error::FmtTooShort: return "fmt chunk too short";
    case Error::NoDataChunk: return "no data chunk";
    case Error::NotPcm: return "not PCM (compressed or floating-point samples are not supported)";
    case Error::ZeroChannels: return "zero channels";
    case Error::TooManyChannels: return "more than 8 channels";
    case Error::BadRate: return "sample rate out of range";
    case Error::BadBitsPerSample: return "bits per sample not 8, 16, 24 or 32";
    case Error::BadBlockAlign: return "block align does not match channels and bits per sample";
    case Error::PartialFrame: return "data chunk ends inside a sample frame";
    }
    return "unknown error";
}

}  // namespace wav
