// Channel count and sample rate from an MPEG-4 AudioSpecificConfig, for the `mp4a` entry.
#include "writer_state.h"

#include "contracts/aac_constants.h"

namespace mp4w {
namespace {

class BitReader {
public:
    BitReader(const uint8_t* bytes, uint32_t size) : bytes_(bytes), bits_(uint64_t(size) * 8) {}
    bool Read(int count, uint32_t* value) {
        if (position_ + uint64_t(count) > bits_) return false;
        uint32_t v = 0;
        for (int i = 0; i < count; ++i, ++position_)
            v = (v << 1) | ((bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1);
        *value = v;
        return true;
    }

private:
    const uint8_t* bytes_;
    uint64_t bits_;
    uint64_t position_ = 0;
};

// A sampling frequency index and, for index 15, the 24-bit rate after it; 0 for a reserved one.
bool ReadRate(BitReader& bits, uint32_t* rate) {
    uint32_t index;
    if (!bits.Read(4, &index)) return false;
    *rate = 0;
    if (index == 15) return bits.Read(24, rate);
    if (index < 13) *rate = uint32_t(aac::kSampleRates[index]);
    return true;
}

constexpr uint32_t kSyncExtensionSbr = 0x2B7;
constexpr uint32_t kSyncExtensionPs = 0x548;

// Backward-compatible signalling: behind an LC configuration (its GASpecificConfig), sync
// extensions say that SBR is present with the output rate, and then parametric stereo. A
// decoder without SBR stops before them and plays the core.
void ReadSyncExtensions(BitReader& bits, AudioFormat* format) {
    uint32_t frameLength, dependsOnCore, extension, v;
    if (!bits.Read(1, &frameLength) || !bits.Read(1, &dependsOnCore) || !bits.Read(1, &extension))
        return;
    if (dependsOnCore && !bits.Read(14, &v)) return;  // coreCoderDelay
    if (extension && !bits.Read(1, &v)) return;       // extensionFlag3
    uint32_t sync, type, present, rate;
    if (!bits.Read(11, &sync) || sync != kSyncExtensionSbr || !bits.Read(5, &type) ||
        type != kAacObjectTypeHe || !bits.Read(1, &present) || !present || !ReadRate(bits, &rate))
        return;
    if (rate) format->sampleRate = rate;
    if (bits.Read(11, &sync) && sync == kSyncExtensionPs && bits.Read(1, &present) && present &&
        format->channels == 1)
        format->channels = 2;
}

// channelConfiguration -> channels; 0 means "given elsewhere" (a program config element).
const uint16_t kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};

}  // namespace

AudioFormat ReadAudioFormat(const uint8_t* config, uint32_t size, AudioFormat fallback) {
    AudioFormat format = fallback;
    if (!config || size == 0) return format;
    BitReader bits(config, size);
    uint32_t objectType, channelConfig;
    if (!bits.Read(5, &objectType)) return format;
    if (objectType == 31) {
        uint32_t extended;
        if (!bits.Read(6, &extended)) return format;
    }
    uint32_t rate = 0;
    if (!ReadRate(bits, &rate)) return format;
    if (rate) format.sampleRate = rate;
    if (!bits.Read(4, &channelConfig)) return format;
    if (kChannels[channelConfig]) format.channels = kChannels[channelConfig];
    // Explicit SBR (5) and SBR with parametric stereo (29): the rate above is the AAC core's,
    // the output's follows; parametric stereo makes two channels of a mono core.
    if (objectType == kAacObjectTypeHe || objectType == kAacObjectTypeHeV2) {
        if (objectType == kAacObjectTypeHeV2 && format.channels == 1) format.channels = 2;
        if (ReadRate(bits, &rate) && rate) format.sampleRate = rate;
    } else if (objectType == kAacObjectTypeLc && channelConfig != 0) {
        ReadSyncExtensions(bits, &format);
    }
    return format;
}

}  // namespace mp4w
