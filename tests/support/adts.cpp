/*
 * Splits ADTS data into frames, checks it, rejoins its start, and reads AudioSpecificConfig bits.
 * ParseAdts and CheckAdtsStream both step from header to header by the stated frame length and
 * stop at the first problem. ParseAdts fills headers and frames in step, and AdtsPrefix relies on
 * that pairing.
 */
#include "tests/support/adts.h"

#include "tests/support/mpeg4_rates.h"

namespace m4atest {

AacStream ParseAdts(const std::string& adts) {
    AacStream s;
    s.adts = adts;
    size_t pos = 0;
    while (pos < adts.size()) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(adts.data()) + pos;
        // The size test comes first because ReadAdtsHeader reads 7 bytes; a shorter tail is
        // reported as a missing sync too.
        if (adts.size() - pos < 7 || !ReadAdtsHeader(h).sync) {
            s.error = "no ADTS sync at " + std::to_string(pos);
            return s;
        }
        const AdtsHeader header = ReadAdtsHeader(h);
        if (header.hasCrc) {
            s.error = "ADTS frame with CRC";
            return s;
        }
        // A length under 7 would wrap the payload size below, and 0 would never advance pos.
        if (header.length < 7 || header.length > adts.size() - pos) {
            s.error = "bad ADTS frame length at " + std::to_string(pos);
            return s;
        }
        // Only the first header sets the format. LC (profile 1), rate index 4 and 2 channels give
        // object type 2 and config bytes 0x12 0x10.
        if (s.frames.empty()) {
            const int index = header.rateIndex;
            s.channels = header.channelConfig;
            s.sampleRate = Mpeg4Rate(unsigned(index));
            const int objectType = header.profile + 1;
            s.config[0] = uint8_t((objectType << 3) | (index >> 1));
            s.config[1] = uint8_t(((index & 1) << 7) | (s.channels << 3));
        }
        s.headers.push_back(adts.substr(pos, 7));
        s.frames.push_back(adts.substr(pos + 7, header.length - 7));
        pos += header.length;
    }
    if (s.frames.empty()) s.error = "no frames";
    return s;
}

AscFields ReadAsc(const uint8_t* bytes, size_t size) {
    AscFields a;
    size_t at = 0;
    const size_t bits = size * 8;
    // Reads n bits, highest first. Past the end it yields zeros but still advances `at`, so the
    // final check can notice the overrun.
    auto read = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at)
            v = v << 1 | (at < bits ? (bytes[at / 8] >> (7 - at % 8)) & 1 : 0);
        return v;
    };
    a.objectType = int(read(5));
    a.rateIndex = int(read(4));
    a.channelConfig = int(read(4));
    if (a.objectType != 2 || read(3) != 0) return a;  // GASpecificConfig: all flags 0
    // The size test keeps a plain 2-byte config (16 bits, all consumed) from being read further.
    if (bits >= at + 16 && read(11) == 0x2B7 && read(5) == 5) {
        a.sbr = read(1) == 1;
        if (a.sbr) a.sbrRateIndex = int(read(4));
        if (a.sbr && bits >= at + 12 && read(11) == 0x548) a.ps = read(1) == 1;
    }
    // Five bytes with SBR off end at bit 33 of 40, leaving 7 bits, which passes; a whole spare
    // byte does not.
    a.ok = at <= bits && bits - at < 8;  // what is left is padding
    return a;
}

std::string AdtsPrefix(const AacStream& stream, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < stream.frames.size(); ++i)
        out += stream.headers[i] + stream.frames[i];
    return out;
}

std::string CheckAdtsStream(const std::string& stream, int profile, int rateIndex,
                            int channelConfig) {
    size_t at = 0;
    for (int frame = 0; at < stream.size(); ++frame) {
        const std::string where = "frame " + std::to_string(frame) + ": ";
        if (stream.size() - at < 7) return where + "truncated header";
        const AdtsHeader h = ReadAdtsHeader(reinterpret_cast<const uint8_t*>(stream.data()) + at);
        if (!h.sync || h.layer != 0) return where + "no sync word / layer";
        if (h.hasCrc) return where + "has a CRC";
        if (h.profile != profile) return where + "profile " + std::to_string(h.profile);
        if (h.rateIndex != rateIndex)
            return where + "frequency index " + std::to_string(h.rateIndex);
        if (h.channelConfig != channelConfig)
            return where + "channel configuration " + std::to_string(h.channelConfig);
        // 8 is the header plus at least one payload byte, stricter than ParseAdts, which accepts
        // 7.
        if (h.length < 8 || at + h.length > stream.size())
            return where + "frame length " + std::to_string(h.length);
        if (h.blocks != 0) return where + "more than one raw data block";
        at += h.length;
    }
    // An empty stream also ends here, without a problem.
    return "";
}

}  // namespace m4atest
