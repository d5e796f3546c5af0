// Channel count and sample rate from an MPEG-4 AudioSpecificConfig, for the `mp4a` entry.
#include "writer_state.h"

#include "components/aac_constants.h"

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

// channelConfiguration -> channels; 0 means "given elsewhere" (a program config element).
const uint16_t kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};

}  // namespace

AudioFormat ReadAudioFormat(const uint8_t* config, uint32_t size, AudioFormat fallback) {
    AudioFormat format = fallback;
    if (!config || size == 0) return format;
    BitReader bits(config, size);
    uint32_t objectType, index, channelConfig;
    if (!bits.Read(5, &objectType)) return format;
    if (objectType == 31) {
        uint32_t extended;
        if (!bits.Read(6, &extended)) return format;
    }
    if (!bits.Read(4, &index)) return format;
    uint32_t rate = 0;
    if (index == 15) {
        if (!bits.Read(24, &rate)) return format;
    } else if (index < 13) {
        rate = uint32_t(aac::kSampleRates[index]);
    }
    if (rate) format.sampleRate = rate;
    if (!bits.Read(4, &channelConfig)) return format;
    if (kChannels[channelConfig]) format.channels = kChannels[channelConfig];
    return format;
}

}  // namespace mp4w
