#include "aac_encoder/aac_encoder.h"

#include <new>
#include <string.h>

#include <fdk-aac/aacenc_lib.h>

namespace aacenc {
namespace {

using aac::kSamplesPerFrame;

// The library's channel modes for the counts an ADTS header can name; with channel order 1 it
// reads the channels in WAV order. Eight channels are channel configuration 7.
CHANNEL_MODE ModeFor(int channels) {
    switch (channels) {
        case 1: return MODE_1;
        case 2: return MODE_2;
        case 3: return MODE_1_2;
        case 4: return MODE_1_2_1;
        case 5: return MODE_1_2_2;
        case 6: return MODE_1_2_2_1;
        case 8: return MODE_1_2_2_2_1;
        default: return MODE_INVALID;
    }
}

// The library's slot for each WAV channel. Its WAV order for eight channels puts FL/FR in the
// first channel pair of configuration 7, which decoders place as the inner front pair
// (FLC/FRC), and SL/SR in the second, the outer front pair: swapped here, so that each channel
// decodes where it came from, as with six.
constexpr uint8_t kSlot8[kMaxChannels] = {6, 7, 2, 3, 4, 5, 0, 1};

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
          blockAlign_(channels * (bitsPerSample / 8)) {}

    bool Open(int32_t bitrate);
    void Link();

    int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override;
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override;

    int channels() const { return channels_; }
    int32_t rate() const { return rate_; }
    uint32_t priming() const { return priming_; }
    uint64_t samplesTaken() const { return samplesTaken_; }
    AacEncoderImpl* next() const { return next_; }
    static void Release(AacEncoderImpl* encoder) { delete encoder; }

private:
    ~AacEncoderImpl();

    int32_t TakeInput(const uint8_t* input, int32_t bytes);
    void ConvertSample(const uint8_t* sample);
    bool Encode(int samples);
    int32_t PutAdtsHeader(int32_t payloadBytes);
    int32_t NextFrame(const uint8_t* input, int32_t inputBytes, int32_t* used);

    const int channels_;
    const int32_t rate_;
    const int bytesPerSample_;
    const int blockAlign_;
    HANDLE_AACENCODER encoder_ = nullptr;
    uint32_t priming_ = 0;
    // The frame the library made, behind room for its header, until it is handed out.
    uint8_t* frame_ = nullptr;
    int32_t frameCapacity_ = 0;  // the most the library writes, past the header
    int32_t frameBytes_ = 0;     // with the header; 0: none waiting
    int16_t pcm_[kMaxChannels * kSamplesPerFrame];  // what the library reads: 16-bit
    int buffered_ = 0;          // sample frames in pcm_
    uint64_t samplesTaken_ = 0;
    uint8_t carry_[kMaxChannels * 4];  // a sample frame split across two calls
    int carryBytes_ = 0;
    bool ending_ = false;      // a call with inputBytes 0 came: no more input
    bool lastGiven_ = false;   // the part frame at the end went to the library
    bool finished_ = false;    // the library has handed out everything
    bool failed_ = false;
    AacEncoderImpl* next_ = nullptr;
    AacEncoderImpl* prev_ = nullptr;
    bool linked_ = false;
};

bool AacEncoderImpl::Open(int32_t bitrate) {
    // AAC only: no memory for the SBR, PS, surround or metadata parts of the library.
    if (aacEncOpen(&encoder_, 0x01, UINT(channels_)) != AACENC_OK) return false;
    const struct {
        AACENC_PARAM param;
        UINT value;
    } params[] = {
        {AACENC_AOT, AOT_AAC_LC},
        {AACENC_SAMPLERATE, UINT(rate_)},
        {AACENC_CHANNELMODE, UINT(ModeFor(channels_))},
        {AACENC_CHANNELORDER, 1},  // WAV order
        {AACENC_BITRATEMODE, 0},   // CBR
        {AACENC_BITRATE, UINT(bitrate)},
        // Raw frames: with ADTS the library counts its header against the bitrate, and the
        // plug-in strips that header, so the file would carry 7 bytes a frame less than asked.
        {AACENC_TRANSMUX, TT_MP4_RAW},
        {AACENC_AFTERBURNER, 1},
    };
    for (const auto& p : params)
        if (aacEncoder_SetParam(encoder_, p.param, p.value) != AACENC_OK) return false;
    if (aacEncEncode(encoder_, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) return false;
    AACENC_InfoStruct info;
    if (aacEncInfo(encoder_, &info) != AACENC_OK) return false;
    if (info.frameLength != UINT(kSamplesPerFrame) || info.inputChannels != UINT(channels_))
        return false;
    priming_ = info.nDelay;
    frameCapacity_ = int32_t(info.maxOutBufBytes);
    frame_ = new (std::nothrow) uint8_t[size_t(aac::kAdtsHeaderBytes + frameCapacity_)];
    return frame_ != nullptr;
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
        if (prev_) prev_->next_ = next_; else g_live = next_;
        if (next_) next_->prev_ = prev_;
        ReleaseSRWLockExclusive(&g_liveLock);
    }
    if (encoder_) aacEncClose(&encoder_);
    delete[] frame_;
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

// Saturates a value already scaled to 16 bits (rounding can carry the largest ones over).
inline int16_t Clip16(int32_t v) { return int16_t(v > 32767 ? 32767 : v); }

// The library reads 16-bit samples: 8-bit input is widened, 24- and 32-bit input rounded to
// the nearest 16-bit value, exact halves up (adding half a step before the arithmetic shift).
void AacEncoderImpl::ConvertSample(const uint8_t* sample) {
    int16_t* out = pcm_ + buffered_ * channels_;
    for (int c = 0; c < channels_; ++c) {
        const uint8_t* p = sample + c * bytesPerSample_;
        int16_t& to = out[channels_ == 8 ? kSlot8[c] : c];
        switch (bytesPerSample_) {
            case 1: to = int16_t((int(p[0]) - 128) * 256); break;  // unsigned, as in WAV
            case 2: to = int16_t(uint16_t(p[0] | p[1] << 8)); break;
            case 3: {
                const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 |
                                          uint32_t(p[2]) << 24) >> 8;
                to = Clip16((v + 128) >> 8);
                break;
            }
            default: {
                const int64_t v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                          uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
                to = Clip16(int32_t((v + 32768) >> 16));
                break;
            }
        }
    }
    ++buffered_;
    ++samplesTaken_;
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
        ConvertSample(carry_);
        carryBytes_ = 0;
    }
    while (buffered_ < kSamplesPerFrame && bytes - taken >= blockAlign_) {
        ConvertSample(input + taken);
        taken += blockAlign_;
    }
    if (buffered_ < kSamplesPerFrame && bytes > taken) {
        carryBytes_ = int(bytes - taken);
        memcpy(carry_, input + taken, size_t(carryBytes_));
        taken = bytes;
    }
    return taken;
}

// One call of the library: `samples` sample frames of pcm_, or with -1 the flush. The library
// makes at most one frame per call; it goes to frame_. False when the library fails.
bool AacEncoderImpl::Encode(int samples) {
    const INT values = samples < 0 ? -1 : samples * channels_;
    void* inPtr = pcm_;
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
    return true;
}

// Puts the ADTS header in front of the raw frame of `payloadBytes` waiting in frame_: MPEG-4,
// no CRC, one raw data block, and buffer fullness 0x7FF ("variable"): raw frames come without
// the reservoir level. Returns the frame's length with the header.
int32_t AacEncoderImpl::PutAdtsHeader(int32_t payloadBytes) {
    const uint32_t length = uint32_t(aac::kAdtsHeaderBytes + payloadBytes);  // < 2^13
    const uint32_t profile = AOT_AAC_LC - 1;
    const uint32_t rateIndex = uint32_t(aac::RateIndex(rate_));
    const uint32_t channelConfig = channels_ == 8 ? 7 : uint32_t(channels_);
    const uint32_t fullness = 0x7FF;
    uint8_t* h = frame_;
    h[0] = 0xFF;  // sync word
    h[1] = 0xF1;  // sync word; ID 0 (MPEG-4); layer 0; protection_absent 1
    h[2] = uint8_t(profile << 6 | rateIndex << 2 | channelConfig >> 2);  // private bit 0
    // original, home, copyright bits 0
    h[3] = uint8_t((channelConfig & 3) << 6 | length >> 11);
    h[4] = uint8_t(length >> 3);
    h[5] = uint8_t((length & 7) << 5 | fullness >> 6);
    h[6] = uint8_t((fullness & 0x3F) << 2);  // number_of_raw_data_blocks_in_frame 0
    return int32_t(length);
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
            // The part frame first (the library pads it), then the flush, which hands out the
            // frames its look-ahead still holds, one per call.
            if (!lastGiven_) {
                lastGiven_ = true;
                if (buffered_ > 0 && !Encode(buffered_)) return kEncodeFailed;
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
    return channels > 0 && ModeFor(channels) != MODE_INVALID;
}

int32_t BitrateFor(const char* configText, int32_t channels, int32_t sampleRate) {
    int64_t bitrate = aac::kDefaultBitrate;
    if (configText && strncmp(configText, kAacConfigPrefix, kAacConfigPrefixLength) == 0) {
        const char* p = configText + kAacConfigPrefixLength;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        int64_t value = 0;
        const char* digits = p;
        // Saturates: any value this large is clamped below anyway.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (value < 100000000000LL) value = value * 10 + (*p - '0');
        if (p != digits && *p == '\0') bitrate = negative ? -value : value;
    }
    const int64_t most = int64_t(6) * channels * sampleRate;
    if (bitrate > most) bitrate = most;
    if (bitrate < 1) bitrate = 1;
    return int32_t(bitrate);
}

AudioEncoder* CreateAacEncoder(const EncoderRequest& request) {
    const int32_t bits = request.bitsPerSample;
    if (!HasChannelConfiguration(request.channels) || aac::RateIndex(request.sampleRate) < 0 ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return nullptr;
    auto* encoder = new (std::nothrow) AacEncoderImpl(request.channels, request.sampleRate, bits);
    if (!encoder) return nullptr;
    if (!encoder->Open(BitrateFor(request.configText, request.channels, request.sampleRate))) {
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

void ReleaseAllEncoders() {
    while (g_live) AacEncoderImpl::Release(g_live);  // each unlinks itself
}

}  // namespace aacenc
