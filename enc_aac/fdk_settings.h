/* How enc_aac.dll sets up libfdk-aac and frames what it makes. The tests' native reference
 * driver (tests/native_fdk_encode.c) states the same settings on its own, so that comparing
 * their streams checks these. */
#ifndef M4A_AAC_ENCODER_FDK_SETTINGS_H
#define M4A_AAC_ENCODER_FDK_SETTINGS_H

#include <fdk-aac/aacenc_lib.h>

#include "contracts/aac_constants.h"

/* aacEncOpen's module mask: the AAC core, SBR and PS; no surround or metadata parts. Without
 * SBR and PS the library silently encodes HE and HE v2 as LC; they leave LC frames alone. */
#define FDK_SETTINGS_MODULES 0x07u

/* The library's channel modes for the counts an ADTS header can name; with channel order 1 it
 * reads the channels in WAV order. Eight channels are channel configuration 7
 * (AacChannelConfiguration). */
static inline CHANNEL_MODE fdk_channel_mode(int channels) {
    switch (channels) {
        case 1: return MODE_1;
        case 2: return MODE_2;
        case 3: return MODE_1_2;
        case 4: return MODE_1_2_1;
        case 5: return MODE_1_2_2;
        case 6: return MODE_1_2_2_1;
        case 8: return MODE_1_2_2_2_1;
        default: return MODE_INVALID;
    }
}

/* The library's slot for WAV channel `channel`. Its WAV order for eight channels puts FL/FR in
 * the first channel pair of configuration 7, which decoders place as the inner front pair
 * (FLC/FRC), and SL/SR in the second, the outer front pair: swapped here, so that each channel
 * decodes where it came from, as with six. */
static inline int fdk_channel_slot(int channels, int channel) {
    if (channels != 8) return channel;
    return channel < 2 ? channel + 6 : channel >= 6 ? channel - 6 : channel;
}

typedef struct {
    AACENC_PARAM param;
    UINT value;
} FdkSetting;

enum { FDK_SETTING_COUNT = 9 };

/* The parameters, which both set in this order: object type `aot` (AOT_AAC_LC, AOT_SBR or
 * AOT_PS), CBR at `bitrate` bits per second or the library's VBR mode `vbrMode` (1-5, where it
 * ignores the bitrate), afterburner, raw frames. */
static inline void fdk_settings(int channels, int rate, int bitrate, int vbrMode,
                                AUDIO_OBJECT_TYPE aot, FdkSetting out[FDK_SETTING_COUNT]) {
    const FdkSetting settings[FDK_SETTING_COUNT] = {
        {AACENC_AOT, (UINT)aot},
        {AACENC_SAMPLERATE, (UINT)rate},
        {AACENC_CHANNELMODE, (UINT)fdk_channel_mode(channels)},
        {AACENC_CHANNELORDER, 1}, /* WAV order */
        {AACENC_BITRATEMODE, (UINT)vbrMode}, /* 0: CBR */
        {AACENC_BITRATE, (UINT)bitrate},
        /* Raw frames: with ADTS the library counts its header against the bitrate, and the
         * plug-in strips that header, so the file would carry 7 bytes a frame less than asked. */
        {AACENC_TRANSMUX, TT_MP4_RAW},
        {AACENC_AFTERBURNER, 1},
        /* Explicit backward-compatible signalling: the AudioSpecificConfig is the LC core's
         * (object type 2, the core's rate and channels), then sync extensions naming SBR with
         * the output rate and, for HE v2, parametric stereo. A decoder knows from the start,
         * and one without SBR plays the core. LC's stays 2 bytes. */
        {AACENC_SIGNALING_MODE, 1},
    };
    for (int i = 0; i < FDK_SETTING_COUNT; ++i) out[i] = settings[i];
}

/* The object type to ask for: HE v2 (parametric stereo) needs stereo input, so mono asks for
 * HE instead; above kAacMaxSbrRate, and anything but HE and HE v2, is LC. */
static inline AUDIO_OBJECT_TYPE fdk_object_type(AUDIO_OBJECT_TYPE asked, int channels,
                                                int rate) {
    if (rate > kAacMaxSbrRate) return AOT_AAC_LC;
    if (asked == AOT_PS) return channels == 2 ? AOT_PS : channels == 1 ? AOT_SBR : AOT_AAC_LC;
    return asked == AOT_SBR ? AOT_SBR : AOT_AAC_LC;
}

/* Opens the library and sets it up for `aot` (fdk_object_type's choice) and `vbrMode` (0: CBR
 * at `bitrate`) with `transmux`
 * (TT_MP4_RAW, or TT_MP4_ADTS for the tests' comparison with the library's own headers).
 * Where the library refuses HE or HE v2 for this rate or channel count (below 16 kHz, HE v2
 * with more than two channels) it encodes LC instead: the handle is opened again for that.
 * Returns AACENC_OK with the handle initialised and `*encoded` the object type it encodes, or
 * the library's error with `*h` closed. */
static inline AACENC_ERROR fdk_open(HANDLE_AACENCODER* h, int channels, int rate, int bitrate,
                                    int vbrMode, AUDIO_OBJECT_TYPE aot, UINT transmux,
                                    AUDIO_OBJECT_TYPE* encoded) {
    AACENC_ERROR e = AACENC_OK;
    for (aot = fdk_object_type(aot, channels, rate);; aot = AOT_AAC_LC) {
        *h = NULL;
        e = aacEncOpen(h, FDK_SETTINGS_MODULES, (UINT)channels);
        if (e == AACENC_OK) {
            FdkSetting settings[FDK_SETTING_COUNT];
            fdk_settings(channels, rate, bitrate, vbrMode, aot, settings);
            for (int i = 0; i < FDK_SETTING_COUNT && e == AACENC_OK; ++i)
                e = aacEncoder_SetParam(*h, settings[i].param,
                                        settings[i].param == AACENC_TRANSMUX ? transmux
                                                                             : settings[i].value);
            if (e == AACENC_OK) e = aacEncEncode(*h, NULL, NULL, NULL, NULL);
            /* What it reports after set-up is what it encodes; anything else is a refusal. */
            if (e == AACENC_OK && aacEncoder_GetParam(*h, AACENC_AOT) != (UINT)aot)
                e = AACENC_INIT_ERROR;
            if (e == AACENC_OK) {
                *encoded = aot;
                return AACENC_OK;
            }
        }
        if (*h) aacEncClose(h);
        *h = NULL;
        if (aot == AOT_AAC_LC) return e;
    }
}

/* The zeros put in front of an SBR stream's input so that its priming (`delay`, at the output
 * rate) is a whole number of frames, always fewer than one frame: at 44.1 kHz 1978 for HE and
 * 95 for HE v2 (4166 and 6049 -> 3 frames). */
static inline unsigned fdk_leading_zeros(unsigned delay, unsigned frameLength) {
    return (frameLength - delay % frameLength) % frameLength;
}

/* The AAC core's rate and channel count behind an encoded stream: SBR halves the rate
 * (`frameLength` is 2048 output samples over 1024 core samples), PS codes stereo as mono. */
static inline int fdk_core_rate(int rate, unsigned frameLength) {
    return frameLength == 2048 ? rate / 2 : rate;
}
static inline int fdk_core_channels(int channels, AUDIO_OBJECT_TYPE encoded) {
    return encoded == AOT_PS ? 1 : channels;
}

enum { FDK_ADTS_HEADER_BYTES = 7 };

/* The ADTS header in front of a raw frame of `payloadBytes`: MPEG-4, no CRC, one raw data
 * block, and buffer fullness 0x7FF ("variable"): raw frames come without the reservoir level.
 * `rateIndex` is the sampling frequency index. For HE and HE v2 it describes the LC core (its
 * rate, its channels: all ADTS can say), as the library's own ADTS headers do. */
static inline void fdk_adts_header(unsigned char h[FDK_ADTS_HEADER_BYTES], unsigned rateIndex,
                                   int channels, unsigned payloadBytes) {
    const unsigned length = FDK_ADTS_HEADER_BYTES + payloadBytes; /* < 2^13 */
    const unsigned profile = AOT_AAC_LC - 1;
    const unsigned config = AacChannelConfiguration(channels);
    const unsigned fullness = 0x7FF;
    h[0] = 0xFF; /* sync word */
    h[1] = 0xF1; /* sync word; ID 0 (MPEG-4); layer 0; protection_absent 1 */
    h[2] = (unsigned char)(profile << 6 | rateIndex << 2 | config >> 2); /* private bit 0 */
    /* original, home, copyright bits 0 */
    h[3] = (unsigned char)((config & 3) << 6 | length >> 11);
    h[4] = (unsigned char)(length >> 3);
    h[5] = (unsigned char)((length & 7) << 5 | fullness >> 6);
    h[6] = (unsigned char)((fullness & 0x3F) << 2); /* number_of_raw_data_blocks_in_frame 0 */
}

#endif
