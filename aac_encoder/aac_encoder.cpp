#include "aac_encoder/aac_encoder.h"

#include <errno.h>
#include <new>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace aacenc {
namespace {

constexpr int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                              24000, 22050, 16000, 12000, 11025, 8000};

// WAV files interleave channels in ascending speaker-bit order, which is also FFmpeg's native
// order, so each count maps to the FFmpeg layout the encoder codes as AAC channel
// configuration 1-6 or 7 (eight channels: 7.1).
uint64_t LayoutMask(int channels) {
    switch (channels) {
        case 1: return AV_CH_LAYOUT_MONO;
        case 2: return AV_CH_LAYOUT_STEREO;
        case 3: return AV_CH_LAYOUT_SURROUND;      // FL FR FC
        case 4: return AV_CH_LAYOUT_4POINT0;       // FL FR FC BC
        case 5: return AV_CH_LAYOUT_5POINT0_BACK;  // FL FR FC BL BR
        case 6: return AV_CH_LAYOUT_5POINT1_BACK;  // FL FR FC LFE BL BR
        case 8: return AV_CH_LAYOUT_7POINT1;       // FL FR FC LFE BL BR SL SR
        default: return 0;
    }
}

// Live encoders, so that unloading the module can free what nobody destroyed. Guarded by an
// SRW lock: statically initialised, no constructor runs at load.
class AacEncoderImpl;
AacEncoderImpl* g_live = nullptr;
SRWLOCK g_liveLock = SRWLOCK_INIT;

class AacEncoderImpl final : public AudioEncoder {
public:
    AacEncoderImpl(int channels, int32_t rate, int bitsPerSample, int rateIndex)
        : channels_(channels),
          rate_(rate),
          bytesPerSample_(bitsPerSample / 8),
          blockAlign_(channels * (bitsPerSample / 8)),
          rateIndex_(rateIndex) {}

    bool Open(int32_t bitrate);
    void Link();

    int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override;
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override;

    int channels() const { return channels_; }
    int32_t rate() const { return rate_; }
    AacEncoderImpl* next() const { return next_; }
    static void Release(AacEncoderImpl* encoder) { delete encoder; }

private:
    ~AacEncoderImpl();

    int32_t TakeInput(const uint8_t* input, int32_t bytes);
    void ConvertSample(const uint8_t* sample);
    bool SendFrame(bool last);
    int32_t NextPacket(const uint8_t* input, int32_t inputBytes, int32_t* used);
    void WriteAdtsHeader(uint8_t* out, int32_t frameBytes) const;

    const int channels_;
    const int32_t rate_;
    const int bytesPerSample_;
    const int blockAlign_;
    const int rateIndex_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint8_t profile_ = 0;        // ADTS profile: audioObjectType - 1
    uint8_t channelConfig_ = 0;  // as the encoder's AudioSpecificConfig names it
    int buffered_ = 0;           // samples per channel in frame_
    int64_t samplesSent_ = 0;
    uint8_t carry_[kMaxChannels * 4];  // a sample frame split across two calls
    int carryBytes_ = 0;
    bool havePacket_ = false;  // packet_ holds a frame not yet handed out
    bool ending_ = false;      // a call with inputBytes 0 came: no more input
    bool endSent_ = false;     // FFmpeg has been told
    bool failed_ = false;
    AacEncoderImpl* next_ = nullptr;
    AacEncoderImpl* prev_ = nullptr;
    bool linked_ = false;
};

bool AacEncoderImpl::Open(int32_t bitrate) {
    av_log_set_level(AV_LOG_QUIET);  // the encoder reports statistics when it closes
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) return false;

    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = rate_;
    context_->bit_rate = bitrate;
    context_->profile = FF_PROFILE_AAC_LOW;
    if (av_channel_layout_from_mask(&context_->ch_layout, LayoutMask(channels_)) < 0) return false;
    if (avcodec_open2(context_, codec, nullptr) < 0) return false;
    if (context_->frame_size != kSamplesPerFrame) return false;

    // The ADTS header carries the same three fields as the encoder's AudioSpecificConfig:
    // audioObjectType (5 bits), samplingFrequencyIndex (4), channelConfiguration (4).
    const uint8_t* asc = context_->extradata;
    if (!asc || context_->extradata_size < 2) return false;
    const int objectType = asc[0] >> 3;
    const int frequencyIndex = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    channelConfig_ = (asc[1] >> 3) & 0x0F;
    if (objectType != 2 || frequencyIndex != rateIndex_ || channelConfig_ == 0 ||
        channelConfig_ > 7)
        return false;
    profile_ = uint8_t(objectType - 1);

    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = rate_;
    frame_->nb_samples = kSamplesPerFrame;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0) return false;
    return av_frame_get_buffer(frame_, 0) >= 0;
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
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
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

void AacEncoderImpl::ConvertSample(const uint8_t* sample) {
    for (int c = 0; c < channels_; ++c) {
        const uint8_t* p = sample + c * bytesPerSample_;
        float value;
        switch (bytesPerSample_) {
            case 1: value = float(int(p[0]) - 128) * (1.0f / 128); break;  // unsigned, as in WAV
            case 2: value = float(int16_t(uint16_t(p[0] | p[1] << 8))) * (1.0f / 32768); break;
            case 3:
                value = float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 |
                                      uint32_t(p[2]) << 24) >> 8) *
                        (1.0f / 8388608);
                break;
            default:
                value = float(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                      uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)) *
                        (1.0f / 2147483648.0f);
                break;
        }
        reinterpret_cast<float*>(frame_->extended_data[c])[buffered_] = value;
    }
    ++buffered_;
}

// Takes whole sample frames until frame_ is full, then keeps a trailing partial sample frame
// in carry_ so that no byte handed over is dropped. Returns the bytes taken.
int32_t AacEncoderImpl::TakeInput(const uint8_t* input, int32_t bytes) {
    int32_t taken = 0;
    if (buffered_ == 0 && av_frame_make_writable(frame_) < 0) return -1;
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

bool AacEncoderImpl::SendFrame(bool last) {
    if (last && buffered_ == 0) return avcodec_send_frame(context_, nullptr) >= 0;
    frame_->nb_samples = buffered_;  // only the last frame may be short
    frame_->pts = samplesSent_;
    samplesSent_ += buffered_;
    buffered_ = 0;
    return avcodec_send_frame(context_, frame_) >= 0;
}

// Feeds input (or, with inputBytes 0, the end of input) until the encoder has a packet or
// wants input we do not have.
int32_t AacEncoderImpl::NextPacket(const uint8_t* input, int32_t inputBytes, int32_t* used) {
    for (;;) {
        const int r = avcodec_receive_packet(context_, packet_);
        if (r == 0) {
            havePacket_ = true;
            return 0;
        }
        if (r == AVERROR_EOF) return 0;  // every frame handed out
        if (r != AVERROR(EAGAIN)) return kEncodeFailed;
        if (inputBytes == 0) {
            ending_ = true;
            if (endSent_) return 0;
            // The last partial frame first (the encoder pads it), then the end marker, which
            // releases the frames its 1024-sample delay still holds.
            const bool wasPartial = buffered_ > 0;
            if (!SendFrame(true)) return kEncodeFailed;
            if (!wasPartial) endSent_ = true;
            continue;
        }
        if (*used == inputBytes) return 0;
        const int32_t n = TakeInput(input + *used, inputBytes - *used);
        if (n < 0) return kEncodeFailed;
        *used += n;
        if (buffered_ == kSamplesPerFrame && !SendFrame(false)) return kEncodeFailed;
    }
}

void AacEncoderImpl::WriteAdtsHeader(uint8_t* out, int32_t frameBytes) const {
    // syncword 0xFFF, MPEG-4, layer 0, no CRC; profile, frequency index, channel configuration;
    // 13-bit frame length (header included); buffer fullness 0x7FF (variable rate); one raw
    // data block.
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = uint8_t(profile_ << 6 | rateIndex_ << 2 | channelConfig_ >> 2);
    out[3] = uint8_t((channelConfig_ & 3) << 6 | (frameBytes >> 11));
    out[4] = uint8_t(frameBytes >> 3);
    out[5] = uint8_t((frameBytes & 7) << 5 | 0x1F);
    out[6] = 0xFC;
}

int32_t M4A_THISCALL AacEncoderImpl::EncodeChunk(int32_t /*hostArg*/, void* input,
                                                 int32_t inputBytes, int32_t* inputUsed,
                                                 void* output, int32_t outputCapacity) {
    if (inputUsed) *inputUsed = 0;
    if (inputBytes < 0 || (inputBytes > 0 && (!input || !inputUsed))) return kEncodeFailed;
    if (failed_ || (ending_ && inputBytes > 0)) return kEncodeFailed;

    if (!havePacket_) {
        int32_t used = 0;
        const int32_t r = NextPacket(static_cast<const uint8_t*>(input), inputBytes, &used);
        if (inputUsed) *inputUsed = used;
        if (r < 0) {
            failed_ = true;  // FFmpeg's state is unknown from here on
            return r;
        }
        if (!havePacket_) return 0;
    }

    const int32_t frameBytes = packet_->size + kAdtsHeaderBytes;
    if (!output || frameBytes > outputCapacity) return kFrameDoesNotFit;
    uint8_t* out = static_cast<uint8_t*>(output);
    WriteAdtsHeader(out, frameBytes);
    memcpy(out + kAdtsHeaderBytes, packet_->data, size_t(packet_->size));
    av_packet_unref(packet_);
    havePacket_ = false;
    return frameBytes;
}

}  // namespace

bool HasChannelConfiguration(int32_t channels) { return channels > 0 && LayoutMask(channels); }

int RateIndex(int32_t rate) {
    for (int i = 0; i < int(sizeof kRates / sizeof kRates[0]); ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

int32_t BitrateFor(const char* configText, int32_t channels, int32_t sampleRate) {
    int64_t bitrate = kDefaultBitrate;
    if (configText && strncmp(configText, "conf:", 5) == 0) {
        const char* p = configText + 5;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        int64_t value = 0;
        const char* digits = p;
        // Saturates: any value this large is clamped below anyway.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (value < 100000000000LL) value = value * 10 + (*p - '0');
        if (p != digits && *p == '\0') bitrate = negative ? -value : value;
    }
    // At most 6144 bits per channel in a 1024-sample frame: 6 bits per channel per sample.
    const int64_t most = int64_t(6) * channels * sampleRate;
    const int64_t least = int64_t(kMinBitratePerChannel) * channels;
    if (bitrate > most) bitrate = most;
    if (bitrate < least) bitrate = least;
    return int32_t(bitrate);
}

AudioEncoder* CreateAacEncoder(const EncoderRequest& request) {
    const int rateIndex = RateIndex(request.sampleRate);
    const int32_t bits = request.bitsPerSample;
    if (!HasChannelConfiguration(request.channels) || rateIndex < 0 ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return nullptr;
    auto* encoder =
        new (std::nothrow) AacEncoderImpl(request.channels, request.sampleRate, bits, rateIndex);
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

void ReleaseAllEncoders() {
    while (g_live) AacEncoderImpl::Release(g_live);  // each unlinks itself
}

}  // namespace aacenc
