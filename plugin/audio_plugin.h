// Public interface of the "M4A " encoder plug-in (enc_m4a.dll), as a host built with the
// platform's usual compiler (MSVC ABI) sees it. The same declarations describe the objects of
// the AAC encoder module (enc_aac.dll), which the plug-in drives.
#pragma once

#include <stdint.h>
#include <windows.h>

#if defined(_MSC_VER)
#define M4A_THISCALL __thiscall
#else
#define M4A_THISCALL __attribute__((thiscall))
#endif
#define M4A_CDECL __cdecl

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

constexpr char kFormatDescription[] = "MP4 AAC v1.0";

// One encoding, driven by the host through a table of exactly two operations:
//   slot 0  EncodeChunk  thiscall, six 32-bit arguments, int32 result (callee pops 24 bytes)
//   slot 1  Destroy      thiscall, one uint32 flags argument, returns the object; bit 0 of
//                        flags = free the memory. This is the shape of an MSVC deleting
//                        destructor, which is how an MSVC-built host calls `delete encoder`.
// There is deliberately no `virtual ~AudioEncoder()`: GCC lays a virtual destructor out as two
// slots (complete and deleting), neither taking flags, so a real host calling slot 1 with a
// pushed argument would leave its stack pointer 4 bytes off. The destructor is protected and
// non-virtual; objects are only ever released through Destroy.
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

// The five exports of the plug-in: cdecl, plain names.
using GetAudioTypes3Fn = uint32_t(M4A_CDECL*)(int32_t index, char* description);
using CreateAudio3Fn = AudioEncoder*(M4A_CDECL*)(int32_t channels, int32_t sampleRate,
                                                 int32_t bitsPerSample, uint32_t inputFormat,
                                                 uint32_t* outputFormat, const char* configFile);
using FinishAudio3Fn = void(M4A_CDECL*)(const char* destinationPath, AudioEncoder* encoder);
using ConfigAudio3Fn = HWND(M4A_CDECL*)(HWND parent, HINSTANCE instance, uint32_t format,
                                        const char* configFile);
using SetConfigItemFn = int32_t(M4A_CDECL*)(uint32_t format, const char* item, const char* value,
                                            const char* configFile);

// The AAC encoder module exports "CreateAudio3" (CreateAudio3Fn; in place of a configuration
// path it takes the text "conf:<bits per second>") and this one, which reports the rate and
// channel count of the AAC stream the object will produce.
using GetDestChannelInfoFn = void(M4A_CDECL*)(AudioEncoder* encoder, int32_t* sampleRate,
                                              int32_t* channels);

// Optional export of the AAC encoder module, "GetEncoderDelay": for a live encoder object of
// the module, the priming samples its output starts with (per channel, at the output rate:
// decoded audio is this many samples late) and the PCM sample frames it has taken so far.
// Returns 1 and writes both (either pointer may be null), or 0 and writes nothing for a pointer
// that is not a live encoder of the module. A module without the export states no delay, and
// the plug-in then writes no gapless information.
using GetEncoderDelayFn = int32_t(M4A_CDECL*)(AudioEncoder* encoder, uint32_t* primingSamples,
                                              uint64_t* samplesTaken);

extern "C" {
uint32_t M4A_CDECL GetAudioTypes3(int32_t index, char* description);
AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                                     uint32_t inputFormat, uint32_t* outputFormat,
                                     const char* configFile);
void M4A_CDECL FinishAudio3(const char* destinationPath, AudioEncoder* encoder);
HWND M4A_CDECL ConfigAudio3(HWND parent, HINSTANCE instance, uint32_t format,
                            const char* configFile);
int32_t M4A_CDECL SetConfigItem(uint32_t format, const char* item, const char* value,
                                const char* configFile);
}
