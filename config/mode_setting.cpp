#include "mode_setting.h"

#include <windows.h>

#include "config/ascii_text.h"
#include "contracts/config_file.h"

namespace m4a {

const char* VbrModeText(int32_t mode) {
    return config_file::kModeTexts[mode >= 0 && mode <= config_file::kVbrModes ? mode : 0];
}

int32_t ParseVbrMode(const char* text) {
    if (!text) return 0;
    for (int32_t mode = 0; mode <= config_file::kVbrModes; ++mode)
        if (EqualsIgnoringAsciiCase(text, config_file::kModeTexts[mode])) return mode;
    return 0;
}

int32_t LoadVbrMode(const char* configFile) {
    if (!configFile) return 0;
    // Longer than any name: a longer value is cut here and then matches none of them.
    char text[16] = "";
    GetPrivateProfileStringA(config_file::kSection, config_file::kModeKey, "", text, sizeof text,
                             configFile);
    return ParseVbrMode(text);
}

void StoreVbrMode(const char* configFile, int32_t mode) {
    if (configFile)
        WritePrivateProfileStringA(config_file::kSection, config_file::kModeKey, VbrModeText(mode),
                                   configFile);
}

}  // namespace m4a
