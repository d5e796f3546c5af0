// WAV files put together chunk by chunk, right or wrong on purpose.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace m4atest {

inline std::string Le16(uint32_t v) { return std::string{char(v), char(v >> 8)}; }
inline std::string Le32(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// One chunk: id, size field (the body's length unless given) and body, padded when odd.
inline std::string Chunk(const std::string& id, const std::string& body, int64_t size = -1,
                         bool pad = true) {
    std::string chunk = id + Le32(size < 0 ? uint32_t(body.size()) : uint32_t(size)) + body;
    if (pad && body.size() % 2) chunk += '\0';
    return chunk;
}

inline std::string Riff(const std::string& chunks, int64_t riffSize = -1) {
    return "RIFF" + Le32(riffSize < 0 ? uint32_t(4 + chunks.size()) : uint32_t(riffSize)) +
           "WAVE" + chunks;
}

// The 16-byte PCM fmt body (block align and byte rate from the other fields unless given).
inline std::string FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                           int32_t blockAlign = -1) {
    uint16_t align = blockAlign < 0 ? uint16_t(channels * (bits / 8)) : uint16_t(blockAlign);
    return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
}

inline std::string PcmSubtype() {
    return std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
}
inline std::string FloatSubtype() {
    std::string guid = PcmSubtype();
    guid[0] = 3;
    return guid;
}

// WAVE_FORMAT_EXTENSIBLE: 40 bytes.
inline std::string ExtensibleFmtBody(uint16_t channels, uint32_t rate, uint16_t bits,
                                     uint16_t validBits, const std::string& subtype = PcmSubtype(),
                                     uint32_t channelMask = 0) {
    return FmtBody(0xFFFE, channels, rate, bits) + Le16(22) + Le16(validBits) + Le32(channelMask) +
           subtype;
}

// `frames` sample frames of recognisable bytes.
inline std::string Samples(uint32_t frames, uint16_t channels, uint16_t bits) {
    std::string bytes(size_t(frames) * channels * (bits / 8), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 3);
    return bytes;
}

// A plain PCM file: fmt, then data.
inline std::string PcmWav(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames) {
    return Riff(Chunk("fmt ", FmtBody(1, channels, rate, bits)) +
                Chunk("data", Samples(frames, channels, bits)));
}

}  // namespace m4atest
