// The two exports that begin and end an encoding.
#include <new>

#include "config/bitrate_setting.h"
#include "encoder/mp4_aac_encoder.h"

extern "C" AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate,
                                                int32_t bitsPerSample, uint32_t inputFormat,
                                                uint32_t* outputFormat, const char* configFile) {
    // Nothing is read, loaded or written for a format we do not make.
    if (inputFormat != kFormatPcm) return nullptr;
    if (*outputFormat != kFormatM4a) return nullptr;
    int32_t bitrate = m4a::LoadBitrate(configFile);
    *outputFormat = kFormatM4a;

    m4a::Mp4AacEncoder* encoder =
        new (std::nothrow) m4a::Mp4AacEncoder(channels, sampleRate, bitsPerSample, bitrate);
    if (!encoder) return nullptr;
    if (encoder->Status() != m4a::Ready) {
        encoder->Destroy(kDestroyFreeMemory);
        return nullptr;
    }
    return encoder;
}

extern "C" void M4A_CDECL FinishAudio3(const char* destinationPath, AudioEncoder* encoder) {
    static_cast<m4a::Mp4AacEncoder*>(encoder)->Finish(destinationPath);
}
