// One encoding: PCM from the host -> the AAC encoder module's object -> one MP4 sample per
// frame in a temporary file of its own -> the host's destination at FinishAudio3.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "components/aac_module_interface.h"
#include "components/mp4_library_interface.h"
#include "components/audio_encoder.h"

namespace m4a {

enum EncoderStatus : int32_t {
    Ready = 0,
    SetupFailed = 1,
    UnsupportedRate = 2,
};

// Adds no virtual function and no virtual destructor: the host sees exactly the two slots of
// AudioEncoder. Released only through Destroy.
class Mp4AacEncoder final : public AudioEncoder {
public:
    // Runs the whole set-up, with the companions from the folder of `plugin`; the outcome is
    // in Status().
    Mp4AacEncoder(HMODULE plugin, int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                  int32_t bitrate);

    int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override;
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override;

    EncoderStatus Status() const { return status_; }

    // Closes the MP4 file and puts it at destinationPath; only the first call does anything.
    void Finish(const char* destinationPath);

private:
    ~Mp4AacEncoder();

    // The set-up in the order of the pipeline, one step each (mp4_aac_encoder.cpp). What a
    // step makes goes into the members, so the destructor releases whatever there is.
    struct SetUpRecord;
    EncoderStatus SetUp(HMODULE plugin, int32_t sampleRate, int32_t bitsPerSample,
                        int32_t bitrate);
    EncoderStatus FindPluginFolder(SetUpRecord* record);
    EncoderStatus LoadMp4Module(SetUpRecord* record);
    EncoderStatus LoadAacModule(SetUpRecord* record);
    EncoderStatus CreateAacObject(SetUpRecord* record);
    EncoderStatus CheckRate(SetUpRecord* record);
    EncoderStatus CreateMp4File(SetUpRecord* record);
    EncoderStatus AddTrack(SetUpRecord* record);
    bool ReserveTempFile();

    int32_t channels_;
    Mp4FileHandle mp4File_;
    char tempPath_[520];
    EncoderStatus status_;
    HMODULE encoderModule_;
    HMODULE mp4Module_;
    AudioEncoder* aacEncoder_;
    Mp4TrackId trackId_;
    // The interface this encoder was set up with; another encoder's set-up never touches it.
    Mp4LibraryInterface* mp4_;
    // After Finish the MP4 file is closed and the temporary file placed (or kept on purpose).
    bool finished_;
    // Gapless numbers: both companions' optional exports (null in modules without them), the
    // host's bytes per sample frame, and the input bytes the AAC module took.
    GetEncoderDelayFn encoderDelay_;
    SetMp4GaplessFn setGapless_;
    uint32_t inputFrameBytes_;  // 0: not counted (the rate changes, or no frame size)
    uint64_t inputBytesTaken_;
    // Sticky: the MP4 module refused something, so the file it holds is not a whole encoding.
    bool failed_;
};

// The track's two configuration bytes (MPEG-4 audio, AAC LC: object type 2, rate index,
// channel configuration), in 8-bit arithmetic: a count past 15 spills into the top bit of
// byte 1, carry dropped. The configuration is the channel count, except that eight channels
// (7.1) are configuration 7: there is no configuration 8, and decoders refuse such a file.
//
// At 24000 Hz and below (index 6 on) three more bytes follow, saying explicitly that there is
// no SBR: sync extension 0x2B7, extension object type 5 (SBR), sbrPresentFlag 0, zero padding.
// Without them a decoder may assume implicit SBR there and play the file at twice the rate.
// Returns the number of bytes (2 or 5).
constexpr int32_t kFirstRateIndexWithoutSbr = 6;
inline uint32_t AacConfigBytes(int32_t index, int32_t channels, uint8_t bytes[5]) {
    uint32_t configuration = channels == 8 ? 7u : uint32_t(channels);
    bytes[0] = uint8_t(0x10 + (uint32_t(index) >> 1));
    bytes[1] = uint8_t(((uint32_t(index) << 4) + configuration) << 3);
    if (index < kFirstRateIndexWithoutSbr) return 2;
    bytes[2] = 0x56;  // 0101 0110  sync extension 0x2B7 (11 bits) ...
    bytes[3] = 0xE5;  // 1110 0101  ... then extension object type 5
    bytes[4] = 0x00;  // 0          sbrPresentFlag, then padding
    return 5;
}

}  // namespace m4a
