// WAV files put together chunk by chunk, right or wrong on purpose.
#pragma once

#include <math.h>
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

// Where PcmWav puts each field: RIFF size, WAVE, then fmt (its size, tag, channels, rate, byte
// rate, block align, bits), then data (its size) and the samples. The tests that damage a file
// field by field take the offsets from here.
namespace pcm_wav {
constexpr size_t kRiffSize = 4, kWaveId = 8, kFmtId = 12, kFmtSize = 16, kFormatTag = 20,
                 kChannels = 22, kRate = 24, kByteRate = 28, kBlockAlign = 32, kBits = 34,
                 kDataId = 36, kDataSize = 40, kSamples = 44;
}  // namespace pcm_wav

// `bytes` with `with` written over them at `at`.
inline std::string Patched(std::string bytes, size_t at, const std::string& with) {
    return bytes.replace(at, with.size(), with);
}

// A PcmWav file as a program writing to a pipe leaves it: its RIFF and data sizes all ones.
inline std::string AsStreamed(const std::string& pcmWav) {
    return Patched(Patched(pcmWav, pcm_wav::kRiffSize, Le32(0xFFFFFFFF)), pcm_wav::kDataSize,
                   Le32(0xFFFFFFFF));
}

// `frames` sample frames of a 1 kHz sine at half scale on the first channel and silence on
// the others, as a WAV file stores them (8-bit unsigned, wider signed little endian).
inline std::string TonePcm(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames) {
    std::string samples;
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint16_t c = 0; c < channels; ++c) {
            double v = c == 0 ? 0.5 * sin(2 * 3.14159265358979 * 1000.0 * i / rate) : 0.0;
            if (bits == 8) {
                samples += char(uint8_t(128 + lround(v * 127)));
            } else {
                int32_t s = int32_t(lround(v * (double(1u << (bits - 1)) - 1)));
                for (int b = 0; b < bits / 8; ++b) samples += char(uint32_t(s) >> (8 * b));
            }
        }
    }
    return samples;
}

// A WAV of these samples, as tools write one: a LIST chunk first, then fmt (plain or
// WAVE_FORMAT_EXTENSIBLE) and data.
inline std::string ListedWav(const std::string& samples, uint16_t channels, uint32_t rate,
                             uint16_t bits, bool extensible) {
    std::string fmt = extensible ? ExtensibleFmtBody(channels, rate, bits, bits)
                                 : FmtBody(1, channels, rate, bits);
    return Riff(Chunk("LIST", "INFOISFT") + Chunk("fmt ", fmt) + Chunk("data", samples));
}

// The tone, `seconds` long, in such a WAV.
inline std::string ToneWav(uint16_t channels, uint32_t rate, uint16_t bits, bool extensible,
                           double seconds) {
    return ListedWav(TonePcm(channels, rate, bits, uint32_t(rate * seconds)), channels, rate,
                     bits, extensible);
}

}  // namespace m4atest
