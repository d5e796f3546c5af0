#include "encoder/mp4_aac_encoder.h"

#include <new>

#include "components/aac_constants.h"
#include "components/module_export.h"

namespace m4a {
namespace {

constexpr uint32_t kMovieTimeScale = 90000;
constexpr uint8_t kAudioTypeMpeg4 = 0x40;
constexpr uint8_t kAudioProfileLevel = 0x0F;

// Numbers the temporary files of this process; the process id keeps processes apart.
LONG g_tempFileCounter;  // plain value, no constructor

// Loads a companion by full path only; its own dependencies then resolve from its folder too.
HMODULE LoadCompanion(const char* folder, const char* file) {
    char path[540];
    wsprintfA(path, "%s\\%s", folder, file);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

// What one set-up step hands on to the next.
struct Mp4AacEncoder::SetUpRecord {
    HMODULE plugin;
    int32_t sampleRate;  // the host's
    int32_t bitsPerSample;
    int32_t bitrate;
    int32_t hostChannels;  // as the host gave them; GetDestChannelInfo may change channels_
    char folder[520];      // the plug-in's, without the last backslash
    AacCreateAudio3Fn createAac;
    GetDestChannelInfoFn channelInfo;
    int32_t rate;  // the AAC stream's
    int32_t rateIndex;
};

Mp4AacEncoder::Mp4AacEncoder(HMODULE plugin, int32_t channels, int32_t sampleRate,
                             int32_t bitsPerSample, int32_t bitrate)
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
    status_ = SetUp(plugin, sampleRate, bitsPerSample, bitrate);
}

EncoderStatus Mp4AacEncoder::SetUp(HMODULE plugin, int32_t sampleRate, int32_t bitsPerSample,
                                   int32_t bitrate) {
    using Step = EncoderStatus (Mp4AacEncoder::*)(SetUpRecord*);
    constexpr Step kSteps[] = {&Mp4AacEncoder::FindPluginFolder, &Mp4AacEncoder::LoadMp4Module,
                               &Mp4AacEncoder::LoadAacModule,    &Mp4AacEncoder::CreateAacObject,
                               &Mp4AacEncoder::CheckRate,        &Mp4AacEncoder::CreateMp4File,
                               &Mp4AacEncoder::AddTrack};
    SetUpRecord record = {};
    record.plugin = plugin;
    record.sampleRate = sampleRate;
    record.bitsPerSample = bitsPerSample;
    record.bitrate = bitrate;
    record.hostChannels = channels_;
    for (Step step : kSteps) {
        EncoderStatus status = (this->*step)(&record);
        if (status != Ready) return status;
    }
    return Ready;
}

// The companions lie beside the plug-in, and are loaded from there only.
EncoderStatus Mp4AacEncoder::FindPluginFolder(SetUpRecord* r) {
    DWORD length = GetModuleFileNameA(r->plugin, r->folder, sizeof r->folder);
    if (length == 0 || length >= sizeof r->folder) return SetupFailed;
    char* cut = r->folder;
    for (char* c = r->folder; *c; ++c)
        if (*c == '\\') cut = c;
    *cut = '\0';
    return Ready;
}

EncoderStatus Mp4AacEncoder::LoadMp4Module(SetUpRecord* r) {
    mp4Module_ = LoadCompanion(r->folder, kMp4LibraryFile);
    if (!mp4Module_) return SetupFailed;
    GetMp4LibFn getMp4Lib = ModuleExport<GetMp4LibFn>(mp4Module_, kGetMp4LibExport);
    if (!getMp4Lib) return SetupFailed;
    mp4_ = getMp4Lib();
    if (!mp4_) return SetupFailed;
    setGapless_ = ModuleExport<SetMp4GaplessFn>(mp4Module_, kSetMp4GaplessExport);
    return Ready;
}

EncoderStatus Mp4AacEncoder::LoadAacModule(SetUpRecord* r) {
    encoderModule_ = LoadCompanion(r->folder, kAacModuleFile);
    if (!encoderModule_) return SetupFailed;
    r->createAac = ModuleExport<AacCreateAudio3Fn>(encoderModule_, kAacCreateAudio3Export);
    r->channelInfo = ModuleExport<GetDestChannelInfoFn>(encoderModule_, kGetDestChannelInfoExport);
    if (!r->createAac || !r->channelInfo) return SetupFailed;
    encoderDelay_ = ModuleExport<GetEncoderDelayFn>(encoderModule_, kGetEncoderDelayExport);
    return Ready;
}

EncoderStatus Mp4AacEncoder::CreateAacObject(SetUpRecord* r) {
    char conf[kAacConfigTextSize];
    FormatAacConfigText(r->bitrate, conf);
    uint32_t requestedFormat = kFormatAac;
    aacEncoder_ = r->createAac(channels_, r->sampleRate, r->bitsPerSample, kFormatPcm,
                               &requestedFormat, conf);
    return aacEncoder_ ? Ready : SetupFailed;
}

// The stream's rate and channels are the AAC module's to say; the track takes them.
EncoderStatus Mp4AacEncoder::CheckRate(SetUpRecord* r) {
    r->rate = r->sampleRate;
    r->channelInfo(aacEncoder_, &r->rate, &channels_);
    r->rateIndex = aac::RateIndex(r->rate);
    if (r->rateIndex < 0) return UnsupportedRate;
    // Sample frames taken are output samples only when the module does not resample.
    if (r->rate == r->sampleRate && r->hostChannels > 0 && r->bitsPerSample > 0)
        inputFrameBytes_ = uint32_t(r->hostChannels) * ((uint32_t(r->bitsPerSample) + 7) / 8);
    return Ready;
}

EncoderStatus Mp4AacEncoder::CreateMp4File(SetUpRecord*) {
    if (!ReserveTempFile()) return SetupFailed;
    mp4File_ = mp4_->table->create(mp4_, tempPath_);
    return mp4File_ ? Ready : SetupFailed;
}

// A refusal here is no set-up failure: it is sticky, and the first chunk reports it.
EncoderStatus Mp4AacEncoder::AddTrack(SetUpRecord* r) {
    if (!mp4_->table->setTimeScale(mp4_, mp4File_, kMovieTimeScale)) failed_ = true;
    trackId_ = mp4_->table->addAudioTrack(mp4_, mp4File_, uint32_t(r->rate),
                                          uint64_t(aac::kSamplesPerFrame), kAudioTypeMpeg4);
    if (trackId_ == 0) failed_ = true;
    if (!mp4_->table->setAudioProfileLevel(mp4_, mp4File_, kAudioProfileLevel)) failed_ = true;
    uint8_t config[5];
    uint32_t configSize = AacConfigBytes(r->rateIndex, channels_, config);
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
    if (n > aac::kAdtsHeaderBytes &&
        !mp4_->table->writeSample(mp4_, mp4File_, trackId_,
                                  static_cast<const uint8_t*>(output) + aac::kAdtsHeaderBytes,
                                  uint32_t(n - aac::kAdtsHeaderBytes))) {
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
