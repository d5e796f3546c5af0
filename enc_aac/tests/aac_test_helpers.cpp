/*
 * Runs the same PCM through two encoders so that tests can compare the results. One path drives an
 * encoder object call by call, feeding input until it is used up and then draining it, and checks
 * the call contract on the way. The other writes the PCM to a scratch file, runs the native driver
 * on it, and reads back the stream and the settings the driver prints. Both report failure through
 * an error text and leave `ok` false, so callers check `ok` before using the rest.
 */
#include "enc_aac/tests/aac_test_helpers.h"

#include "enc_aac/aac_encoder.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace m4atest {

EncodeResult EncodeAll(AudioEncoder* encoder, const std::string& pcm, int chunkBytes,
                       int32_t capacity, const std::vector<uint32_t>* expectedSizes) {
    EncodeResult r;
    const EncodeChunkSlot encode = TableOf(encoder)->encodeChunk;
    // Room beyond what is offered, to see that nothing is written past it.
    std::vector<char> out(size_t(capacity > 8192 ? capacity : 8192) + 64);
    size_t offset = 0;
    int idle = 0;

    // One host call, or with `expectedSizes` two: too small by one byte, then exact.
    auto call = [&](void* input, int32_t bytes, int32_t* used) -> int32_t {
        if (expectedSizes) {
            // Frames are collected in order, so the count so far is the index of the frame now
            // due. Past the last expected size the call falls through to the plain one with
            // `capacity`.
            const size_t next = r.frameSizes.size();
            if (next < expectedSizes->size()) {
                const int32_t due = int32_t((*expectedSizes)[next]);
                memset(out.data(), 0x5A, out.size());
                const int32_t n = encode(encoder, 0, input, bytes, used, out.data(), due - 1);
                // Zero (no frame came out yet) or another error goes straight to the caller; only
                // a refused frame is offered a second buffer.
                if (n != aacenc::kFrameDoesNotFit) return n;
                ++r.doesNotFit;
                for (size_t i = 0; i < out.size(); ++i)
                    if (out[i] != 0x5A) return -1000;  // a frame that does not fit is not cut
                // The kept frame comes first; input already taken stays taken.
                input = static_cast<char*>(input) + *used;
                bytes -= *used;
                const int32_t before = *used;
                const int32_t m = encode(encoder, 0, input, bytes, used, out.data(), due);
                *used += before;
                return m;
            }
        }
        return encode(encoder, 0, input, bytes, used, out.data(), capacity);
    };

    while (offset < pcm.size()) {
        int32_t bytes = int32_t(pcm.size() - offset);
        if (chunkBytes > 0 && bytes > chunkBytes) bytes = chunkBytes;
        // An impossible value, so a call that never sets the count fails the range check below.
        int32_t used = -7;
        const int32_t n = call(const_cast<char*>(pcm.data()) + offset, bytes, &used);
        if (n < 0) {
            r.error = "EncodeChunk returned " + std::to_string(n) + " at input byte " +
                      std::to_string(offset);
            return r;
        }
        if (used < 0 || used > bytes) {
            r.error = "inputUsed " + std::to_string(used) + " of " + std::to_string(bytes);
            return r;
        }
        offset += size_t(used);
        if (n > 0) {
            r.stream.append(out.data(), size_t(n));
            r.frameSizes.push_back(uint32_t(n));
        }
        // Taking input without giving a frame is normal buffering. Only calls that do neither
        // count, and the third in a row ends a loop that could otherwise run forever.
        idle = (n == 0 && used == 0) ? idle + 1 : 0;
        if (idle > 2) {
            r.error = "no progress at input byte " + std::to_string(offset);
            return r;
        }
    }
    for (int calls = 0;; ++calls) {
        int32_t used = -7;
        const int32_t n = call(nullptr, 0, &used);
        if (n == 0) break;
        // No input is offered here, so none may be reported as used. The call limit stops an
        // encoder that never returns 0.
        if (n < 0 || used != 0 || calls > 100) {
            r.error = "end of input: result " + std::to_string(n) + ", inputUsed " +
                      std::to_string(used);
            return r;
        }
        r.stream.append(out.data(), size_t(n));
        r.frameSizes.push_back(uint32_t(n));
    }
    r.ok = true;
    return r;
}

double PayloadBitrate(const AacStream& stream, int rate) {
    size_t bytes = 0;
    for (const std::string& f : stream.frames) bytes += f.size();
    // Ten frames of 256 bytes at 48000 Hz give 2560 * 8 * 48000 / 10240 = 96000 bit/s. No frames
    // gives 0 instead of a division by zero.
    return stream.frames.empty() ? 0 : double(bytes) * 8 * rate / (1024.0 * stream.frames.size());
}

NativeEncode EncodeNative(const std::string& scratch, int channels, int rate, int32_t bitrate,
                          const std::string& pcm16, bool libraryAdts, const std::string& profile,
                          int vbrMode) {
    NativeEncode n;
    // The names are fixed, so a later run in the same folder overwrites these files; the stream is
    // returned in memory and stays valid.
    const std::string in = scratch + "\\native-in.s16", out = scratch + "\\native-out.adts";
    if (!WriteWholeFile(in, pcm16)) {
        n.error = "cannot write " + in;
        return n;
    }
    NativeResult r = RunNative(scratch, std::string("'") + M4A_NATIVE_FDK_ENCODE + "' " +
                                            std::to_string(channels) + " " + std::to_string(rate) +
                                            " " + std::to_string(bitrate) + " " + ShellPath(in) +
                                            " " + ShellPath(out) +
                                            (profile.empty() ? "" : " " + profile) +
                                            (vbrMode ? " vbr" + std::to_string(vbrMode) : "") +
                                            (libraryAdts ? " library-adts" : ""));
    if (r.exitCode != 0) {
        n.error = "native-fdk-encode: exit " + std::to_string(r.exitCode) + " " + r.err;
        return n;
    }
    unsigned delay = 0, zeros = 0;
    int used = 0;
    char config[129] = {};
    // Six conversions are stored; the frame count is matched but skipped and does not add to the
    // result. The width of 128 leaves room for the terminator in `config`.
    if (sscanf(r.out.c_str(),
               "delay=%u zeros=%u bitrate=%d frames=%*d seconds=%lf aot=%d config=%128[0-9a-f]",
               &delay, &zeros, &used, &n.seconds, &n.objectType, config) != 6) {
        n.error = "native-fdk-encode said: " + r.out;
        return n;
    }
    // Two hex digits make one byte: "1210" becomes 0x12, 0x10. An odd last digit is dropped.
    for (size_t i = 0; config[i] && config[i + 1]; i += 2)
        n.config.push_back(char(strtoul(std::string(config + i, 2).c_str(), nullptr, 16)));
    n.delay = delay;
    n.zeros = zeros;
    n.bitrate = used;
    if (!ReadWholeFile(out, &n.stream)) {
        n.error = "no native stream";
        return n;
    }
    n.ok = true;
    return n;
}

}  // namespace m4atest
