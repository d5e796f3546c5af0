// Shared by the libmp4v2 tests: the DLL loaded the way the plug-in loads it, real AAC from
// native ffmpeg, and the checks native tools make on a written file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "components/mp4_library_interface.h"
#include "tests/support/test_support.h"

namespace m4atest {

// libmp4v2.dll from the dist folder, through "getMP4Lib" and the table's typed entries.
struct Mp4Library {
    HMODULE module = nullptr;
    Mp4LibraryInterface* lib = nullptr;

    bool Load();
    ~Mp4Library();
    const Mp4LibraryTable& T() const { return *lib->table; }
};

// An ADTS stream split into raw frames.
struct AacStream {
    std::string adts;                 // the stream as ffmpeg wrote it
    std::vector<std::string> frames;  // payloads without their 7-byte headers
    std::vector<std::string> headers;
    uint8_t config[2] = {};           // AudioSpecificConfig from the first header
    uint32_t sampleRate = 0;
    int channels = 0;
    std::string error;  // empty when the stream parsed
};
AacStream ParseAdts(const std::string& adts);

// The ADTS bytes of frames [0, count).
std::string AdtsPrefix(const AacStream& stream, size_t count);

// The plug-in's set-up calls on a new file: time scale 90000, one track of `rate` with
// 1024-tick samples, profile level 0x0F, the configuration bytes. Returns the handle.
struct Mp4Track {
    Mp4FileHandle file = nullptr;
    Mp4TrackId track = 0;
};
Mp4Track CreateLikeThePlugin(Mp4LibraryInterface* lib, const std::string& path,
                             uint32_t rate, const uint8_t* config, uint32_t configSize);

class Mp4Test : public TestFolder {
protected:
    void SetUp() override;

    // Native ffmpeg makes `seconds` of AAC at `rate` with `channels`; fails the test if not.
    AacStream MakeAac(uint32_t rate, int channels, double seconds, int bitrate = 0);
    // Writes every frame of `stream` (or the first `count`) as one sample.
    std::string MuxWithLibrary(const AacStream& stream, const std::string& name,
                               size_t count = size_t(-1));
    // `ffprobe -v error` on the file: its output, plus the exit code when nonzero.
    std::string ProbeComplaints(const std::string& path);
    // Decodes both files with ffmpeg -xerror; "" when the PCM is identical sample for sample.
    std::string DecodeDifference(const std::string& adtsPath, const std::string& mp4Path);

    Mp4Library dll_;
};

}  // namespace m4atest
