// Beginning and ending one encoding, as CreateAudio3 and FinishAudio3 ask for them.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "contracts/audio_encoder.h"

namespace m4a {

// CreateAudio3's work; `plugin` is the plug-in's module, whose folder holds the companions.
AudioEncoder* StartEncoding(HMODULE plugin, int32_t channels, int32_t sampleRate,
                            int32_t bitsPerSample, uint32_t inputFormat, uint32_t* outputFormat,
                            const char* configFile);
// FinishAudio3's work, for an encoder StartEncoding made.
void FinishEncoding(const char* destinationPath, AudioEncoder* encoder);

}  // namespace m4a
