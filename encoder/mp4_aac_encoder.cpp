#include "mp4_aac_encoder.h"

#include <new>

#include "plugin/plugin_module.h"

namespace m4a {
namespace {

constexpr uint32_t kMovieTimeScale = 90000;
constexpr uint64_t kSamplesPerFrame = 1024;
constexpr uint8_t kAudioTypeMpeg4 = 0x40;
constexpr uint8_t kAudioProfileLevel = 0x0F;
constexpr int32_t kAdtsHeaderBytes = 7;

// Numbers the temporary files of this process; the process id keeps processes apart.
LONG g_tempFileCounter;  // plain value, no constructor

using AacCreateAudio3Fn = CreateAudio3Fn;

// Loads a companion by full path only; its own dependencies then resolve from its folder too.
HMODULE LoadCompanion(const char* path) {
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

int32_t RateIndex(int32_t rate) {
    for (int32_t i = 0; i < 12; ++i)
        if (kAacSampleRateTable[i] == rate) return i;
    return -1;
}

}  // namespace

Mp4AacEncoder::Mp4AacEncoder(int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                             int32_t bitrate)
    : channels_(channels),
      mp4File_(nullptr),
      status_(Ready),
      encoderModule_(nullptr),
      mp4Module_(nullptr),
      aacEncoder_(nullptr),
      trackId_(0),
      mp4_(nullptr),
      finished_(false),
      encoderDelay_(nullptr),
      setGapless_(nullptr),
      inputFrameBytes_(0),
      inputBytesTaken_(0),
      failed_(false) {
    tempPath_[0] = '\0';  // empty: no temporary file of ours exists
    status_ = SetUp(sampleRate, bitsPerSample, bitrate);
}

EncoderStatus Mp4AacEncoder::SetUp(int32_t sampleRate, int32_t bitsPerSample, int32_t bitrate) {
    char folder[520];
    DWORD length = GetModuleFileNameA(PluginModule(), folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) return SetupFailed;
    char* cut = folder;
    for (char* c = folder; *c; ++c)
        if (*c == '\\') cut = c;
    *cut = '\0';

    char aacPath[540];
    char mp4Path[540];
    wsprintfA(aacPath, "%s\\enc_aac.dll", folder);
    wsprintfA(mp4Path, "%s\\libmp4v2.dll", folder);

    mp4Module_ = LoadCompanion(mp4Path);
    if (!mp4Module_) return SetupFailed;
    GetMp4LibFn getMp4Lib = reinterpret_cast<GetMp4LibFn>(
        reinterpret_cast<void*>(GetProcAddress(mp4Module_, "getMP4Lib")));
    if (!getMp4Lib) return SetupFailed;
    mp4_ = getMp4Lib();
    if (!mp4_) return SetupFailed;
    setGapless_ = reinterpret_cast<SetMp4GaplessFn>(
        reinterpret_cast<void*>(GetProcAddress(mp4Module_, "setMP4Gapless")));

    encoderModule_ = LoadCompanion(aacPath);
    if (!encoderModule_) return SetupFailed;
    AacCreateAudio3Fn createAac = reinterpret_cast<AacCreateAudio3Fn>(
        reinterpret_cast<void*>(GetProcAddress(encoderModule_, "CreateAudio3")));
    GetDestChannelInfoFn channelInfo = reinterpret_cast<GetDestChannelInfoFn>(
        reinterpret_cast<void*>(GetProcAddress(encoderModule_, "GetDestChannelInfo")));
    if (!createAac || !channelInfo) return SetupFailed;
    encoderDelay_ = reinterpret_cast<GetEncoderDelayFn>(
        reinterpret_cast<void*>(GetProcAddress(encoderModule_, "GetEncoderDelay")));
    int32_t hostChannels = channels_;  // GetDestChannelInfo may change channels_

    char conf[24];
    wsprintfA(conf, "conf:%d", bitrate);
    uint32_t requestedFormat = kFormatAac;
    aacEncoder_ = createAac(channels_, sampleRate, bitsPerSample, kFormatPcm, &requestedFormat,
                            conf);
    if (!aacEncoder_) return SetupFailed;

    int32_t rate = sampleRate;
    channelInfo(aacEncoder_, &rate, &channels_);
    int32_t index = RateIndex(rate);
    if (index < 0) return UnsupportedRate;
    // Sample frames taken are output samples only when the module does not resample.
    if (rate == sampleRate && hostChannels > 0 && bitsPerSample > 0)
        inputFrameBytes_ = uint32_t(hostChannels) * ((uint32_t(bitsPerSample) + 7) / 8);

    if (!ReserveTempFile()) return SetupFailed;
    mp4File_ = mp4_->table->create(mp4_, tempPath_);
    if (!mp4File_) return SetupFailed;
    // The module's bool results arrive in AL only (MSVC leaves the rest of EAX as it was);
    // bool as the return type makes the compiler read just that byte.
    if (!mp4_->table->setTimeScale(mp4_, mp4File_, kMovieTimeScale)) failed_ = true;
    trackId_ = mp4_->table->addAudioTrack(mp4_, mp4File_, uint32_t(rate), kSamplesPerFrame,
                                          kAudioTypeMpeg4);
    if (trackId_ == 0) failed_ = true;
    if (!mp4_->table->setAudioProfileLevel(mp4_, mp4File_, kAudioProfileLevel)) failed_ = true;
    uint8_t config[5];
    uint32_t configSize = AacConfigBytes(index, channels_, config);
    if (!mp4_->table->setTrackEsConfiguration(mp4_, mp4File_, trackId_, config, configSize))
        failed_ = true;
    return Ready;
}

// A name of our own, created exclusively so that no other encoding (in this process or
// another) can be given the same file; the MP4 module then recreates it in place.
bool Mp4AacEncoder::ReserveTempFile() {
    char folder[260];
    DWORD length = GetTempPathA(259, folder);
    if (length == 0 || length > 258) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        wsprintfA(tempPath_, "%sqz_mp4_%lx_%lx.tmp", folder, GetCurrentProcessId(),
                  static_cast<unsigned long>(InterlockedIncrement(&g_tempFileCounter)));
        HANDLE file = CreateFileA(tempPath_, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    tempPath_[0] = '\0';
    return false;
}

int32_t M4A_THISCALL Mp4AacEncoder::EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                                int32_t* inputUsed, void* output,
                                                int32_t outputCapacity) {
    // After Finish the MP4 file is closed: nothing may reach it any more. After a failure
    // the file cannot become whole: -1 tells the host to stop.
    if (status_ != Ready || finished_ || failed_) return -1;
    int32_t n = aacEncoder_->EncodeChunk(hostArg, input, inputBytes, inputUsed, output,
                                         outputCapacity);
    if (inputUsed && *inputUsed > 0) inputBytesTaken_ += uint32_t(*inputUsed);
    // Straight from the host's buffer, past the ADTS header: no copy.
    if (n > kAdtsHeaderBytes &&
        !mp4_->table->writeSample(mp4_, mp4File_, trackId_,
                                  static_cast<const uint8_t*>(output) + kAdtsHeaderBytes,
                                  uint32_t(n - kAdtsHeaderBytes))) {
        failed_ = true;
        return -1;
    }
    return n;
}

// Everything here must be gone before the modules that own it are unloaded: the AAC object
// is released by its own module, an unfinished MP4 file is closed by the MP4 module and its
// temporary file removed, so an abandoned encoding leaves nothing behind.
Mp4AacEncoder::~Mp4AacEncoder() {
    if (aacEncoder_) aacEncoder_->Destroy(kDestroyFreeMemory);
    if (!finished_) {
        if (mp4File_) mp4_->table->close(mp4_, mp4File_);
        if (tempPath_[0]) DeleteFileA(tempPath_);
    }
    if (encoderModule_) FreeLibrary(encoderModule_);
    if (mp4Module_) FreeLibrary(mp4Module_);
}

// The MSVC deleting destructor's shape: bit 0 of flags frees the memory.
AudioEncoder* M4A_THISCALL Mp4AacEncoder::Destroy(uint32_t flags) {
    this->~Mp4AacEncoder();
    if (flags & kDestroyFreeMemory) ::operator delete(this);
    return this;
}

}  // namespace m4a
