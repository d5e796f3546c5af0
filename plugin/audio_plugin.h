// Public interface of the "M4A " encoder plug-in (enc_m4a.dll), as a host built with the
// platform's usual compiler (MSVC ABI) sees it: the five exports. The encoder objects they make
// and the format codes are in contracts/audio_encoder.h, included here so a host needs only
// this header. The AAC encoder module (enc_aac.dll), which the plug-in drives, makes the same
// AudioEncoders; its exports are in contracts/aac_module_interface.h.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "contracts/audio_encoder.h"
#include "contracts/calling_convention.h"

constexpr char kFormatDescription[] = "MP4 AAC v1.0";

// The five exports of the plug-in: cdecl, plain names.
// index 0 writes kFormatDescription (with its NUL) and returns kFormatM4a; any other index
// returns 0 and writes nothing.
using GetAudioTypes3Fn = uint32_t(M4A_CDECL*)(int32_t index, char* description);
// "PCM " in, *outputFormat "M4A " on entry: an encoder, released through Destroy; null for any
// other format (nothing is read, loaded or written then) and for a set-up that failed.
using CreateAudio3Fn = AudioEncoder*(M4A_CDECL*)(int32_t channels, int32_t sampleRate,
                                                 int32_t bitsPerSample, uint32_t inputFormat,
                                                 uint32_t* outputFormat, const char* configFile);
// Closes the encoding's file and puts it at destinationPath; the encoder is still to be
// destroyed. Only the first call for an encoder does anything.
using FinishAudio3Fn = void(M4A_CDECL*)(const char* destinationPath, AudioEncoder* encoder);
// For "M4A ": the configuration page, a child of parent made from instance's template; the
// host destroys it, and the bitrate, profile and mode are stored then. Null for another format or
// a failure.
using ConfigAudio3Fn = HWND(M4A_CDECL*)(HWND parent, HINSTANCE instance, uint32_t format,
                                        const char* configFile);
// For "M4A ": item "bitrate" (ASCII, any case) stores value in kbit/s; item "profile" stores lc,
// he, hev2 or auto (any case; other text is lc); item "mode" stores cbr or vbr1 .. vbr5 (any
// case; other text is cbr); every item writes the bitrate back, as loaded or as set; returns 1.
// Returns 0 and stores nothing for another format.
using SetConfigItemFn = int32_t(M4A_CDECL*)(uint32_t format, const char* item, const char* value,
                                            const char* configFile);

extern "C" {
uint32_t M4A_CDECL GetAudioTypes3(int32_t index, char* description);
AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                                     uint32_t inputFormat, uint32_t* outputFormat,
                                     const char* configFile);
void M4A_CDECL FinishAudio3(const char* destinationPath, AudioEncoder* encoder);
HWND M4A_CDECL ConfigAudio3(HWND parent, HINSTANCE instance, uint32_t format,
                            const char* configFile);
int32_t M4A_CDECL SetConfigItem(uint32_t format, const char* item, const char* value,
                                const char* configFile);
}
