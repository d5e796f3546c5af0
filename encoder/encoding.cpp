/*
 * Turns a host's request into a ready encoder or null, and later has that encoder close its file
 * and place it at the destination.
 */
#include "encoder/encoding.h"

#include <new>

#include "config/bitrate_setting.h"
#include "config/mode_setting.h"
#include "config/profile_setting.h"
#include "encoder/mp4_aac_encoder.h"

namespace m4a {

AudioEncoder* StartEncoding(HMODULE plugin, int32_t channels, int32_t sampleRate,
                            int32_t bitsPerSample, uint32_t inputFormat, uint32_t* outputFormat,
                            const char* configFile) {
    // Nothing is read, loaded or written for a format we do not make.
    if (inputFormat != kFormatPcm) return nullptr;
    if (*outputFormat != kFormatM4a) return nullptr;
    int32_t bitrate = LoadBitrate(configFile);
    // The bitrate must be loaded by now, as the profile is resolved against it.
    AacProfile profile = ResolveProfile(LoadProfile(configFile), bitrate, channels,
                                        sampleRate);
    int32_t vbrMode = LoadVbrMode(configFile);
    *outputFormat = kFormatM4a;

    Mp4AacEncoder* encoder = new (std::nothrow)
        Mp4AacEncoder(plugin, channels, sampleRate, bitsPerSample, bitrate, profile, vbrMode);
    if (!encoder) return nullptr;
    // The constructor reports failure only here; Destroy then releases whatever the set-up had
    // made. A refused track still counts as Ready and shows at the first chunk.
    if (encoder->Status() != Ready) {
        encoder->Destroy(kDestroyFreeMemory);
        return nullptr;
    }
    return encoder;
}

void FinishEncoding(const char* destinationPath, AudioEncoder* encoder) {
    // Finish does not free the encoder; Destroy is still needed afterwards.
    static_cast<Mp4AacEncoder*>(encoder)->Finish(destinationPath);
}

}  // namespace m4a
