// The AAC encoder module ("enc_aac.dll", beside the plug-in) as the plug-in calls it: cdecl
// exports with plain names. Its encoder objects are AudioEncoders (the two-slot table of
// contracts/audio_encoder.h): EncodeChunk hands out ADTS frames, Destroy releases the object,
// which must happen before the module is unloaded.
#pragma once

#include <stdint.h>
#include <windows.h>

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
                                                    uint32_t* outputFormat,
                                                    const char* configText);

// The configuration text: "conf:" and the bitrate in bits per second, in decimal. The module
// reads the number as it is; what it keeps of it is its own choice. AAC LC is exactly that;
// HE-AAC adds ";he" and HE-AAC v2 ";hev2" ("conf:%d;he"), sent only to a module with the
// GetStreamConfig export. The module reads an unknown or missing field as AAC LC.
constexpr char kAacConfigPrefix[] = "conf:";
constexpr int kAacConfigPrefixLength = int(sizeof kAacConfigPrefix) - 1;
constexpr char kAacProfileFieldHe[] = ";he";
constexpr char kAacProfileFieldHeV2[] = ";hev2";
// Any int32_t, the longest profile field, the NUL.
constexpr int kAacConfigTextSize =
    kAacConfigPrefixLength + 11 + int(sizeof kAacProfileFieldHeV2) - 1 + 1;
// `profileField` is "" (AAC LC), kAacProfileFieldHe or kAacProfileFieldHeV2.
inline void FormatAacConfigText(int32_t bitrate, char (&text)[kAacConfigTextSize],
                                const char* profileField = "") {
    wsprintfA(text, "%s%d%s", kAacConfigPrefix, bitrate, profileField);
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

// The audio object types GetStreamConfig reports.
constexpr int32_t kAacObjectTypeLc = 2;
constexpr int32_t kAacObjectTypeHe = 5;     // SBR
constexpr int32_t kAacObjectTypeHeV2 = 29;  // SBR and parametric stereo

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
