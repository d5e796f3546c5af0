// Input files' tags put together byte by byte, for the tags' and the inputs' tests: WAV chunks
// (LIST/INFO), ID3v2.4 tags and FLAC metadata blocks.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/wav_builder.h"

namespace m4atest {

// Most significant byte first. Each cast to char keeps the low 8 bits, so 24 becomes 00 00 00 18.
inline std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The top byte of v is dropped, so a FLAC block's body must stay under 16 MiB.
inline std::string Be24(uint32_t v) { return std::string{char(v >> 16), char(v >> 8), char(v)}; }
// Seven bits to a byte with the top bit clear, as ID3v2.4 stores sizes: 200 is 1 x 128 + 72, so 00
// 00 01 48.
inline std::string SyncSafe(uint32_t v) {
    return std::string{char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F),
                       char(v & 0x7F)};
}

// The extra chunks follow the data chunk, so a reader has to go past the samples to find them.
inline std::string WavWith(const std::string& extraChunks) {
    return Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16)) + Chunk("data", Samples(64, 2, 16)) +
                extraChunks);
}

// A LIST/INFO chunk; each text NUL-terminated as writers store it.
inline std::string InfoList(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body = "INFO";
    // The NUL is part of the chunk's body and so counts in its size.
    for (const auto& f : fields) body += Chunk(f.first, f.second + '\0');
    return Chunk("LIST", body);
}

// ID3v2.4 frames.
inline std::string Frame(const std::string& id, const std::string& body) {
    // The size covers the body alone, without the 10-byte frame header; the two zero bytes are the
    // flags.
    return id + SyncSafe(uint32_t(body.size())) + std::string(2, '\0') + body;
}
inline std::string Text(const std::string& id, const std::string& utf8) {
    // Encoding byte 3 marks the text as UTF-8.
    return Frame(id, "\x03" + utf8);
}
inline std::string Id3(const std::string& frames) {
    // The explicit length keeps the zero revision and flag bytes, at which the literal would
    // otherwise end.
    return std::string("ID3\x04\x00\x00", 6) + SyncSafe(uint32_t(frames.size())) + frames;
}
inline std::string Apic(uint8_t type, const std::string& mime, const std::string& data) {
    // Encoding byte 0 is Latin-1, so a single NUL ends the description "pic".
    return Frame("APIC", std::string(1, '\0') + mime + '\0' + char(type) + "pic" + '\0' + data);
}

// FLAC metadata blocks.
inline std::string Block(uint8_t type, const std::string& body, bool last = false) {
    // The top bit marks the last metadata block: a final picture, type 6, starts with 0x86.
    return char(type | (last ? 0x80 : 0)) + Be24(uint32_t(body.size())) + body;
}
inline std::string StreamInfo() {
    // 4096-sample blocks, 44100 Hz, 2 channels, 16 bits, 64 samples, no MD5.
    uint64_t packed = uint64_t(44100) << 44 | uint64_t(1) << 41 | uint64_t(15) << 36 | 64;
    // The zeros are the smallest and largest frame size, where 0 means unknown.
    std::string body = std::string("\x10\x00\x10\x00", 4) + std::string(6, '\0');
    for (int shift = 56; shift >= 0; shift -= 8) body += char(packed >> shift);
    return Block(0, body + std::string(16, '\0'));
}
inline std::string Comments(const std::vector<std::string>& fields) {
    // Vorbis comments count in little-endian, unlike the rest of FLAC; 6 is the length of
    // "tester".
    std::string body = Le32(6) + "tester" + Le32(uint32_t(fields.size()));
    for (const std::string& f : fields) body += Le32(uint32_t(f.size())) + f;
    return Block(4, body);
}
inline std::string FlacPicture(uint32_t type, const std::string& mime, const std::string& data,
                               bool last = false) {
    // After the MIME type come an empty description, width 1, height 1, 24 bits a pixel and no
    // palette.
    std::string body = Be32(type) + Be32(uint32_t(mime.size())) + mime + Be32(0) + Be32(1) +
                       Be32(1) + Be32(24) + Be32(0) + Be32(uint32_t(data.size())) + data;
    return Block(6, body, last);
}

}  // namespace m4atest
