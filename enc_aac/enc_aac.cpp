// enc_aac.dll: the AAC encoder module the plug-in loads. Four exports, listed in enc_aac.def.
#include <windows.h>

#include "enc_aac/aac_encoder.h"
#include "contracts/aac_module_interface.h"

extern "C" AACENC_ENTRY BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // FreeLibrary (not process exit): whatever encoder is still alive can never be called
    // again, as its code is going away, so its memory is given back.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) aacenc::ReleaseAllEncoders();
    return TRUE;
}

// Only "PCM " in and "AAC " out; `configText` is "conf:<bits per second>" with optional
// profile and mode fields (FormatAacConfigText).
extern "C" AACENC_ENTRY AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate,
                                                int32_t bitsPerSample, uint32_t inputFormat,
                                                uint32_t* outputFormat, const char* configText) {
    if (inputFormat != kFormatPcm || !outputFormat || *outputFormat != kFormatAac) return nullptr;
    return aacenc::CreateAacEncoder({channels, sampleRate, bitsPerSample, configText});
}

extern "C" AACENC_ENTRY void M4A_CDECL GetDestChannelInfo(AudioEncoder* encoder, int32_t* sampleRate,
                                             int32_t* channels) {
    aacenc::DestChannelInfo(encoder, sampleRate, channels);
}

// Optional: what a caller needs to state the exact length of the audio (priming samples, then
// the input's own length; the rest of the last frame is padding).
extern "C" AACENC_ENTRY int32_t M4A_CDECL GetEncoderDelay(AudioEncoder* encoder, uint32_t* primingSamples,
                                             uint64_t* samplesTaken) {
    return aacenc::EncoderDelay(encoder, primingSamples, samplesTaken) ? 1 : 0;
}

// Optional: what an MP4 track of an HE or HE v2 stream needs, which its ADTS headers cannot say.
extern "C" AACENC_ENTRY int32_t M4A_CDECL GetStreamConfig(AudioEncoder* encoder, uint8_t* config,
                                             int32_t capacity, int32_t* configBytes,
                                             int32_t* samplesPerFrame, int32_t* objectType) {
    return aacenc::StreamConfig(encoder, config, capacity, configBytes, samplesPerFrame, objectType)
               ? 1
               : 0;
}

// The exports have the types the plug-in calls them through: a pointer converts only between
// the same signature and calling convention (the realigning attribute is a type attribute that
// std::is_same would see through a warning).
[[maybe_unused]] constexpr AacCreateAudio3Fn kCreateAudio3 = &CreateAudio3;
[[maybe_unused]] constexpr GetDestChannelInfoFn kGetDestChannelInfo = &GetDestChannelInfo;
[[maybe_unused]] constexpr GetEncoderDelayFn kGetEncoderDelay = &GetEncoderDelay;
[[maybe_unused]] constexpr GetStreamConfigFn kGetStreamConfig = &GetStreamConfig;
