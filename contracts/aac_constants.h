// Numbers of AAC in ADTS and MP4 that the plug-in, the AAC module, the MP4 writer and the tests
// share. Header-only, so that each DLL stays a module of its own. The part before the namespace
// is C as well: the AAC module's library settings (enc_aac/fdk_settings.h) are C.
#pragma once

#include <stdint.h>

/* The MPEG-4 audio object types made here, as GetStreamConfig reports them. */
static const int32_t kAacObjectTypeLc = 2;
static const int32_t kAacObjectTypeHe = 5;    /* SBR */
static const int32_t kAacObjectTypeHeV2 = 29; /* SBR and parametric stereo */

/* The highest output rate HE and HE v2 are made at. Above it the bitrates such a rate is given
 * carry the whole band in LC, and decoders are least tested with SBR there. */
static const int32_t kAacMaxSbrRate = 48000;

/* The channel configuration (ADTS header, AudioSpecificConfig) of 1 to 6 or 8 channels: the
 * count itself, except that eight channels (7.1) are configuration 7. There is no configuration
 * 8, and decoders refuse a stream that names one. */
static inline uint32_t AacChannelConfiguration(int32_t channels) {
    return channels == 8 ? 7u : (uint32_t)channels;
}

#ifdef __cplusplus
namespace aac {

// The MPEG-4 sampling frequency table, in the order of its 4-bit index (13 and 14 are
// reserved, 15 means a 24-bit rate follows).
constexpr int32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
// The plug-in and the AAC module make the first twelve; 7350 Hz is only ever read.
constexpr int32_t kAcceptedRateCount = 12;

// Index of `rate` among the accepted rates (96000 .. 8000); -1 for any other rate.
constexpr int32_t RateIndex(int32_t rate) {
    for (int32_t i = 0; i < kAcceptedRateCount; ++i)
        if (kSampleRates[i] == rate) return i;
    return -1;
}
static_assert(RateIndex(44100) == 4 && RateIndex(8000) == 11 && RateIndex(7350) == -1,
              "rate index");

// PCM sample frames per AAC LC frame, and so the duration of one MP4 sample.
constexpr int32_t kSamplesPerFrame = 1024;
// An ADTS header without CRC; the MP4 sample is the frame past it.
constexpr int32_t kAdtsHeaderBytes = 7;
// Bits per second when nothing else is stored or asked for.
constexpr int32_t kDefaultBitrate = 128000;

}  // namespace aac
#endif
