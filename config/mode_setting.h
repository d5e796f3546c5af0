// The bitrate mode, kept beside the bitrate as readable text (contracts/config_file.h: cbr, vbr1
// .. vbr5): 0 encodes at the bitrate setting, 1 to 5 in the AAC library's variable modes, which
// choose their own bitrate. No entry, or any other text, is 0, so a configuration file without
// it encodes as it did. Never cached.
#pragma once

#include <stdint.h>

namespace m4a {

// cbr, vbr1 .. vbr5 in any ASCII case: 0 .. 5; 0 for other text and for null.
int32_t ParseVbrMode(const char* text);
// The stored form of 0 .. 5; "cbr" for any other value.
const char* VbrModeText(int32_t mode);

int32_t LoadVbrMode(const char* configFile);
// Nothing happens without a path.
void StoreVbrMode(const char* configFile, int32_t mode);

}  // namespace m4a
