// Driving enc_aac.dll the way the plug-in and a host do (exports by name, object slots by
// position), and the native reference encoder to compare with; the test signals and the
// native decoder are in tests/support/signals.h.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "contracts/aac_module_interface.h"
#include "tests/support/adts.h"
#include "tests/support/plugin_exports.h"
#include "tests/support/signals.h"
#include "tests/support/test_support.h"

namespace m4atest {

// What a host's loop got from one encoder.
struct EncodeResult {
    bool ok = false;
    std::string error;
    std::string stream;                // the frames, one after another
    std::vector<uint32_t> frameSizes;  // each call's positive result
    int doesNotFit = 0;                // results that said a frame did not fit
};
// Feeds `pcm` in chunks of `chunkBytes` (0: all at once), advancing by inputUsed, then calls
// with inputBytes 0 until the result is 0. With `stingy`, every call first offers a buffer one
// byte too small for the frame that is due (known from `expectedSizes`) and then exactly its
// size.
EncodeResult EncodeAll(AudioEncoder* encoder, const std::string& pcm, int chunkBytes = 0,
                       int32_t capacity = 8 * 1024,
                       const std::vector<uint32_t>* expectedSizes = nullptr);

// Bits per second in the frames of `stream` without their headers, over the stream's duration
// (1024 samples a frame at `rate`): what an MP4 file of them holds.
double PayloadBitrate(const AacStream& stream, int rate);

// Debian's native 64-bit libfdk-aac through native-fdk-encode (enc_aac/tests), set up as
// enc_aac.dll sets it up, on 16-bit PCM: its raw frames behind ADTS headers of the driver's
// own, and what it reported. With `libraryAdts` the library makes the ADTS stream itself.
// `profile` is "" (AAC LC), "he" or "hev2"; `vbrMode` 0 (CBR at `bitrate`) or the library's
// VBR mode 1 .. 5.
struct NativeEncode {
    bool ok = false;
    std::string error;
    std::string stream;
    uint32_t delay = 0;    // the library's priming samples
    uint32_t zeros = 0;    // fed in front of the input (SBR: the priming becomes whole frames)
    int32_t bitrate = 0;   // the bitrate the library used; -1 in VBR
    double seconds = 0;    // encoding time
    int objectType = 0;    // what the library encodes
    std::string config;    // its AudioSpecificConfig
};
NativeEncode EncodeNative(const std::string& scratch, int channels, int rate, int32_t bitrate,
                          const std::string& pcm16, bool libraryAdts = false,
                          const std::string& profile = "", int vbrMode = 0);

}  // namespace m4atest
