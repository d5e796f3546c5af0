// The AAC encoder module ("enc_aac.dll", beside the plug-in) as the plug-in calls it: cdecl
// exports with plain names. Its encoder objects are AudioEncoders (the two-slot table of
// contracts/audio_encoder.h): EncodeChunk hands out ADTS frames, Destroy releases the object,
// which must happen before the module is unloaded.
#pragma once

#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "contracts/aac_constants.h"
#include "contracts/audio_encoder.h"
#include "contracts/calling_convention.h"

constexpr char kAacModuleFile[] = "enc_aac.dll";
constexpr char kAacCreateAudio3Export[] = "CreateAudio3";
constexpr char kGetDestChannelInfoExport[] = "GetDestChannelInfo";
constexpr char kGetEncoderDelayExport[] = "GetEncoderDelay";

// "CreateAudio3": the plug-in's own export shape, asked for "PCM " in and "AAC " out, and in
// place of a configuration path the configuration text below. Null when the module refuses
// the request or fails; nothing else tells why.
using AacCreateAudio3Fn = AudioEncoder*(M4A_CDECL*)(int32_t channels, int32_t sampleRate,
                                                    int32_t bitsPerSample, uint32_t inputFormat,
                                                    uint32_t* outputFormat, const char* configText);

// The configuration text: "conf:" and the bitrate in bits per second, in decimal, then
// optional fields, each ";name". The module reads the number as it is; what it keeps of it is
// its own choice. AAC LC at a constant bitrate is the number alone; HE-AAC adds ";he" and
// HE-AAC v2 ";hev2" ("conf:%d;he"), sent only to a module with the GetStreamConfig export; the
// library's variable bitrate modes 1-5 add ";vbr1" .. ";vbr5" after the profile field (the
// bitrate is then the library's, and the number is ignored). A text with a field the module
// does not know is read as AAC LC at a constant bitrate, as a module without these fields
// reads any field.
constexpr char kAacConfigPrefix[] = "conf:";
constexpr int kAacConfigPrefixLength = int(sizeof kAacConfigPrefix) - 1;
constexpr char kAacProfileFieldHe[] = ";he";
constexpr char kAacProfileFieldHeV2[] = ";hev2";
constexpr char kAacModeFieldVbr[] = ";vbr";  // and the mode's digit
constexpr int32_t kAacVbrModes = 5;          // 1 .. 5; 0 is the constant bitrate
// Any int32_t, the longest profile field, the mode field, the NUL.
constexpr int kAacConfigTextSize = kAacConfigPrefixLength + 11 + int(sizeof kAacProfileFieldHeV2) -
                                   1 + int(sizeof kAacModeFieldVbr) - 1 + 1 + 1;
// `profileField` is "" (AAC LC), kAacProfileFieldHe or kAacProfileFieldHeV2; `vbrMode` 0 (a
// constant bitrate, no field) or 1 .. kAacVbrModes, any other value written as 0.
inline void FormatAacConfigText(int32_t bitrate, char (&text)[kAacConfigTextSize],
                                const char* profileField = "", int32_t vbrMode = 0) {
    char mode[sizeof kAacModeFieldVbr + 1] = "";
    if (vbrMode >= 1 && vbrMode <= kAacVbrModes)
        wsprintfA(mode, "%s%d", kAacModeFieldVbr, int(vbrMode));
    wsprintfA(text, "%s%d%s%s", kAacConfigPrefix, bitrate, profileField, mode);
}

// What a configuration text asks for, as the module reads it.
struct AacConfigRequest {
    // The number after "conf:": an optional sign, then decimal digits up to the end or the
    // first field; saturated far beyond any int32_t. False when the text is not of that form
    // (no text, another prefix, no digits, other bytes after them).
    bool hasBitrate = false;
    int64_t bitrate = 0;
    // kAacObjectTypeHe for a field ";he", kAacObjectTypeHeV2 for ";hev2", else kAacObjectTypeLc.
    int32_t objectType = kAacObjectTypeLc;
    // 1 .. kAacVbrModes for a field ";vbr1" .. ";vbr5"; 0 (constant bitrate) without one.
    int32_t vbrMode = 0;
};
// The fields are read after the first ';' whatever the number is; any field that is none of
// the above makes the whole text LC at a constant bitrate.
inline AacConfigRequest ParseAacConfigText(const char* text) {
    AacConfigRequest request;
    if (!text || strncmp(text, kAacConfigPrefix, kAacConfigPrefixLength) != 0) return request;
    const char* p = text + kAacConfigPrefixLength;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* digits = p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value < 100000000000LL) value = value * 10 + (*p - '0');
    if (p != digits && (*p == '\0' || *p == ';')) {
        request.hasBitrate = true;
        request.bitrate = negative ? -value : value;
    }
    const char* field = strchr(text + kAacConfigPrefixLength, ';');
    AacConfigRequest fields;
    while (field) {
        const char* end = strchr(field + 1, ';');
        const size_t length = end ? size_t(end - field) : strlen(field);
        const size_t vbrLength = sizeof kAacModeFieldVbr - 1;
        if (length == sizeof kAacProfileFieldHe - 1 &&
            strncmp(field, kAacProfileFieldHe, length) == 0)
            fields.objectType = kAacObjectTypeHe;
        else if (length == sizeof kAacProfileFieldHeV2 - 1 &&
                 strncmp(field, kAacProfileFieldHeV2, length) == 0)
            fields.objectType = kAacObjectTypeHeV2;
        else if (length == vbrLength + 1 && strncmp(field, kAacModeFieldVbr, vbrLength) == 0 &&
                 field[vbrLength] >= '1' && field[vbrLength] <= '0' + kAacVbrModes)
            fields.vbrMode = field[vbrLength] - '0';
        else return request;  // an unknown field: LC, constant bitrate
        field = end;
    }
    request.objectType = fields.objectType;
    request.vbrMode = fields.vbrMode;
    return request;
}

// "GetDestChannelInfo": the rate and channel count of the AAC stream the object will produce
// (the module may resample or remix). Writes nothing for a pointer that is not a live encoder
// of the module, so callers start both values at what they asked for.
using GetDestChannelInfoFn = void(M4A_CDECL*)(AudioEncoder* encoder, int32_t* sampleRate,
                                              int32_t* channels);

// Optional "GetEncoderDelay": for a live encoder object of the module, the priming samples its
// output starts with (per channel, at the output rate: decoded audio is this many samples
// late; for SBR whole frames, the module having put zeros in front of the input) and the PCM
// sample frames it has taken so far. Returns 1 and writes both (either
// pointer may be null), or 0 and writes nothing for a pointer that is not a live encoder of
// the module. A module without the export states no delay, and the plug-in then writes no
// gapless information.
using GetEncoderDelayFn = int32_t(M4A_CDECL*)(AudioEncoder* encoder, uint32_t* primingSamples,
                                              uint64_t* samplesTaken);

constexpr char kGetStreamConfigExport[] = "GetStreamConfig";

// Optional "GetStreamConfig": for a live encoder object of the module, the stream's
// AudioSpecificConfig as the library gives it, the sample frames per AAC frame at the output
// rate (1024 without SBR, 2048 with), and the audio object type actually encoded (2 LC, 5 HE,
// 29 HE v2; LC when the library refused the profile asked for). Returns 1 and writes all (a null
// count pointer is skipped), or 0 and writes nothing for a pointer that is not a live encoder
// of the module, a null `config` or a capacity too small (64 bytes always suffice). The ADTS
// headers of EncodeChunk describe the AAC core of an SBR stream (LC at the core rate, one
// channel for HE v2: all ADTS can say); the real configuration is this one. An SBR stream is
// dual-rate: its core runs at half the output rate, 1024 core samples a frame.
using GetStreamConfigFn = int32_t(M4A_CDECL*)(AudioEncoder* encoder, uint8_t* config,
                                              int32_t capacity, int32_t* configBytes,
                                              int32_t* samplesPerFrame, int32_t* objectType);
