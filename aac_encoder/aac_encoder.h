// AacEncoder: interleaved PCM in, ADTS frames (AAC LC, CBR, no CRC) out, over libfdk-aac. The
// objects of enc_aac.dll; the plug-in and hosts reach them only through the two slots of
// AudioEncoder.
#pragma once

#include <stdint.h>

#include "components/aac_constants.h"
#include "components/aac_module_interface.h"
#include "components/audio_encoder.h"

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
    const char* configText;  // "conf:<bits per second>", may be null
};

// The bitrate asked for: the number in "conf:<n>" (aac::kDefaultBitrate when the text is
// missing or not of that form), brought into 1 .. 6 bits per sample and channel (6144 bits
// per channel and frame, the most AAC LC carries). The library then clamps it to what it
// encodes at this channel count and rate (README: the limits); 0, its "choose for me", never
// reaches it.
int32_t BitrateFor(const char* configText, int32_t channels, int32_t sampleRate);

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

// Encoders still alive when the module is unloaded (the plug-in unloads it without destroying
// its encoder object): their memory goes back to the process heap.
void ReleaseAllEncoders();

}  // namespace aacenc
