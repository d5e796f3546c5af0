#include "encoder/mp4_aac_encoder.h"

#include <new>

#include "contracts/aac_constants.h"
#include "contracts/module_export.h"
#include "contracts/temp_file_name.h"

namespace m4a {
namespace {

constexpr uint32_t kMovieTimeScale = 90000;
constexpr uint8_t kAudioTypeMpeg4 = 0x40;
constexpr uint8_t kAudioProfileLevel = 0x0F;
// No audio profile level fits: ISO/IEC 14496-1's "no profile specified".
constexpr uint8_t kNoAudioProfileLevel = 0xFE;
// Room for any AudioSpecificConfig a module gives; the library's are a handful of bytes.
constexpr int32_t kMaxStreamConfigBytes = 64;

// Numbers the temporary files of this process; the process id keeps processes apart.
LONG g_tempFileCounter;  // plain value, no constructor

// The 8-bit file APIs (and the MP4 module, which takes an 8-bit name) reach no further.
constexpr DWORD kLongest8BitPath = MAX_PATH - 1;

// Loads a companion by full path only; its own dependencies then resolve from its folder too.
// By the wide name: no code page or short name stands between the folder and the file, and
// the 8-bit call's own limit (MAX_PATH) is not the plug-in folder's.
HMODULE LoadCompanion(const wchar_t* folder, const char* file) {
    wchar_t path[540];
    wsprintfW(path, L"%s\\%S", folder, file);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// `wide` as the 8-bit file APIs take it, only if every character is itself in their code
// page: a replaced or "best fit" character could name another, existing file.
bool ExactNarrow(const wchar_t* wide, char* narrow, int narrowSize) {
    UINT codePage = AreFileApisANSI() ? GetACP() : GetOEMCP();
    if (codePage == CP_UTF8)  // holds every name; refuses a used-default flag
        return WideCharToMultiByte(codePage, WC_ERR_INVALID_CHARS, wide, -1, narrow, narrowSize,
                                   nullptr, nullptr) > 0;
    BOOL usedDefault = FALSE;
    return WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, -1, narrow, narrowSize,
                               nullptr, &usedDefault) > 0 &&
           !usedDefault;
}

// The temporary folder in 8 bits, ending in a separator, and its length in characters. A
// name outside the code page goes by its short name, which is ASCII; where the volume keeps
// none, there is no 8-bit name for it.
bool TempFolder8Bit(char* folder, int folderSize, DWORD* characters) {
    wchar_t wide[260];
    DWORD length = GetTempPathW(259, wide);
    if (length == 0 || length > 258) return false;
    if (!ExactNarrow(wide, folder, folderSize)) {
        wchar_t shortName[260];
        length = GetShortPathNameW(wide, shortName, 260);
        if (length == 0 || length > 258 || !ExactNarrow(shortName, folder, folderSize))
            return false;
    }
    *characters = length;
    return true;
}

// The track's two configuration bytes (MPEG-4 audio, AAC LC: object type 2, rate index,
// channel configuration), in 8-bit arithmetic: a count past 15 spills into the top bit of
// byte 1, carry dropped. The configuration is AacChannelConfiguration's.
//
// At 24000 Hz and below (index 6 on) three more bytes follow, saying explicitly that there is
// no SBR: sync extension 0x2B7, extension object type 5 (SBR), sbrPresentFlag 0, zero padding.
// Without them a decoder may assume implicit SBR there and play the file at twice the rate.
// Returns the number of bytes (2 or 5).
constexpr int32_t kFirstRateIndexWithoutSbr = 6;
uint32_t AacConfigBytes(int32_t index, int32_t channels, uint8_t bytes[5]) {
    uint32_t configuration = AacChannelConfiguration(channels);
    bytes[0] = uint8_t(0x10 + (uint32_t(index) >> 1));
    bytes[1] = uint8_t(((uint32_t(index) << 4) + configuration) << 3);
    if (index < kFirstRateIndexWithoutSbr) return 2;
    bytes[2] = 0x56;  // 0101 0110  sync extension 0x2B7 (11 bits) ...
    bytes[3] = 0xE5;  // 1110 0101  ... then extension object type 5
    bytes[4] = 0x00;  // 0          sbrPresentFlag, then padding
    return 5;
}

// The audio profile level of an HE (object type 5) or HE v2 (29) stream over a core of half
// the output rate, from ISO/IEC 14496-3's level table: levels 2 and 3 carry two channels, 4
// and 5 five (the LFE of 5.1 not counted); SBR output above 48 kHz needs level 5. High
// Efficiency AAC Profile levels 2-5 are 0x2C-0x2F, HE v2 Profile levels 2-5 0x30-0x33. No level
// of either carries 7.1.
uint8_t HeProfileLevel(int32_t objectType, int32_t channels, int32_t outputRate) {
    const int32_t mainChannels = channels == 6 || channels == 8 ? channels - 1 : channels;
    if (mainChannels > 5) return kNoAudioProfileLevel;
    const uint8_t level2 = objectType == kAacObjectTypeHeV2 ? 0x30 : 0x2C;
    if (outputRate > 48000) return uint8_t(level2 + 3);       // level 5
    return mainChannels <= 2 ? level2 : uint8_t(level2 + 2);  // level 2 or 4
}

}  // namespace

// The set-up in the order of the pipeline, one step each. What a step makes goes into the
// encoder; what it hands on to the next step stays here.
struct Mp4AacEncoder::SetUp {
    Mp4AacEncoder& e;
    HMODULE plugin;
    int32_t sampleRate;  // the host's
    int32_t bitsPerSample;
    int32_t bitrate;
    AacProfile profile;
    int32_t vbrMode;           // 0: CBR
    int32_t hostChannels;      // as the host gave them; GetDestChannelInfo may change e.channels_
    wchar_t folder[520] = {};  // the plug-in's, without the last backslash
    AacCreateAudio3Fn createAac = nullptr;
    GetDestChannelInfoFn channelInfo = nullptr;
    GetStreamConfigFn streamConfig = nullptr;  // null: the module makes AAC LC only
    int32_t rate = 0;                          // the AAC stream's
    int32_t rateIndex = 0;
    // The track's format, from StreamFormat.
    uint8_t config[kMaxStreamConfigBytes] = {};
    uint32_t configSize = 0;
    uint32_t timeScale = 0;                           // the stream's rate, or its core's
    uint64_t sampleDuration = aac::kSamplesPerFrame;  // in ticks of timeScale
    uint8_t profileLevel = kAudioProfileLevel;

    EncoderStatus Run();
    EncoderStatus FindPluginFolder();
    EncoderStatus LoadMp4Module();
    EncoderStatus LoadAacModule();
    EncoderStatus CreateAacObject();
    EncoderStatus CheckRate();
    EncoderStatus StreamFormat();
    EncoderStatus CreateMp4File();
    EncoderStatus AddTrack();
    bool ReserveTempFile();
};

Mp4AacEncoder::Mp4AacEncoder(HMODULE plugin, int32_t channels, int32_t sampleRate,
                             int32_t bitsPerSample, int32_t bitrate, AacProfile profile,
                             int32_t vbrMode)
    : channels_(channels),
      mp4File_(nullptr),
      status_(Ready),
      encoderModule_(nullptr),
      mp4Module_(nullptr),
      aacEncoder_(nullptr),
      trackId_(0),
      lifecycle_(Lifecycle::Encoding),
      mp4_(nullptr),
      encoderDelay_(nullptr),
      setGapless_(nullptr),
      inputFrameBytes_(0),
      inputBytesTaken_(0),
      samplesPerTick_(1) {
    tempPath_[0] = '\0';  // empty: no temporary file of ours exists
    SetUp setUp = {*this, plugin, sampleRate, bitsPerSample, bitrate, profile, vbrMode, channels_};
    status_ = setUp.Run();
}

EncoderStatus Mp4AacEncoder::SetUp::Run() {
    using Step = EncoderStatus (SetUp::*)();
    constexpr Step kSteps[] = {&SetUp::FindPluginFolder, &SetUp::LoadMp4Module,
                               &SetUp::LoadAacModule,    &SetUp::CreateAacObject,
                               &SetUp::CheckRate,        &SetUp::StreamFormat,
                               &SetUp::CreateMp4File,    &SetUp::AddTrack};
    for (Step step : kSteps) {
        EncoderStatus status = (this->*step)();
        if (status != Ready) return status;
    }
    return Ready;
}

// The companions lie beside the plug-in, and are loaded from there only.
EncoderStatus Mp4AacEncoder::SetUp::FindPluginFolder() {
    constexpr DWORD kRoom = sizeof folder / sizeof folder[0];
    DWORD length = GetModuleFileNameW(plugin, folder, kRoom);
    if (length == 0 || length >= kRoom) return SetupFailed;  // kRoom: cut short
    wchar_t* cut = folder;
    for (wchar_t* c = folder; *c; ++c)
        if (*c == '\\') cut = c;
    *cut = '\0';
    return Ready;
}

EncoderStatus Mp4AacEncoder::SetUp::LoadMp4Module() {
    e.mp4Module_ = LoadCompanion(folder, kMp4LibraryFile);
    if (!e.mp4Module_) return SetupFailed;
    GetMp4LibFn getMp4Lib = ModuleExport<GetMp4LibFn>(e.mp4Module_, kGetMp4LibExport);
    if (!getMp4Lib) return SetupFailed;
    e.mp4_ = getMp4Lib();
    if (!e.mp4_) return SetupFailed;
    e.setGapless_ = ModuleExport<SetMp4GaplessFn>(e.mp4Module_, kSetMp4GaplessExport);
    return Ready;
}

EncoderStatus Mp4AacEncoder::SetUp::LoadAacModule() {
    e.encoderModule_ = LoadCompanion(folder, kAacModuleFile);
    if (!e.encoderModule_) return SetupFailed;
    createAac = ModuleExport<AacCreateAudio3Fn>(e.encoderModule_, kAacCreateAudio3Export);
    channelInfo = ModuleExport<GetDestChannelInfoFn>(e.encoderModule_, kGetDestChannelInfoExport);
    if (!createAac || !channelInfo) return SetupFailed;
    e.encoderDelay_ = ModuleExport<GetEncoderDelayFn>(e.encoderModule_, kGetEncoderDelayExport);
    streamConfig = ModuleExport<GetStreamConfigFn>(e.encoderModule_, kGetStreamConfigExport);
    return Ready;
}

EncoderStatus Mp4AacEncoder::SetUp::CreateAacObject() {
    // A module that cannot say what it encoded gets the plain text, and makes AAC LC: the track
    // could describe nothing else.
    const char* field = "";
    if (streamConfig && profile == AacProfile::He) field = kAacProfileFieldHe;
    if (streamConfig && profile == AacProfile::HeV2) field = kAacProfileFieldHeV2;
    char conf[kAacConfigTextSize];
    FormatAacConfigText(bitrate, conf, field, vbrMode);
    uint32_t requestedFormat = kFormatAac;
    e.aacEncoder_ = createAac(e.channels_, sampleRate, bitsPerSample, kFormatPcm, &requestedFormat,
                              conf);
    return e.aacEncoder_ ? Ready : SetupFailed;
}

// The stream's rate and channels are the AAC module's to say; the track takes them.
EncoderStatus Mp4AacEncoder::SetUp::CheckRate() {
    rate = sampleRate;
    channelInfo(e.aacEncoder_, &rate, &e.channels_);
    rateIndex = aac::RateIndex(rate);
    if (rateIndex < 0) return SetupFailed;
    // Sample frames taken are output samples only when the module does not resample.
    if (rate == sampleRate && hostChannels > 0 && bitsPerSample > 0)
        e.inputFrameBytes_ = uint32_t(hostChannels) * ((uint32_t(bitsPerSample) + 7) / 8);
    return Ready;
}

// The track's format. AAC LC unless an HE profile was asked of a module that can say what it
// encodes: then the stream as it states it, its own configuration (the AAC core's is not the
// stream's), its frame length at the output rate and the matching profile level. A module that
// answers LC encodes LC (a profile the library refused for this rate or channel count); one
// that cannot describe the stream it was asked for would leave a file no decoder reads right.
//
// An SBR track runs at the core's rate, half the output's, as the core's frames do: 1024 ticks
// a frame of 2048 samples. The edit list then starts at a count of core ticks, which every
// player measured applies exactly (those that take the edit as output samples double it for
// SBR); at the output rate some would start one priming late.
EncoderStatus Mp4AacEncoder::SetUp::StreamFormat() {
    configSize = AacConfigBytes(rateIndex, e.channels_, config);
    timeScale = uint32_t(rate);
    if (!streamConfig || profile == AacProfile::Lc) return Ready;
    int32_t bytes = 0, samples = 0, objectType = 0;
    uint8_t stated[kMaxStreamConfigBytes];
    if (!streamConfig(e.aacEncoder_, stated, kMaxStreamConfigBytes, &bytes, &samples, &objectType))
        return SetupFailed;
    if (objectType == kAacObjectTypeLc) return Ready;
    if (objectType != kAacObjectTypeHe && objectType != kAacObjectTypeHeV2) return SetupFailed;
    if (bytes < 2 || bytes > kMaxStreamConfigBytes || samples <= 0 || samples % 2)
        return SetupFailed;
    for (int32_t i = 0; i < bytes; ++i) config[i] = stated[i];
    configSize = uint32_t(bytes);
    timeScale = uint32_t(rate) / 2;  // every accepted rate is even
    sampleDuration = uint64_t(samples) / 2;
    e.samplesPerTick_ = 2;
    profileLevel = HeProfileLevel(objectType, e.channels_, rate);
    return Ready;
}

EncoderStatus Mp4AacEncoder::SetUp::CreateMp4File() {
    if (!ReserveTempFile()) return SetupFailed;
    e.mp4File_ = e.mp4_->table->create(e.mp4_, e.tempPath_);
    return e.mp4File_ ? Ready : SetupFailed;
}

// A refusal here is no set-up failure: it is sticky, and the first chunk reports it.
EncoderStatus Mp4AacEncoder::SetUp::AddTrack() {
    Mp4LibraryInterface* mp4 = e.mp4_;
    Mp4FileHandle file = e.mp4File_;
    bool refused = !mp4->table->setTimeScale(mp4, file, kMovieTimeScale);
    e.trackId_ = mp4->table->addAudioTrack(mp4, file, timeScale, sampleDuration, kAudioTypeMpeg4);
    if (e.trackId_ == 0) refused = true;
    if (!mp4->table->setAudioProfileLevel(mp4, file, profileLevel)) refused = true;
    if (!mp4->table->setTrackEsConfiguration(mp4, file, e.trackId_, config, configSize))
        refused = true;
    if (refused) e.lifecycle_ = Lifecycle::Failed;
    return Ready;
}

// A name of our own, created exclusively so that no other encoding (in this process or
// another) can be given the same file; the MP4 module then recreates it in place. The whole
// path must fit the 8-bit file APIs: a longer one is refused before anything is made.
bool Mp4AacEncoder::SetUp::ReserveTempFile() {
    char tempFolder[520];
    DWORD folderLength = 0;
    if (!TempFolder8Bit(tempFolder, sizeof tempFolder, &folderLength)) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[40];
        int nameLength = wsprintfA(name, M4A_TEMP_FILE_FORMAT, GetCurrentProcessId(),
                                   static_cast<unsigned long>(
                                       InterlockedIncrement(&g_tempFileCounter)));
        if (folderLength + DWORD(nameLength) > kLongest8BitPath) break;
        wsprintfA(e.tempPath_, "%s%s", tempFolder, name);
        HANDLE file = CreateFileA(e.tempPath_, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    e.tempPath_[0] = '\0';
    return false;
}

int32_t M4A_THISCALL Mp4AacEncoder::EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                                int32_t* inputUsed, void* output,
                                                int32_t outputCapacity) {
    // After Finish the MP4 file is closed: nothing may reach it any more. After a failure
    // the file cannot become whole: -1 tells the host to stop.
    if (lifecycle_ != Lifecycle::Encoding) return -1;
    int32_t n = aacEncoder_->EncodeChunk(hostArg, input, inputBytes, inputUsed, output,
                                         outputCapacity);
    if (inputUsed && *inputUsed > 0) inputBytesTaken_ += uint32_t(*inputUsed);
    // Straight from the host's buffer, past the ADTS header: no copy.
    if (n > aac::kAdtsHeaderBytes &&
        !mp4_->table->writeSample(mp4_, mp4File_, trackId_,
                                  static_cast<const uint8_t*>(output) + aac::kAdtsHeaderBytes,
                                  uint32_t(n - aac::kAdtsHeaderBytes))) {
        lifecycle_ = Lifecycle::Failed;
        return -1;
    }
    return n;
}

// Everything here must be gone before the modules that own it are unloaded: the AAC object
// is released by its own module, an unfinished MP4 file is closed by the MP4 module and its
// temporary file removed, so an abandoned encoding leaves nothing behind.
Mp4AacEncoder::~Mp4AacEncoder() {
    if (aacEncoder_) aacEncoder_->Destroy(kDestroyFreeMemory);
    if (lifecycle_ != Lifecycle::Finished) {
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
