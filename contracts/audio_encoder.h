// The encoder object every side of the plug-in shares: the host drives the plug-in's objects
// through it, and the plug-in drives the AAC encoder module's objects the same way. Built as an
// MSVC-built host sees it; the plug-in's five exports are in plugin/audio_plugin.h.
#pragma once

#include <stdint.h>

#include "contracts/calling_convention.h"

// Four-character format codes: the first character in the lowest byte.
constexpr uint32_t MakeFormatCode(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kFormatM4a = MakeFormatCode('M', '4', 'A', ' ');  // 0x2041344D
constexpr uint32_t kFormatPcm = MakeFormatCode('P', 'C', 'M', ' ');  // 0x204D4350
constexpr uint32_t kFormatAac = MakeFormatCode('A', 'A', 'C', ' ');  // 0x20434141
static_assert(kFormatM4a == 0x2041344D && kFormatPcm == 0x204D4350 && kFormatAac == 0x20434141,
              "format codes");

// One encoding, driven by the host through a table of exactly two operations:
//   slot 0  EncodeChunk  thiscall, six 32-bit arguments, int32 result (callee pops 24 bytes)
//   slot 1  Destroy      thiscall, one uint32 flags argument, returns the object; bit 0 of
//                        flags = free the memory. This is the shape of an MSVC deleting
//                        destructor, which is how an MSVC-built host calls `delete encoder`.
// There is deliberately no `virtual ~AudioEncoder()`: GCC lays a virtual destructor out as two
// slots (complete and deleting), neither taking flags, so an MSVC-built host calling slot 1
// with a pushed argument would leave its stack pointer 4 bytes off. The destructor is
// protected and non-virtual; objects are only ever released through Destroy.
//
// The host <-> AAC encoder module convention for EncodeChunk:
//   hostArg         the host's own value (e.g. a running position); passed through, not used.
//   input/inputBytes interleaved PCM as given at creation; the module takes what it can and
//                    buffers partial frames itself.
//   inputUsed       the module always stores how many input bytes it took (0..inputBytes);
//                    the host advances its input by that much and calls again.
//   output/outputCapacity room for one frame; the module places at most one whole ADTS frame
//                    (7-byte header, no CRC) there and never more than outputCapacity bytes.
//   result          bytes placed in output (a frame when >= 8), 0 for no frame this call,
//                    negative on failure.
//   End of input: the host calls with inputBytes 0 until the result is 0; each such call
//   hands out at most one of the remaining frames.
// The plug-in forwards all six arguments unchanged to the AAC encoder module's object.
class AudioEncoder {
public:
    virtual int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                             int32_t* inputUsed, void* output,
                                             int32_t outputCapacity) = 0;
    virtual AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) = 0;

protected:
    ~AudioEncoder() = default;
};

constexpr uint32_t kDestroyFreeMemory = 1;

// The same table seen from the calling side, for code that calls through raw slots the way an
// MSVC-built host does (and for tests that check the calling convention).
using EncodeChunkSlot = int32_t(M4A_THISCALL*)(AudioEncoder* self, int32_t hostArg, void* input,
                                               int32_t inputBytes, int32_t* inputUsed,
                                               void* output, int32_t outputCapacity);
using DestroySlot = AudioEncoder*(M4A_THISCALL*)(AudioEncoder* self, uint32_t flags);
struct AudioEncoderTable {
    EncodeChunkSlot encodeChunk;
    DestroySlot destroy;
};
inline const AudioEncoderTable* TableOf(AudioEncoder* encoder) {
    return *reinterpret_cast<const AudioEncoderTable* const*>(encoder);
}
