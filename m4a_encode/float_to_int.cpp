#include "m4a_encode/float_to_int.h"

#include <string.h>

#include <utility>

namespace float_to_int {
namespace {

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

class Stage : public pcm_input::Input {
public:
    Stage(std::unique_ptr<pcm_input::Input> input, uint64_t* clipped)
        : input_(std::move(input)), clipped_(clipped) {
        const pcm_input::Format& in = input_->format();
        inBytes_ = in.bitsPerSample / 8;
        format_ = in;
        format_.bitsPerSample = 32;
        format_.isFloat = false;
        format_.blockAlign = uint16_t(in.channels * 4);
        format_.dataBytes = in.dataBytes / inBytes_ * 4;
    }

    const pcm_input::Format& format() const override { return format_; }

    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        *got = 0;
        // Whole frames of the input per piece, so the input is always asked for whole frames.
        const uint32_t inFrame = input_->format().blockAlign;
        const uint32_t piece = sizeof block_ / inFrame * inFrame;
        while (*got < bytes) {
            const uint32_t samples = (bytes - *got) / 4;
            const uint32_t want = samples * inBytes_ < piece ? samples * inBytes_ : piece;
            uint32_t read = 0;
            if (!input_->Read(block_, want, &read, error)) return false;
            const uint32_t count = read / inBytes_;
            *clipped_ += Convert(block_, uint16_t(inBytes_ * 8), count, converted_);
            memcpy(out + *got, converted_, size_t(count) * 4);
            *got += count * 4;
            if (read < want) break;  // the end of the samples
        }
        return true;
    }

private:
    std::unique_ptr<pcm_input::Input> input_;
    uint64_t* clipped_;
    uint32_t inBytes_ = 4;
    pcm_input::Format format_;
    uint8_t block_[65536];
    int32_t converted_[sizeof block_ / 4];  // as many samples as 32-bit floats fit a block
};

}  // namespace

std::unique_ptr<pcm_input::Input> Over(std::unique_ptr<pcm_input::Input> input,
                                       uint64_t* clipped) {
    if (!input->format().isFloat) return input;
    return std::unique_ptr<pcm_input::Input>(new Stage(std::move(input), clipped));
}

uint32_t Convert(const uint8_t* in, uint16_t bits, uint32_t count, int32_t* out) {
    uint32_t clipped = 0;
    for (uint32_t i = 0; i < count; ++i) {
        double x;
        if (bits == 32) {
            uint32_t raw = Le32(in + 4 * size_t(i));
            float f;
            memcpy(&f, &raw, sizeof f);
            x = f;
        } else {
            uint64_t raw = Le64(in + 8 * size_t(i));
            memcpy(&x, &raw, sizeof x);
        }
        // Exact in a double: every float and every 32-bit integer survive the scaling. +1.0
        // itself is one step past the largest integer: taken as full scale, not as clipped.
        double scaled = x * 2147483648.0;
        if (scaled != scaled) {
            out[i] = 0;
            continue;
        }
        if (x > 1.0 || x < -1.0) ++clipped;
        if (scaled >= 2147483647.0) {
            out[i] = INT32_MAX;
        } else if (scaled <= -2147483648.0) {
            out[i] = INT32_MIN;
        } else {
            // Shifted, then truncated toward zero: halves round away from zero.
            out[i] = int32_t(int64_t(scaled < 0 ? scaled - 0.5 : scaled + 0.5));
        }
    }
    return clipped;
}

}  // namespace float_to_int
