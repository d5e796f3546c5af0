// One encoding: PCM from the host -> the AAC encoder module's object -> one MP4 sample per
// frame in a temporary file of its own -> the host's destination at FinishAudio3.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "config/profile_setting.h"
#include "contracts/aac_module_interface.h"
#include "contracts/audio_encoder.h"
#include "contracts/mp4_library_interface.h"

namespace m4a {

// How set-up went. One kind of failure only: CreateAudio3 answers any of them with null, and
// nothing in its contract can tell a host why (a host finds the cause itself, as m4a-encode
// does), so a rate MPEG-4 has no index for fails like a missing companion.
enum EncoderStatus : int32_t {
    Ready = 0,
    SetupFailed = 1,
};

// Adds no virtual function and no virtual destructor: the host sees exactly the two slots of
// AudioEncoder. Released only through Destroy.
class Mp4AacEncoder final : public AudioEncoder {
public:
    // Runs the whole set-up, with the companions from the folder of `plugin`; the outcome is
    // in Status(), and only a Ready encoder is ever handed to a host. `profile` is resolved
    // (never Auto), and reaches only a module that can say what it encoded (GetStreamConfig);
    // any other module encodes AAC LC. `vbrMode` 1 to 5 asks the module for the library's
    // variable mode (a module that does not know it encodes LC at `bitrate`); 0 is CBR.
    Mp4AacEncoder(HMODULE plugin, int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                  int32_t bitrate, AacProfile profile, int32_t vbrMode);

    int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override;
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override;

    EncoderStatus Status() const { return status_; }

    // Closes the MP4 file and puts it at destinationPath; only the first call does anything.
    void Finish(const char* destinationPath);

private:
    ~Mp4AacEncoder();

    // The set-up steps and what each hands on to the next (mp4_aac_encoder.cpp). What a step
    // makes goes into the members, so the destructor releases whatever there is.
    struct SetUp;

    // Where a Ready encoder stands; status_ says only how set-up went, and stays.
    enum class Lifecycle {
        Encoding,  // chunks go into the MP4 file
        Failed,    // sticky: the MP4 module refused something, the file is not a whole encoding
        Finished,  // Finish ran: the MP4 file is closed, and nothing reaches it any more
    };

    int32_t channels_;
    Mp4FileHandle mp4File_;
    char tempPath_[520];
    EncoderStatus status_;
    HMODULE encoderModule_;
    HMODULE mp4Module_;
    AudioEncoder* aacEncoder_;
    Mp4TrackId trackId_;
    Lifecycle lifecycle_;
    // The interface this encoder was set up with; another encoder's set-up never touches it.
    Mp4LibraryInterface* mp4_;
    // Gapless numbers: both companions' optional exports (null in modules without them), the
    // host's bytes per sample frame, and the input bytes the AAC module took.
    GetEncoderDelayFn encoderDelay_;
    SetMp4GaplessFn setGapless_;
    uint32_t inputFrameBytes_;  // 0: not counted (the rate changes, or no frame size)
    uint64_t inputBytesTaken_;
    // Output samples per tick of the track's time scale: 2 for an SBR track, which runs at the
    // core's rate; 1 otherwise.
    uint32_t samplesPerTick_;
};

}  // namespace m4a
