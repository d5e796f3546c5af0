/* How enc_aac.dll sets up libfdk-aac and frames what it makes: the one source for the module and
 * for the tests' native reference driver (tests/native_fdk_encode.c), so that comparing their
 * streams checks the module's own choices. C, because the driver is C. */
#ifndef M4A_AAC_ENCODER_FDK_SETTINGS_H
#define M4A_AAC_ENCODER_FDK_SETTINGS_H

#include <fdk-aac/aacenc_lib.h>

/* aacEncOpen's module mask: AAC only, no memory for the SBR, PS, surround or metadata parts. */
#define FDK_SETTINGS_MODULES 0x01u

/* The library's channel modes for the counts an ADTS header can name; with channel order 1 it
 * reads the channels in WAV order. Eight channels are channel configuration 7. */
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

/* The ADTS channel configuration of a count fdk_channel_mode accepts. */
static inline unsigned fdk_channel_configuration(int channels) {
    return channels == 8 ? 7u : (unsigned)channels;
}

typedef struct {
    AACENC_PARAM param;
    UINT value;
} FdkSetting;

enum { FDK_SETTING_COUNT = 8 };

/* The parameters, which both set in this order: AAC LC, CBR at `bitrate` bits per second,
 * afterburner, raw frames. */
static inline void fdk_settings(int channels, int rate, int bitrate,
                                FdkSetting out[FDK_SETTING_COUNT]) {
    const FdkSetting settings[FDK_SETTING_COUNT] = {
        {AACENC_AOT, AOT_AAC_LC},
        {AACENC_SAMPLERATE, (UINT)rate},
        {AACENC_CHANNELMODE, (UINT)fdk_channel_mode(channels)},
        {AACENC_CHANNELORDER, 1}, /* WAV order */
        {AACENC_BITRATEMODE, 0},  /* CBR */
        {AACENC_BITRATE, (UINT)bitrate},
        /* Raw frames: with ADTS the library counts its header against the bitrate, and the
         * plug-in strips that header, so the file would carry 7 bytes a frame less than asked. */
        {AACENC_TRANSMUX, TT_MP4_RAW},
        {AACENC_AFTERBURNER, 1},
    };
    for (int i = 0; i < FDK_SETTING_COUNT; ++i) out[i] = settings[i];
}

enum { FDK_ADTS_HEADER_BYTES = 7 };

/* The ADTS header in front of a raw frame of `payloadBytes`: MPEG-4, no CRC, one raw data
 * block, and buffer fullness 0x7FF ("variable"): raw frames come without the reservoir level.
 * `rateIndex` is the sampling frequency index. */
static inline void fdk_adts_header(unsigned char h[FDK_ADTS_HEADER_BYTES], unsigned rateIndex,
                                   int channels, unsigned payloadBytes) {
    const unsigned length = FDK_ADTS_HEADER_BYTES + payloadBytes; /* < 2^13 */
    const unsigned profile = AOT_AAC_LC - 1;
    const unsigned config = fdk_channel_configuration(channels);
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
