/*
 * Puts a resampling stage between an input and its reader. Over returns the input untouched when
 * the rate already fits; otherwise it builds a Stage and starts it, which has to succeed before
 * the first Read. Read then pulls blocks through Produce, which turns the input's bytes into
 * doubles and passes them through soxr, and converts the result to 32-bit integers, counting
 * clipped samples. The output length is fixed at construction, and Read cuts or pads to meet it.
 */
#include "m4a_encode/resample.h"

#include <string.h>

#include <utility>
#include <vector>

#include "contracts/aac_constants.h"
#include "m4a_encode/float_to_int.h"
#include "soxr.h"

namespace resample {
namespace {

constexpr uint32_t kBlockFrames = 4096;

// The three bytes fill the top of the word, so that the shift back down extends the sign: FF FF FF
// becomes FFFFFF00, then -1.
int32_t Le24(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
}

// One little-endian sample of the input's layout, full scale +-1.0.
double Sample(const uint8_t* p, const pcm_input::Format& format) {
    if (format.isFloat) {
        if (format.bitsPerSample == 32) {
            float f;
            memcpy(&f, p, sizeof f);
            return f;
        }
        double d;
        memcpy(&d, p, sizeof d);
        return d;
    }
    switch (format.bitsPerSample) {
        // 8-bit samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives 127/128.
        case 8: return (int(p[0]) - 128) / 128.0;
        case 16: return int16_t(uint16_t(p[0] | p[1] << 8)) / 32768.0;
        case 24: return Le24(p) / 8388608.0;
        default: {
            int32_t v;
            memcpy(&v, p, sizeof v);
            return v / 2147483648.0;
        }
    }
}

// Owns the wrapped input and the soxr handle, but not the clip counter. It runs forward once:
// `given_` grows towards `frames_` over successive reads and never passes it.
class Stage : public pcm_input::Input {
public:
    Stage(std::unique_ptr<pcm_input::Input> input, uint32_t rate, uint64_t* clipped)
        : input_(std::move(input)), clipped_(clipped) {
        const pcm_input::Format& in = input_->format();
        format_ = in;
        format_.sampleRate = rate;
        format_.bitsPerSample = 32;
        format_.isFloat = false;
        format_.blockAlign = uint16_t(in.channels * 4);
        // A partial frame at the end is not counted. 5 frames from 96000 to 48000 Hz are 2.5, and
        // (480000 + 96000) / 192000 makes that 3.
        const uint64_t inFrames = in.dataBytes / in.blockAlign;
        // Rounded to the nearest frame, in integers: exact for any length.
        frames_ = (inFrames * rate * 2 + in.sampleRate) / (2 * uint64_t(in.sampleRate));
        format_.dataBytes = frames_ * format_.blockAlign;
        // A whole number of input frames, so a full read never splits one.
        raw_.resize(size_t(kBlockFrames) * in.blockAlign);
        in_.resize(size_t(kBlockFrames) * in.channels);
    }
    ~Stage() override {
        if (soxr_) soxr_delete(soxr_);
    }

    bool Start(std::string* error) {
        const pcm_input::Format& in = input_->format();
        soxr_error_t failed = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_ = soxr_create(in.sampleRate, format_.sampleRate, in.channels, &failed, &io,
                            &quality, nullptr);
        // soxr reports an error as a string, and null means success.
        if (!failed) return true;
        *error = std::string("the resampler could not be set up: ") + failed;
        return false;
    }

    const pcm_input::Format& format() const override { return format_; }

    // `bytes` has to be a whole number of output frames (4 bytes a channel), since the loop counts
    // in frames and ends only when `bytes` or the length is reached. Fewer bytes than asked for
    // therefore mean the end.
    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        *got = 0;
        const uint32_t channels = format_.channels;
        std::vector<double> made(size_t(kBlockFrames) * channels);
        std::vector<int32_t> converted(made.size());
        while (*got < bytes && given_ < frames_) {
            // Limited by the room left, the length left and the size of `made`: 65536 bytes of
            // stereo are 8192 frames, taken as two passes of 4096 at most. The second limit cuts
            // off whatever the filter would give beyond the length.
            uint64_t want = (bytes - *got) / format_.blockAlign;
            if (want > frames_ - given_) want = frames_ - given_;
            if (want > kBlockFrames) want = kBlockFrames;
            size_t producedFrames = 0;
            if (!Produce(made.data(), size_t(want), &producedFrames, error)) return false;
            if (producedFrames == 0) {
                // The filter is empty and the length not yet reached: silence to the length.
                producedFrames = size_t(want);
                memset(made.data(), 0, producedFrames * channels * sizeof(double));
            }
            const uint32_t count = uint32_t(producedFrames * channels);
            *clipped_ += float_to_int::Convert(reinterpret_cast<const uint8_t*>(made.data()), 64,
                                               count, converted.data());
            memcpy(out + *got, converted.data(), size_t(count) * 4);
            *got += count * 4;
            given_ += producedFrames;
        }
        return true;
    }

private:
    // Up to `want` frames out of the resampler, fed from the input as it needs; 0 only once
    // both the input and the filter are empty.
    bool Produce(double* out, size_t want, size_t* made, std::string* error) {
        const pcm_input::Format& in = input_->format();
        // soxr may take input and give nothing while its filter fills, so this goes round until
        // frames come out or a flush has been tried.
        for (;;) {
            // `in_` is refilled only when soxr has taken everything in it; otherwise waiting
            // frames would be overwritten.
            if (pending_ == 0 && !ended_) {
                uint32_t read = 0;
                if (!input_->Read(raw_.data(), uint32_t(raw_.size()), &read, error)) return false;
                const uint32_t bytesPer = in.bitsPerSample / 8;
                const size_t samples = read / bytesPer;
                for (size_t i = 0; i < samples; ++i) in_[i] = Sample(&raw_[i * bytesPer], in);
                pending_ = read / in.blockAlign;
                at_ = 0;
                // A short read is taken as the end. If the input ends exactly on a full block, the
                // next read returns nothing and sets this.
                if (read < raw_.size()) ended_ = true;
            }
            // With the input at its end, what the filter still holds; nothing then means done.
            const bool flush = pending_ == 0;
            size_t used = 0;
            soxr_error_t failed =
                pending_ ? soxr_process(soxr_, &in_[at_ * in.channels], pending_, &used, out,
                                        want, made)
                         : soxr_process(soxr_, nullptr, 0, nullptr, out, want, made);
            if (failed) {
                *error = std::string("resampling failed: ") + failed;
                return false;
            }
            // soxr may take part of the block: 1000 of 4096 frames leaves 3096, and the next call
            // starts at frame 1000.
            at_ += used;
            pending_ -= used;
            if (*made > 0 || flush) return true;
        }
    }

    std::unique_ptr<pcm_input::Input> input_;
    uint64_t* clipped_;
    pcm_input::Format format_;
    soxr_t soxr_ = nullptr;
    uint64_t frames_ = 0, given_ = 0;
    std::vector<uint8_t> raw_;
    std::vector<double> in_;
    size_t pending_ = 0, at_ = 0;  // input frames in in_ not yet taken, from at_
    bool ended_ = false;
};

}  // namespace

bool Accepted(uint32_t rate) { return aac::RateIndex(int32_t(rate)) >= 0; }

uint32_t DefaultRate(uint32_t rate) {
    if (rate > 48000) return rate % 44100 == 0 ? 44100 : 48000;
    if (Accepted(rate)) return rate;
    // The search starts at 8000 and moves only to a strictly nearer rate, so a tie keeps the
    // earlier choice. The differences are unsigned, hence the larger value first.
    uint32_t best = 8000;
    for (int32_t i = 0; i < aac::kAcceptedRateCount; ++i) {
        const uint32_t r = uint32_t(aac::kSampleRates[i]);
        const uint32_t d = r > rate ? r - rate : rate - r;
        const uint32_t bestD = best > rate ? best - rate : rate - best;
        if (r <= 48000 && d < bestD) best = r;
    }
    return best;
}

std::unique_ptr<pcm_input::Input> Over(std::unique_ptr<pcm_input::Input> input, uint32_t rate,
                                       uint64_t* clipped, std::string* error) {
    if (input->format().sampleRate == rate) return input;
    std::unique_ptr<Stage> stage(new Stage(std::move(input), rate, clipped));
    // On failure the input goes too: the stage has taken it over and is destroyed here.
    if (!stage->Start(error)) return nullptr;
    return std::unique_ptr<pcm_input::Input>(stage.release());
}

}  // namespace resample
