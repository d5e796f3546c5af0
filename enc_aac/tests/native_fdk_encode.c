/* The native reference: Debian's own 64-bit libfdk-aac, set up the way the README states
 * enc_aac.dll sets it up, every setting written out here as a literal (nothing of the module's
 * own code is included, so a setting the module gets wrong shows as a different stream): AAC
 * LC, HE-AAC or HE-AAC v2, CBR at the bitrate or one of the library's VBR modes (then no
 * bitrate is set: the library chooses its own), afterburner on, raw frames, explicit
 * backward-compatible signalling, channels in WAV order, the AAC core with SBR and PS opened.
 * It is fed as the module feeds the same library: for SBR first the zeros that make the
 * priming a whole number of frames, then whole frames of the library's own length (1024
 * sample frames, 2048 with SBR), then what is left, then the flush. Built with the host
 * compiler; the tests compare its stream with the module's byte for byte, the benchmark times
 * it.
 *
 *   native-fdk-encode CHANNELS RATE BITRATE INPUT.s16 OUTPUT.adts [he|hev2] [vbr1..vbr5]
 *                     [library-adts]
 *
 * INPUT is interleaved 16-bit little-endian PCM; the profile is LC and the bitrate constant
 * unless given. Each raw frame
 * is written behind an ADTS header of this driver's own (the layout the README states for the
 * module's, restated below). With "library-adts" the library itself is asked for ADTS instead,
 * so a test can hold the fields of the module's headers against the library's. One line on
 * stdout:
 *   delay=<the library's priming samples> zeros=<leading zeros> bitrate=<what the library uses,
 *   -1 in VBR>
 *   frames=<n> seconds=<encoding time>
 *   aot=<object type encoded> config=<the AudioSpecificConfig in hex>
 * Exit status 0, or 1 with the reason on stderr. */
#include <fdk-aac/aacenc_lib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int fail(const char* what, int code) {
    fprintf(stderr, "native-fdk-encode: %s (0x%x)\n", what, code);
    return 1;
}

/* The channel layouts AAC names for 1 to 6 and 8 channels (8: channel configuration 7). */
static CHANNEL_MODE channel_mode(int channels) {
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

/* Where the library reads WAV channel `c`. With WAV order it puts eight channels' FL/FR in the
 * pair decoders place as the inner front and SL/SR in the outer front pair; each WAV channel is
 * to decode where it came from, so those two pairs trade places. */
static int channel_slot(int channels, int c) {
    if (channels != 8) return c;
    if (c < 2) return c + 6;
    if (c >= 6) return c - 6;
    return c;
}

/* Opens the library for `aot` and sets it up; 0 and `*h` initialised, or the library's error
 * with `*h` closed. What it reports after set-up must be what was asked. */
static AACENC_ERROR open_as(HANDLE_AACENCODER* h, int channels, int rate, int bitrate, int vbr,
                            AUDIO_OBJECT_TYPE aot, TRANSPORT_TYPE transport) {
    const struct {
        AACENC_PARAM param;
        UINT value;
    } settings[] = {
        {AACENC_AOT, (UINT)aot},
        {AACENC_SAMPLERATE, (UINT)rate},
        {AACENC_CHANNELMODE, (UINT)channel_mode(channels)},
        {AACENC_CHANNELORDER, 1},   /* WAV order */
        {AACENC_BITRATEMODE, (UINT)vbr}, /* 0: CBR */
        {AACENC_BITRATE, (UINT)bitrate}, /* CBR only */
        {AACENC_TRANSMUX, (UINT)transport},
        {AACENC_AFTERBURNER, 1},
        {AACENC_SIGNALING_MODE, 1}, /* explicit, backward-compatible */
    };
    *h = NULL;
    AACENC_ERROR e = aacEncOpen(h, 0x07 /* AAC core, SBR, PS */, (UINT)channels);
    for (size_t i = 0; e == AACENC_OK && i < sizeof settings / sizeof settings[0]; ++i)
        if (settings[i].param != AACENC_BITRATE || vbr == 0)
            e = aacEncoder_SetParam(*h, settings[i].param, settings[i].value);
    if (e == AACENC_OK) e = aacEncEncode(*h, NULL, NULL, NULL, NULL);
    if (e == AACENC_OK && aacEncoder_GetParam(*h, AACENC_AOT) != (UINT)aot) e = AACENC_INIT_ERROR;
    if (e != AACENC_OK && *h) aacEncClose(h);
    return e;
}

/* The ADTS header in front of a raw frame of `payload` bytes: sync word, MPEG-4, no CRC,
 * profile AAC LC, the rate's index in MPEG-4's table, channel configuration (8 channels: 7),
 * the frame length with the header, buffer fullness 0x7FF, one raw data block. `rate` and
 * `channels` are the AAC core's: for HE and HE v2 half the rate, for HE v2 one channel. */
static void adts_header(int rate, int channels, unsigned payload, FILE* out) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};
    unsigned index = 0;
    while (index < 11 && rates[index] != rate) ++index;
    const unsigned config = channels == 8 ? 7u : (unsigned)channels;
    const unsigned length = 7 + payload, fullness = 0x7FF;
    const unsigned char h[7] = {
        0xFF,
        0xF1,
        (unsigned char)(1u << 6 | index << 2 | config >> 2),
        (unsigned char)((config & 3) << 6 | length >> 11),
        (unsigned char)(length >> 3),
        (unsigned char)((length & 7) << 5 | fullness >> 6),
        (unsigned char)((fullness & 0x3F) << 2),
    };
    fwrite(h, 1, sizeof h, out);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    int libraryAdts = 0, usage = argc < 6, vbr = 0;
    AUDIO_OBJECT_TYPE asked = AOT_AAC_LC;
    for (int i = 6; i < argc; ++i) {
        if (strcmp(argv[i], "library-adts") == 0) libraryAdts = 1;
        else if (strcmp(argv[i], "he") == 0) asked = AOT_SBR;
        else if (strcmp(argv[i], "hev2") == 0) asked = AOT_PS;
        else if (strncmp(argv[i], "vbr", 3) == 0 && argv[i][3] >= '1' && argv[i][3] <= '5' &&
                 !argv[i][4])
            vbr = argv[i][3] - '0';
        else usage = 1;
    }
    if (usage) {
        fprintf(stderr, "usage: native-fdk-encode CHANNELS RATE BITRATE INPUT.s16 OUTPUT.adts "
                        "[he|hev2] [vbr1..vbr5] [library-adts]\n");
        return 2;
    }
    const int channels = atoi(argv[1]), rate = atoi(argv[2]), bitrate = atoi(argv[3]);
    if (channel_mode(channels) == MODE_INVALID) return fail("channel count", channels);

    FILE* in = fopen(argv[4], "rb");
    if (!in) return fail("cannot open the input", 0);
    size_t size = 0, capacity = 1 << 20;
    char* pcm = malloc(capacity);
    for (size_t n; pcm && (n = fread(pcm + size, 1, capacity - size, in)) > 0;) {
        size += n;
        if (size == capacity) pcm = realloc(pcm, capacity *= 2);
    }
    fclose(in);
    if (!pcm) return fail("out of memory", 0);

    {
        short* v = (short*)pcm;
        short wav[8];
        for (size_t i = 0; i + (size_t)channels <= size / 2; i += (size_t)channels) {
            memcpy(wav, v + i, sizeof(short) * (size_t)channels);
            for (int c = 0; c < channels; ++c) v[i + (size_t)channel_slot(channels, c)] = wav[c];
        }
    }

    const double start = now();
    /* Parametric stereo needs two channels: mono asks for HE. Above 48 kHz, and where the
     * library refuses HE or HE v2 (below 16 kHz, HE v2 beyond stereo), the stream is AAC LC. */
    AUDIO_OBJECT_TYPE encoded = rate > 48000 ? AOT_AAC_LC
                                : asked == AOT_PS && channels == 1 ? AOT_SBR : asked;
    const TRANSPORT_TYPE transport = libraryAdts ? TT_MP4_ADTS : TT_MP4_RAW;
    HANDLE_AACENCODER h = NULL;
    AACENC_ERROR e = open_as(&h, channels, rate, bitrate, vbr, encoded, transport);
    if (e != AACENC_OK && encoded != AOT_AAC_LC) {
        encoded = AOT_AAC_LC;
        e = open_as(&h, channels, rate, bitrate, vbr, encoded, transport);
    }
    if (e != AACENC_OK) return fail("the library refused the set-up", e);
    AACENC_InfoStruct info;
    if ((e = aacEncInfo(h, &info)) != AACENC_OK) return fail("aacEncInfo", e);

    /* SBR: zeros in front, up to the next frame boundary after the library's delay. */
    size_t zeros = 0;
    if (info.frameLength != 1024) {
        const size_t frame = info.frameLength, whole = (info.nDelay + frame - 1) / frame;
        zeros = whole * frame - info.nDelay;
        char* padded = malloc(size + 2 * zeros * (size_t)channels + 1);
        if (!padded) return fail("out of memory", 0);
        memset(padded, 0, 2 * zeros * (size_t)channels);
        memcpy(padded + 2 * zeros * (size_t)channels, pcm, size);
        free(pcm);
        pcm = padded;
    }
    const size_t samples = size / 2 + zeros * (size_t)channels;
    const int coreRate = info.frameLength == 2048 ? rate / 2 : rate;
    const int coreChannels = encoded == AOT_PS ? 1 : channels;

    FILE* out = fopen(argv[5], "wb");
    if (!out) return fail("cannot create the output", 0);
    static unsigned char frame[8 * 768 + 64];
    const size_t step = (size_t)info.frameLength * (size_t)channels;
    int frames = 0;
    for (size_t at = 0;;) {
        /* Whole frames, then what is left, then the flush (numInSamples -1) until EOF. */
        const INT left = at < samples ? (INT)(samples - at < step ? samples - at : step) : -1;
        void* inPtr = pcm + 2 * at;
        INT inId = IN_AUDIO_DATA, inSize = left > 0 ? left * 2 : 0, inElSize = 2;
        void* outPtr = frame;
        INT outId = OUT_BITSTREAM_DATA, outSize = (INT)sizeof frame, outElSize = 1;
        AACENC_BufDesc inDesc = {1, &inPtr, &inId, &inSize, &inElSize};
        AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outElSize};
        AACENC_InArgs inArgs = {left, 0};
        AACENC_OutArgs outArgs;
        memset(&outArgs, 0, sizeof outArgs);
        e = aacEncEncode(h, &inDesc, &outDesc, &inArgs, &outArgs);
        if (e == AACENC_ENCODE_EOF) break;
        if (e != AACENC_OK) return fail("aacEncEncode", e);
        if (left > 0 && outArgs.numInSamples == 0 && outArgs.numOutBytes == 0)
            return fail("aacEncEncode took nothing", 0);
        if (left > 0) at += (size_t)outArgs.numInSamples;
        if (outArgs.numOutBytes > 0) {
            if (!libraryAdts)
                adts_header(coreRate, coreChannels, (unsigned)outArgs.numOutBytes, out);
            fwrite(frame, 1, (size_t)outArgs.numOutBytes, out);
            ++frames;
        }
    }
    UINT used = aacEncoder_GetParam(h, AACENC_BITRATE);
    aacEncClose(&h);
    const double seconds = now() - start;
    if (fclose(out) != 0) return fail("cannot write the output", 0);
    free(pcm);
    printf("delay=%u zeros=%u bitrate=%d frames=%d seconds=%.6f aot=%d config=", info.nDelay,
           (unsigned)zeros, (int)used, frames, seconds, (int)encoded);
    for (UINT i = 0; i < info.confSize; ++i) printf("%02x", info.confBuf[i]);
    printf("\n");
    return 0;
}
