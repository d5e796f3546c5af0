// AacEncoder: interleaved PCM in, ADTS frames (AAC LC, HE-AAC or HE-AAC v2, CBR or the library's
// VBR modes, no CRC) out, over libfdk-aac. The objects of enc_aac.dll; the plug-in and hosts
// reach them only through the two slots of AudioEncoder.
#pragma once

#include <stdint.h>

#include "contracts/aac_constants.h"
#include "contracts/aac_module_interface.h"
#include "contracts/audio_encoder.h"

// Every function the host's side calls: its MSVC-built code keeps the stack only 4-byte
// aligned, and the library's SSE spills need 16. Realigned here, so the module does not rest
// on how the library was built.
#define AACENC_ENTRY __attribute__((force_align_arg_pointer))

namespace aacenc {

constexpr int kMaxChannels = 8;
// An AAC LC frame holds at most 6144 bits per channel; with the header this is the most one
// EncodeChunk call can place in `output`.
constexpr int32_t MaxFrameBytes(int channels) { return aac::kAdtsHeaderBytes + 768 * channels; }

// EncodeChunk results below zero.
constexpr int32_t kEncodeFailed = -1;  // bad arguments, input after the end, or the library failed
// The next frame is larger than outputCapacity. Nothing was placed in `output`; inputUsed
// still counts the input taken by this call, as always. The frame is kept whole and handed
// out by the next call that has room for it (MaxFrameBytes always has), which takes no input
// before it. Not 0: a host that drains with inputBytes 0 "until the result is 0" would stop
// there and lose the frame.
constexpr int32_t kFrameDoesNotFit = -2;

// Parameters as CreateAudio3 receives them; the result is null for anything we do not encode.
struct EncoderRequest {
    int32_t channels;
    int32_t sampleRate;
    int32_t bitsPerSample;
    const char* configText;  // "conf:<bits per second>[;he|;hev2][;vbr1..5]", may be null
};

// The bitrate asked for: the number in "conf:<n>" (aac::kDefaultBitrate when the text is
// missing or not of that form; a profile field after it is allowed), brought into 1 .. 6 bits per
// sample and channel (6144 bits per channel and frame, the most AAC LC carries). The library then
// clamps it to what it encodes at this channel count and rate (README: the limits); 0, its "choose
// for me", never reaches it.
int32_t BitrateFor(const char* configText, int32_t channels, int32_t sampleRate);

// The object type asked for by the profile field of the configuration text: AOT_SBR (5) for
// ";he", AOT_PS (29) for ";hev2", AOT_AAC_LC (2) for none or any other.
int32_t ProfileFor(const char* configText);

// The library's VBR mode asked for by the mode field: 1 .. 5 for ";vbr1" .. ";vbr5", 0 (CBR at
// BitrateFor's bitrate) for none, and for a text with a field the module does not know.
int32_t VbrModeFor(const char* configText);

// True for 1-6 and 8 channels: the counts with a standard AAC channel configuration that an
// ADTS header can name. 7 has none (it would need a program config element in every frame).
bool HasChannelConfiguration(int32_t channels);

// Null when the request is refused or memory or the library fail.
AudioEncoder* CreateAacEncoder(const EncoderRequest& request);
// Writes the rate and channel count of the stream `encoder` makes; writes nothing for a
// pointer that is not a live encoder of this module.
void DestChannelInfo(AudioEncoder* encoder, int32_t* sampleRate, int32_t* channels);

// For a live encoder of this module: the priming samples its output starts with and the PCM
// sample frames it has taken so far; true and both written (null pointers skipped), or false
// and nothing written.
bool EncoderDelay(AudioEncoder* encoder, uint32_t* primingSamples, uint64_t* samplesTaken);

// For a live encoder of this module: its AudioSpecificConfig (into `config`, `capacity` bytes),
// the sample frames per AAC frame at the output rate and the object type it encodes; true and
// all written (null count pointers skipped), or false and nothing written, also when `config`
// is null or too small.
bool StreamConfig(AudioEncoder* encoder, uint8_t* config, int32_t capacity, int32_t* configBytes,
                  int32_t* samplesPerFrame, int32_t* objectType);

// Encoders still alive when the module is unloaded (a host that never destroyed one): their code
// is going away, so their memory goes back to the process heap. The plug-in destroys its
// encoder object before it unloads the module.
void ReleaseAllEncoders();

}  // namespace aacenc
