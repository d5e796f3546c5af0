#include "enc_aac/aac_encoder.h"

#include <string.h>
#include <new>

#include <fdk-aac/aacenc_lib.h>

#include "enc_aac/fdk_settings.h"

namespace aacenc {
namespace {

using aac::kSamplesPerFrame;

static_assert(FDK_ADTS_HEADER_BYTES == aac::kAdtsHeaderBytes, "one ADTS header size");

// Live encoders, so that unloading the module can free what nobody destroyed. Guarded by an
// SRW lock: statically initialised, no constructor runs at load.
class AacEncoderImpl;
AacEncoderImpl* g_live = nullptr;
SRWLOCK g_liveLock = SRWLOCK_INIT;

class AacEncoderImpl final : public AudioEncoder {
public:
    AacEncoderImpl(int channels, int32_t rate, int bitsPerSample)
        : channels_(channels),
          rate_(rate),
          bytesPerSample_(bitsPerSample / 8),
          blockAlign_(channels * (bitsPerSample / 8)) {
        for (int c = 0; c < channels; ++c) {
            slot_[c] = uint8_t(fdk_channel_slot(channels, c));
            if (slot_[c] != c) reorder_ = true;
        }
    }

    bool Open(int32_t bitrate, int32_t vbrMode, AUDIO_OBJECT_TYPE profile);
    void Link();

    AACENC_ENTRY int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override;
    AACENC_ENTRY AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override;

    int channels() const { return channels_; }
    int32_t rate() const { return rate_; }
    uint32_t priming() const { return priming_; }
    uint64_t samplesTaken() const { return samplesTaken_; }
    bool StreamConfig(uint8_t* config, int32_t capacity, int32_t* configBytes,
                      int32_t* samplesPerFrame, int32_t* objectType) const;
    AacEncoderImpl* next() const { return next_; }
    static void Release(AacEncoderImpl* encoder) { delete encoder; }

private:
    ~AacEncoderImpl();

    int32_t TakeInput(const uint8_t* input, int32_t bytes);
    void ConvertFrames(const uint8_t* in, int frames);
    bool Encode(int samples);
    int32_t PutAdtsHeader(int32_t payloadBytes);
    int32_t NextFrame(const uint8_t* input, int32_t inputBytes, int32_t* used);

    const int channels_;
    const int32_t rate_;
    const int bytesPerSample_;
    const int blockAlign_;
    uint8_t slot_[kMaxChannels] = {};  // the library's slot for each WAV channel
    bool reorder_ = false;             // some channel is not in its WAV place
    HANDLE_AACENCODER encoder_ = nullptr;
    uint32_t priming_ = 0;
    // What the library encodes: LC, or HE / HE v2 over an LC core of half the rate (and one
    // channel for HE v2), which is what the ADTS headers describe.
    AUDIO_OBJECT_TYPE objectType_ = AOT_AAC_LC;
    int32_t samplesPerFrame_ = kSamplesPerFrame;  // at the output rate
    unsigned coreRateIndex_ = 0;
    int coreChannels_ = 0;
    uint8_t config_[sizeof AACENC_InfoStruct().confBuf] = {};  // the AudioSpecificConfig
    int32_t configBytes_ = 0;
    // The frame the library made, behind room for its header, until it is handed out.
    uint8_t* frame_ = nullptr;
    int32_t frameCapacity_ = 0;                     // the most the library writes, past the header
    int32_t frameBytes_ = 0;                        // with the header; 0: none waiting
    int16_t pcm_[kMaxChannels * kSamplesPerFrame];  // what the library reads: 16-bit
    int buffered_ = 0;                              // sample frames in pcm_
    // With SBR the library's frames depend on how its input comes (HE v2's, natively too): it
    // is given whole frames of its own length, as other callers give it, staged here from pcm_
    // behind the leading zeros that make the priming whole frames.
    int16_t* stage_ = nullptr;  // SBR only: samplesPerFrame_ sample frames
    int staged_ = 0;
    uint64_t samplesTaken_ = 0;
    uint8_t carry_[kMaxChannels * 4];  // a sample frame split across two calls
    int carryBytes_ = 0;
    bool ending_ = false;     // a call with inputBytes 0 came: no more input
    bool lastGiven_ = false;  // the part frame at the end went to the library
    bool finished_ = false;   // the library has handed out everything
    bool failed_ = false;
    AacEncoderImpl* next_ = nullptr;
    AacEncoderImpl* prev_ = nullptr;
    bool linked_ = false;
};

bool AacEncoderImpl::Open(int32_t bitrate, int32_t vbrMode, AUDIO_OBJECT_TYPE profile) {
    if (fdk_open(&encoder_, channels_, rate_, bitrate, vbrMode, profile, TT_MP4_RAW,
                 &objectType_) != AACENC_OK)
        return false;
    AACENC_InfoStruct info;
    if (aacEncInfo(encoder_, &info) != AACENC_OK) return false;
    // SBR here is always dual-rate: 2048 output samples over a 1024-sample core frame.
    samplesPerFrame_ = objectType_ == AOT_AAC_LC ? kSamplesPerFrame : 2 * kSamplesPerFrame;
    if (info.frameLength != UINT(samplesPerFrame_) || info.inputChannels != UINT(channels_) ||
        info.confSize == 0 || info.confSize > sizeof config_)
        return false;
    const int coreRate = aac::RateIndex(fdk_core_rate(rate_, info.frameLength));
    if (coreRate < 0) return false;
    coreRateIndex_ = unsigned(coreRate);
    coreChannels_ = fdk_core_channels(channels_, objectType_);
    memcpy(config_, info.confBuf, info.confSize);
    configBytes_ = int32_t(info.confSize);
    // At the output rate, SBR's own delay included.
    priming_ = info.nDelay;
    frameCapacity_ = int32_t(info.maxOutBufBytes);
    frame_ = new (std::nothrow) uint8_t[size_t(aac::kAdtsHeaderBytes + frameCapacity_)];
    if (samplesPerFrame_ == kSamplesPerFrame) return frame_ != nullptr;
    stage_ = new (std::nothrow) int16_t[size_t(channels_) * size_t(samplesPerFrame_)];
    if (!frame_ || !stage_) return false;
    // SBR: leading zeros make the priming whole frames. Players that drop the frames before
    // the edit (or count the edit in whole frames) then start the decoder exactly where the
    // music begins, warmed up by the frames of zeros.
    staged_ = int(fdk_leading_zeros(info.nDelay, info.frameLength));
    memset(stage_, 0, size_t(staged_) * size_t(channels_) * sizeof *stage_);
    priming_ += uint32_t(staged_);
    return true;
}

void AacEncoderImpl::Link() {
    AcquireSRWLockExclusive(&g_liveLock);
    next_ = g_live;
    if (g_live) g_live->prev_ = this;
    g_live = this;
    linked_ = true;
    ReleaseSRWLockExclusive(&g_liveLock);
}

AacEncoderImpl::~AacEncoderImpl() {
    if (linked_) {
        AcquireSRWLockExclusive(&g_liveLock);
        if (prev_) prev_->next_ = next_;
        else g_live = next_;
        if (next_) next_->prev_ = prev_;
        ReleaseSRWLockExclusive(&g_liveLock);
    }
    if (encoder_) aacEncClose(&encoder_);
    delete[] frame_;
    delete[] stage_;
}

AudioEncoder* M4A_THISCALL AacEncoderImpl::Destroy(uint32_t flags) {
    // The shape of an MSVC deleting destructor: bit 0 says whether the memory goes too.
    if (flags & kDestroyFreeMemory) {
        delete this;
    } else {
        this->~AacEncoderImpl();
    }
    return this;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit WAV samples are copied as is");

// Rounds a 32-bit sample to the nearest 16-bit value, exact halves up (the highest dropped bit
// says whether the rest is at least half a step), saturating where that carries the largest
// values over. In 32 bits throughout: adding half a step first would overflow.
inline int16_t Round16(int32_t v) {
    const int32_t r = (v >> 16) + ((v >> 15) & 1);
    return int16_t(r > 32767 ? 32767 : r);
}

// The library reads 16-bit samples: `count` samples of `bytesPerSample` from `in` to `out`,
// one loop per depth. 8-bit input is unsigned, as in WAV, and widened; 24-bit input goes to the
// top of 32 bits and is rounded as 32-bit input is.
void ToPcm16(const uint8_t* in, int bytesPerSample, int count, int16_t* out) {
    switch (bytesPerSample) {
    case 1:
        for (int i = 0; i < count; ++i) out[i] = int16_t((int(in[i]) - 128) * 256);
        break;
    case 2:
        memcpy(out, in, size_t(count) * 2);
        break;
    case 3: {
        // Four bytes a load, the fourth the next sample's and shifted out; the last sample
        // has no next one.
        int i = 0;
        for (; i + 1 < count; ++i, in += 3) {
            uint32_t v;
            memcpy(&v, in, 4);
            out[i] = Round16(int32_t(v << 8));
        }
        if (i < count)
            out[i] = Round16(
                int32_t(uint32_t(in[0]) << 8 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 24));
        break;
    }
    default:
        for (int i = 0; i < count; ++i, in += 4) {
            int32_t v;
            memcpy(&v, in, 4);
            out[i] = Round16(v);
        }
        break;
    }
}

// Converts `frames` whole sample frames into pcm_ behind those buffered, each channel in the
// library's slot for it.
void AacEncoderImpl::ConvertFrames(const uint8_t* in, int frames) {
    int16_t* out = pcm_ + buffered_ * channels_;
    ToPcm16(in, bytesPerSample_, frames * channels_, out);
    if (reorder_) {
        for (int16_t* f = out; f < out + frames * channels_; f += channels_) {
            int16_t wav[kMaxChannels];
            for (int c = 0; c < channels_; ++c) wav[c] = f[c];
            for (int c = 0; c < channels_; ++c) f[slot_[c]] = wav[c];
        }
    }
    buffered_ += frames;
    samplesTaken_ += uint64_t(frames);
}

// Takes whole sample frames until pcm_ is full, then keeps a trailing partial sample frame in
// carry_ so that no byte handed over is dropped. Returns the bytes taken.
int32_t AacEncoderImpl::TakeInput(const uint8_t* input, int32_t bytes) {
    int32_t taken = 0;
    if (carryBytes_ > 0) {
        const int32_t n = bytes < blockAlign_ - carryBytes_ ? bytes : blockAlign_ - carryBytes_;
        memcpy(carry_ + carryBytes_, input, size_t(n));
        carryBytes_ += n;
        taken = n;
        if (carryBytes_ < blockAlign_) return taken;
        ConvertFrames(carry_, 1);
        carryBytes_ = 0;
    }
    const int32_t whole = (bytes - taken) / blockAlign_;
    const int room = kSamplesPerFrame - buffered_;
    const int frames = whole < room ? int(whole) : room;
    ConvertFrames(input + taken, frames);
    taken += frames * blockAlign_;
    if (buffered_ < kSamplesPerFrame && bytes > taken) {
        carryBytes_ = int(bytes - taken);
        memcpy(carry_, input + taken, size_t(carryBytes_));
        taken = bytes;
    }
    return taken;
}

// One call of the library: `samples` sample frames of pcm_, or with -1 the flush. The library
// makes at most one frame per call; it goes to frame_. With SBR, pcm_ goes to stage_ first and
// the library is called once that holds a whole frame or the input has ended. False when the
// library fails.
bool AacEncoderImpl::Encode(int samples) {
    int16_t* pcm = pcm_;
    int staging = 0, left = 0;  // SBR: sample frames of pcm_ into stage_ now, and after the call
    if (stage_ && samples >= 0) {
        const int room = samplesPerFrame_ - staged_;
        staging = samples < room ? samples : room;
        left = samples - staging;
        memcpy(stage_ + staged_ * channels_, pcm_, size_t(staging * channels_) * sizeof *pcm_);
        staged_ += staging;
        buffered_ = 0;
        if (staged_ < samplesPerFrame_ && !ending_) return true;
        samples = staged_;
        staged_ = 0;
        pcm = stage_;
    }
    const INT values = samples < 0 ? -1 : samples * channels_;
    void* inPtr = pcm;
    INT inId = IN_AUDIO_DATA, inSize = values > 0 ? values * INT(sizeof(int16_t)) : 0;
    INT inElSize = sizeof(int16_t);
    void* outPtr = frame_ + aac::kAdtsHeaderBytes;
    INT outId = OUT_BITSTREAM_DATA, outSize = frameCapacity_, outElSize = 1;
    AACENC_BufDesc in = {1, &inPtr, &inId, &inSize, &inElSize};
    AACENC_BufDesc out = {1, &outPtr, &outId, &outSize, &outElSize};
    AACENC_InArgs inArgs = {values, 0};
    AACENC_OutArgs outArgs;
    memset(&outArgs, 0, sizeof outArgs);
    const AACENC_ERROR e = aacEncEncode(encoder_, &in, &out, &inArgs, &outArgs);
    if (e == AACENC_ENCODE_EOF && samples < 0) {
        finished_ = true;
        return true;
    }
    if (e != AACENC_OK) return false;
    // The library buffers what it is given; a frame's worth it always takes whole.
    if (values > 0 && outArgs.numInSamples != values) return false;
    // MaxFrameBytes is the promise to the host: a larger frame would never fit.
    if (outArgs.numOutBytes > frameCapacity_ ||
        aac::kAdtsHeaderBytes + outArgs.numOutBytes > MaxFrameBytes(channels_))
        return false;
    frameBytes_ = outArgs.numOutBytes > 0 ? PutAdtsHeader(outArgs.numOutBytes) : 0;
    buffered_ = 0;
    // What did not fit behind the leading zeros begins the next frame.
    if (left > 0) {
        memcpy(stage_, pcm_ + staging * channels_, size_t(left * channels_) * sizeof *pcm_);
        staged_ = left;
    }
    return true;
}

// Puts the ADTS header in front of the raw frame of `payloadBytes` waiting in frame_. Returns
// the frame's length with the header.
int32_t AacEncoderImpl::PutAdtsHeader(int32_t payloadBytes) {
    fdk_adts_header(frame_, coreRateIndex_, coreChannels_, unsigned(payloadBytes));
    return aac::kAdtsHeaderBytes + payloadBytes;
}

// Feeds input (or, with inputBytes 0, the end of input) until the library has a frame or
// wants input we do not have.
int32_t AacEncoderImpl::NextFrame(const uint8_t* input, int32_t inputBytes, int32_t* used) {
    while (frameBytes_ == 0) {
        if (inputBytes == 0) {
            ending_ = true;
            // Given no audio at all, the library would still flush its look-ahead as two
            // silent frames: a host's empty input would become 46 ms of sound.
            if (samplesTaken_ == 0) finished_ = true;
            if (finished_) return 0;
            // What is left first (with SBR it may take two calls: a whole frame, then the
            // part one, which the library pads), then the flush, which hands out the frames
            // its look-ahead still holds, one per call.
            if (!lastGiven_) {
                if (buffered_ == 0 && staged_ == 0) lastGiven_ = true;
                else if (!Encode(buffered_)) return kEncodeFailed;
                continue;
            }
            if (!Encode(-1)) return kEncodeFailed;
            continue;
        }
        if (*used == inputBytes) return 0;
        *used += TakeInput(input + *used, inputBytes - *used);
        if (buffered_ == kSamplesPerFrame && !Encode(kSamplesPerFrame)) return kEncodeFailed;
    }
    return 0;
}

bool AacEncoderImpl::StreamConfig(uint8_t* config, int32_t capacity, int32_t* configBytes,
                                  int32_t* samplesPerFrame, int32_t* objectType) const {
    if (!config || capacity < configBytes_) return false;
    memcpy(config, config_, size_t(configBytes_));
    if (configBytes) *configBytes = configBytes_;
    if (samplesPerFrame) *samplesPerFrame = samplesPerFrame_;
    if (objectType) *objectType = int32_t(objectType_);
    return true;
}

int32_t M4A_THISCALL AacEncoderImpl::EncodeChunk(int32_t /*hostArg*/, void* input,
                                                 int32_t inputBytes, int32_t* inputUsed,
                                                 void* output, int32_t outputCapacity) {
    if (inputUsed) *inputUsed = 0;
    if (inputBytes < 0 || (inputBytes > 0 && (!input || !inputUsed))) return kEncodeFailed;
    if (failed_ || (ending_ && inputBytes > 0)) return kEncodeFailed;

    if (frameBytes_ == 0) {
        int32_t used = 0;
        const int32_t r = NextFrame(static_cast<const uint8_t*>(input), inputBytes, &used);
        if (inputUsed) *inputUsed = used;
        if (r < 0) {
            failed_ = true;  // the library's state is unknown from here on
            return r;
        }
        if (frameBytes_ == 0) return 0;
    }

    if (!output || frameBytes_ > outputCapacity) return kFrameDoesNotFit;
    memcpy(output, frame_, size_t(frameBytes_));
    const int32_t n = frameBytes_;
    frameBytes_ = 0;
    return n;
}

}  // namespace

bool HasChannelConfiguration(int32_t channels) {
    return channels > 0 && fdk_channel_mode(channels) != MODE_INVALID;
}

int32_t BitrateFor(const char* configText, int32_t channels, int32_t sampleRate) {
    const AacConfigRequest request = ParseAacConfigText(configText);
    int64_t bitrate = request.hasBitrate ? request.bitrate : aac::kDefaultBitrate;
    const int64_t most = int64_t(6) * channels * sampleRate;
    if (bitrate > most) bitrate = most;
    if (bitrate < 1) bitrate = 1;
    return int32_t(bitrate);
}

// GetStreamConfig reports the library's own object types.
static_assert(AOT_AAC_LC == kAacObjectTypeLc && AOT_SBR == kAacObjectTypeHe &&
                  AOT_PS == kAacObjectTypeHeV2,
              "object types");

int32_t ProfileFor(const char* configText) { return ParseAacConfigText(configText).objectType; }

int32_t VbrModeFor(const char* configText) { return ParseAacConfigText(configText).vbrMode; }

AudioEncoder* CreateAacEncoder(const EncoderRequest& request) {
    const int32_t bits = request.bitsPerSample;
    if (!HasChannelConfiguration(request.channels) || aac::RateIndex(request.sampleRate) < 0 ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return nullptr;
    auto* encoder = new (std::nothrow) AacEncoderImpl(request.channels, request.sampleRate, bits);
    if (!encoder) return nullptr;
    if (!encoder->Open(BitrateFor(request.configText, request.channels, request.sampleRate),
                       VbrModeFor(request.configText),
                       AUDIO_OBJECT_TYPE(ProfileFor(request.configText)))) {
        encoder->Destroy(kDestroyFreeMemory);
        return nullptr;
    }
    encoder->Link();
    return encoder;
}

void DestChannelInfo(AudioEncoder* encoder, int32_t* sampleRate, int32_t* channels) {
    AcquireSRWLockShared(&g_liveLock);
    for (AacEncoderImpl* e = g_live; e; e = e->next()) {
        if (e != encoder) continue;
        if (sampleRate) *sampleRate = e->rate();
        if (channels) *channels = e->channels();
        break;
    }
    ReleaseSRWLockShared(&g_liveLock);
}

bool EncoderDelay(AudioEncoder* encoder, uint32_t* primingSamples, uint64_t* samplesTaken) {
    bool found = false;
    AcquireSRWLockShared(&g_liveLock);
    for (AacEncoderImpl* e = g_live; e; e = e->next()) {
        if (e != encoder) continue;
        if (primingSamples) *primingSamples = e->priming();
        if (samplesTaken) *samplesTaken = e->samplesTaken();
        found = true;
        break;
    }
    ReleaseSRWLockShared(&g_liveLock);
    return found;
}

bool StreamConfig(AudioEncoder* encoder, uint8_t* config, int32_t capacity, int32_t* configBytes,
                  int32_t* samplesPerFrame, int32_t* objectType) {
    bool done = false;
    AcquireSRWLockShared(&g_liveLock);
    for (AacEncoderImpl* e = g_live; e; e = e->next()) {
        if (e != encoder) continue;
        done = e->StreamConfig(config, capacity, configBytes, samplesPerFrame, objectType);
        break;
    }
    ReleaseSRWLockShared(&g_liveLock);
    return done;
}

void ReleaseAllEncoders() {
    while (g_live) AacEncoderImpl::Release(g_live);  // each unlinks itself
}

}  // namespace aacenc
