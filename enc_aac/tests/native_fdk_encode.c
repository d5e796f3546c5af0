/* The native reference: Debian's own 64-bit libfdk-aac, set up from the module's own settings
 * (enc_aac/fdk_settings.h: modules, parameters, fallback to LC, channel slots, ADTS header)
 * and fed as enc_aac.dll feeds the same library: for SBR first the zeros that make the priming
 * a whole number of frames, then whole frames of the library's own length (1024 sample frames,
 * 2048 with SBR), then what is left, then the flush. Built with the host
 * compiler; the tests compare its stream with the module's byte for byte, the benchmark times
 * it.
 *
 *   native-fdk-encode CHANNELS RATE BITRATE INPUT.s16 OUTPUT.adts [he|hev2] [library-adts]
 *
 * INPUT is interleaved 16-bit little-endian PCM; the profile is LC unless given. Each raw frame
 * is written behind the module's ADTS header. With "library-adts" the library itself is asked
 * for ADTS instead (as the module once asked), so a test can hold the fields of our headers
 * against the library's. One line on stdout:
 *   delay=<the library's priming samples> zeros=<leading zeros> bitrate=<what the library uses>
 *   frames=<n> seconds=<encoding time>
 *   aot=<object type encoded> config=<the AudioSpecificConfig in hex>
 * Exit status 0, or 1 with the reason on stderr. */
#include "enc_aac/fdk_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int fail(const char* what, int code) {
    fprintf(stderr, "native-fdk-encode: %s (0x%x)\n", what, code);
    return 1;
}

/* The module's header in front of a raw frame; the library's own sampling frequency table.
 * `rate` and `channels` are the core's. */
static void adts_header(int rate, int channels, unsigned payload, FILE* out) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};
    unsigned index = 0;
    while (index < 11 && rates[index] != rate) ++index;
    unsigned char h[FDK_ADTS_HEADER_BYTES];
    fdk_adts_header(h, index, channels, payload);
    fwrite(h, 1, sizeof h, out);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    int libraryAdts = 0, usage = argc < 6;
    AUDIO_OBJECT_TYPE profile = AOT_AAC_LC;
    for (int i = 6; i < argc; ++i) {
        if (strcmp(argv[i], "library-adts") == 0) libraryAdts = 1;
        else if (strcmp(argv[i], "he") == 0) profile = AOT_SBR;
        else if (strcmp(argv[i], "hev2") == 0) profile = AOT_PS;
        else usage = 1;
    }
    if (usage) {
        fprintf(stderr, "usage: native-fdk-encode CHANNELS RATE BITRATE INPUT.s16 OUTPUT.adts "
                        "[he|hev2] [library-adts]\n");
        return 2;
    }
    const int channels = atoi(argv[1]), rate = atoi(argv[2]), bitrate = atoi(argv[3]);
    if (fdk_channel_mode(channels) == MODE_INVALID) return fail("channel count", channels);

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

    /* The library reads each sample frame in the module's channel slots. */
    {
        short* v = (short*)pcm;
        short wav[8];
        for (size_t i = 0; i + (size_t)channels <= size / 2; i += (size_t)channels) {
            memcpy(wav, v + i, sizeof(short) * (size_t)channels);
            for (int c = 0; c < channels; ++c)
                v[i + (size_t)fdk_channel_slot(channels, c)] = wav[c];
        }
    }

    const double start = now();
    HANDLE_AACENCODER h = NULL;
    AUDIO_OBJECT_TYPE encoded = AOT_AAC_LC;
    AACENC_ERROR e = fdk_open(&h, channels, rate, bitrate, profile,
                              libraryAdts ? TT_MP4_ADTS : TT_MP4_RAW, &encoded);
    if (e != AACENC_OK) return fail("fdk_open", e);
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
                adts_header(fdk_core_rate(rate, info.frameLength),
                            fdk_core_channels(channels, encoded), (unsigned)outArgs.numOutBytes,
                            out);
            fwrite(frame, 1, (size_t)outArgs.numOutBytes, out);
            ++frames;
        }
    }
    UINT used = aacEncoder_GetParam(h, AACENC_BITRATE);
    aacEncClose(&h);
    const double seconds = now() - start;
    if (fclose(out) != 0) return fail("cannot write the output", 0);
    free(pcm);
    printf("delay=%u zeros=%u bitrate=%u frames=%d seconds=%.6f aot=%d config=", info.nDelay,
           (unsigned)zeros, used, frames, seconds, (int)encoded);
    for (UINT i = 0; i < info.confSize; ++i) printf("%02x", info.confBuf[i]);
    printf("\n");
    return 0;
}
