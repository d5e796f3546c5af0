// Shared by the libmp4v2 tests: the DLL loaded the way the plug-in loads it, real AAC from
// native ffmpeg, and the checks native tools make on a written file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "contracts/mp4_library_interface.h"
#include "tests/support/adts.h"
#include "tests/support/plugin_exports.h"
#include "tests/support/test_support.h"

namespace m4atest {

inline const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

class Mp4Test : public TestFolder {
protected:
    void SetUp() override;

    // Native ffmpeg makes `seconds` of AAC at `rate` with `channels`; fails the test if not.
    AacStream MakeAac(uint32_t rate, int channels, double seconds, int bitrate = 0);
    // Writes every frame of `stream` (or the first `count`) as one sample.
    std::string MuxWithLibrary(const AacStream& stream, const std::string& name,
                               size_t count = size_t(-1));
    // Decodes both files with ffmpeg -xerror; "" when the PCM is identical sample for sample.
    std::string DecodeDifference(const std::string& adtsPath, const std::string& mp4Path);
    // That and ProbeComplaints of the .m4a, side by side.
    struct Verdicts {
        std::string probeComplaints;
        std::string decodeDifference;
    };
    Verdicts ProbeAndDecodeDifference(const std::string& adtsPath, const std::string& mp4Path) {
        return NativeVerdicts(adtsPath, mp4Path, true);
    }

    Mp4Library dll_;

private:
    Verdicts NativeVerdicts(const std::string& adtsPath, const std::string& mp4Path, bool probe);
};

}  // namespace m4atest
