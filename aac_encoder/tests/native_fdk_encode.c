/* The native reference: Debian's own 64-bit libfdk-aac, set up and fed exactly as enc_aac.dll
 * sets up and feeds the same library (AAC LC, CBR, afterburner, raw frames, WAV channel order
 * with the module's swap for eight channels, whole 1024-sample frames, then the flush). Built with
 * the host compiler; the tests compare its stream with the module's byte for byte, the benchmark
 * times it.
 *
 *   native-fdk-encode CHANNELS RATE BITRATE INPUT.s16 OUTPUT.adts [library-adts]
 *
 * INPUT is interleaved 16-bit little-endian PCM. Each raw frame is written behind a 7-byte ADTS
 * header (MPEG-4, no CRC, buffer fullness 0x7FF, one raw data block). With "library-adts" the
 * library itself is asked for ADTS instead (as the module once asked), so a test can hold the
 * fields of our headers against the library's. One line on stdout:
 *   delay=<priming samples> bitrate=<what the library uses> frames=<n> seconds=<encoding time>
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

static CHANNEL_MODE mode_for(int channels) {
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

/* The ADTS header field by field: syncword, ID 0 (MPEG-4), layer 0, protection_absent 1,
 * profile 1 (LC), frequency index, private 0, channel configuration, original/home 0,
 * copyright bits 0, frame length with the header, buffer fullness 0x7FF, raw blocks - 1 = 0. */
static void adts_header(int rate, int channels, unsigned payload, FILE* out) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};
    unsigned index = 0;
    while (index < 11 && rates[index] != rate) ++index;
    const unsigned config = channels == 8 ? 7 : (unsigned)channels, length = payload + 7;
    unsigned long long bits = 0;
    int n = 0;
#define PUT(value, width) (bits = bits << (width) | (value), n += (width))
    PUT(0xFFF, 12), PUT(0, 1), PUT(0, 2), PUT(1, 1);
    PUT(1, 2), PUT(index, 4), PUT(0, 1), PUT(config, 3), PUT(0, 1), PUT(0, 1);
    PUT(0, 1), PUT(0, 1), PUT(length, 13), PUT(0x7FF, 11), PUT(0, 2);
#undef PUT
    unsigned char h[7];
    for (int i = 0; i < 7; ++i) h[i] = (unsigned char)(bits >> (n - 8 * (i + 1)));
    fwrite(h, 1, 7, out);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && strcmp(argv[6], "library-adts") == 0)) {
        fprintf(stderr, "usage: native-fdk-encode CHANNELS RATE BITRATE INPUT.s16 OUTPUT.adts "
                        "[library-adts]\n");
        return 2;
    }
    const int libraryAdts = argc == 7;
    const int channels = atoi(argv[1]), rate = atoi(argv[2]), bitrate = atoi(argv[3]);
    if (mode_for(channels) == MODE_INVALID) return fail("channel count", channels);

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
    const size_t samples = size / 2;

    /* Eight channels: the module swaps FL/FR with SL/SR before the library (see its kSlot8). */
    if (channels == 8) {
        short* v = (short*)pcm;
        for (size_t i = 0; i + 8 <= samples; i += 8) {
            short t0 = v[i], t1 = v[i + 1];
            v[i] = v[i + 6], v[i + 1] = v[i + 7], v[i + 6] = t0, v[i + 7] = t1;
        }
    }

    const double start = now();
    HANDLE_AACENCODER h = NULL;
    AACENC_ERROR e = aacEncOpen(&h, 0x01, (UINT)channels);
    if (e != AACENC_OK) return fail("aacEncOpen", e);
    const struct { AACENC_PARAM param; UINT value; } params[] = {
        {AACENC_AOT, AOT_AAC_LC},           {AACENC_SAMPLERATE, (UINT)rate},
        {AACENC_CHANNELMODE, mode_for(channels)}, {AACENC_CHANNELORDER, 1},
        {AACENC_BITRATEMODE, 0},            {AACENC_BITRATE, (UINT)bitrate},
        {AACENC_TRANSMUX, libraryAdts ? TT_MP4_ADTS : TT_MP4_RAW},
        {AACENC_AFTERBURNER, 1},
    };
    for (size_t i = 0; i < sizeof params / sizeof params[0]; ++i)
        if ((e = aacEncoder_SetParam(h, params[i].param, params[i].value)) != AACENC_OK)
            return fail("aacEncoder_SetParam", e);
    if ((e = aacEncEncode(h, NULL, NULL, NULL, NULL)) != AACENC_OK) return fail("init", e);
    AACENC_InfoStruct info;
    if ((e = aacEncInfo(h, &info)) != AACENC_OK) return fail("aacEncInfo", e);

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
            if (!libraryAdts) adts_header(rate, channels, (unsigned)outArgs.numOutBytes, out);
            fwrite(frame, 1, (size_t)outArgs.numOutBytes, out);
            ++frames;
        }
    }
    UINT used = aacEncoder_GetParam(h, AACENC_BITRATE);
    aacEncClose(&h);
    const double seconds = now() - start;
    if (fclose(out) != 0) return fail("cannot write the output", 0);
    free(pcm);
    printf("delay=%u bitrate=%u frames=%d seconds=%.6f\n", info.nDelay, used, frames, seconds);
    return 0;
}
