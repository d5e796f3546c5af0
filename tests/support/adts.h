// ADTS streams as the AAC modules write them: one 7-byte header (no CRC) before each frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace m4atest {

// The fields of one ADTS header. Header-only, so the fake modules can use it too.
struct AdtsHeader {
    bool sync = false;      // the 12-bit sync word
    int layer = 0;          // always 0 in ADTS
    bool hasCrc = false;    // protection_absent is 0
    int profile = 0;        // object type - 1 (1 = LC)
    int rateIndex = 0;
    int channelConfig = 0;
    size_t length = 0;      // the whole frame, header included
    int blocks = 0;         // raw data blocks in the frame, less one
};

// The header at `h`, which must hold at least 7 bytes.
inline AdtsHeader ReadAdtsHeader(const uint8_t* h) {
    AdtsHeader a;
    a.sync = h[0] == 0xFF && (h[1] & 0xF0) == 0xF0;
    a.layer = (h[1] >> 1) & 3;
    a.hasCrc = !(h[1] & 1);
    a.profile = h[2] >> 6;
    a.rateIndex = (h[2] >> 2) & 15;
    a.channelConfig = (h[2] & 1) << 2 | h[3] >> 6;
    a.length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
    a.blocks = h[6] & 3;
    return a;
}

// The fields of an AudioSpecificConfig that say what a decoder plays: AAC LC, alone or with
// backward-compatible SBR and parametric stereo signalled in sync extensions behind it.
struct AscFields {
    bool ok = false;       // read to its end as that form
    int objectType = 0;    // the first field: 2 for LC and for an LC core
    int rateIndex = 0;     // the core's
    int channelConfig = 0; // the core's
    bool sbr = false;      // sync extension 0x2B7, object type 5, sbrPresentFlag 1
    int sbrRateIndex = 0;  // the output's, with SBR
    bool ps = false;       // then sync extension 0x548, psPresentFlag 1
};
AscFields ReadAsc(const uint8_t* bytes, size_t size);

// An ADTS stream split into raw frames.
struct AacStream {
    std::string adts;                 // the stream as it was written
    std::vector<std::string> frames;  // payloads without their 7-byte headers
    std::vector<std::string> headers;
    uint8_t config[2] = {};           // AudioSpecificConfig from the first header
    uint32_t sampleRate = 0;
    int channels = 0;
    std::string error;  // empty when the stream parsed
};
AacStream ParseAdts(const std::string& adts);

// The ADTS bytes of frames [0, count).
std::string AdtsPrefix(const AacStream& stream, size_t count);

// Every frame of an ADTS stream has a sound 7-byte header (no CRC) for these values and the
// lengths add up; "" or the first problem.
std::string CheckAdtsStream(const std::string& stream, int profile, int rateIndex,
                            int channelConfig);

}  // namespace m4atest
