// The resampling stage over an input in memory: the rates an input goes to by default, the
// exact length at the new rate for integers and floats, and a 1 kHz tone's level and purity as
// the stage itself gives them (before AAC, which distorts far more).
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "m4a_encode/resample.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved samples of a format, read in whatever pieces are asked for.
class MemoryInput : public pcm_input::Input {
public:
    MemoryInput(pcm_input::Format format, std::string bytes)
        : format_(format), bytes_(std::move(bytes)) {
        format_.dataBytes = bytes_.size();
    }
    const pcm_input::Format& format() const override { return format_; }
    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string*) override {
        const size_t left = bytes_.size() - at_;
        *got = uint32_t(bytes < left ? bytes : left);
        memcpy(out, bytes_.data() + at_, *got);
        at_ += *got;
        return true;
    }

private:
    pcm_input::Format format_;
    std::string bytes_;
    size_t at_ = 0;
};

// `frames` of a 1 kHz sine at `amplitude` (channel c shifted by c radians), in the layout of
// `bits` (16 or 24 integers, 32 float).
std::unique_ptr<pcm_input::Input> Sine(uint16_t channels, uint32_t rate, uint16_t bits,
                                       uint64_t frames, double amplitude) {
    pcm_input::Format format;
    format.channels = channels;
    format.sampleRate = rate;
    format.bitsPerSample = bits;
    format.isFloat = bits == 32;
    format.blockAlign = uint16_t(channels * bits / 8);
    std::string bytes;
    for (uint64_t i = 0; i < frames; ++i) {
        for (uint16_t c = 0; c < channels; ++c) {
            const double x = amplitude * sin(2 * kPi * 1000 * double(i) / rate + c);
            if (bits == 32) {
                const float f = float(x);
                bytes.append(reinterpret_cast<const char*>(&f), 4);
            } else {
                const int32_t v = int32_t(lround(x * (bits == 16 ? 32767 : 8388607)));
                for (int b = 0; b < bits / 8; ++b) bytes += char(v >> (8 * b));
            }
        }
    }
    return std::unique_ptr<pcm_input::Input>(new MemoryInput(format, bytes));
}

// Every frame of a stage, in reads of an odd size, as 32-bit integers.
std::vector<int32_t> ReadAll(pcm_input::Input* stage) {
    std::vector<int32_t> samples;
    const uint32_t piece = 777 * stage->format().blockAlign;
    std::vector<uint8_t> buffer(piece);
    std::string error;
    for (;;) {
        uint32_t got = 0;
        EXPECT_TRUE(stage->Read(buffer.data(), piece, &got, &error)) << error;
        const size_t n = samples.size();
        samples.resize(n + got / 4);
        memcpy(samples.data() + n, buffer.data(), got);
        if (got < piece) return samples;
    }
}

TEST(Resample, DefaultRates) {
    const struct {
        uint32_t from, to;
    } rows[] = {{44100, 44100}, {48000, 48000}, {8000, 8000},    {96000, 48000},
                {64000, 48000}, {88200, 44100}, {176400, 44100}, {192000, 48000},
                {352800, 44100}, {7350, 8000},  {6000, 8000},    {37800, 32000},
                {50000, 48000}, {47000, 48000}, {20000, 22050}};
    for (const auto& row : rows) EXPECT_EQ(resample::DefaultRate(row.from), row.to) << row.from;
}

// The length at the new rate, rounded to the nearest frame, whatever the direction, depth and
// length (one frame, odd counts); a stage at the input's own rate is the input itself.
TEST(Resample, GivesTheInputsLengthAtTheNewRate) {
    const struct {
        uint32_t from, to;
        uint16_t bits;
        uint64_t frames, expected;
    } rows[] = {
        {192000, 48000, 24, 576002, 144001},  // 144000.5 rounds up
        {192000, 48000, 24, 576001, 144000},  // 144000.25
        {44100, 48000, 16, 44101, 48001},     // 48001.09
        {7350, 8000, 16, 7351, 8001},         // 8001.09
        {96000, 44100, 32, 1, 0},             // 0.46 of a frame
        {96000, 44100, 32, 3, 1},             // 1.38
    };
    for (const auto& row : rows) {
        uint64_t clipped = 0;
        std::string error;
        std::unique_ptr<pcm_input::Input> stage =
            resample::Over(Sine(2, row.from, row.bits, row.frames, 0.5), row.to, &clipped, &error);
        ASSERT_TRUE(stage) << error;
        EXPECT_EQ(stage->format().sampleRate, row.to);
        EXPECT_EQ(stage->format().bitsPerSample, 32);
        EXPECT_FALSE(stage->format().isFloat);
        EXPECT_EQ(stage->format().dataBytes, row.expected * 8) << row.from << " " << row.frames;
        EXPECT_EQ(ReadAll(stage.get()).size(), row.expected * 2) << row.from << " " << row.frames;
        EXPECT_EQ(clipped, 0u);
    }
    uint64_t clipped = 0;
    std::string error;
    std::unique_ptr<pcm_input::Input> input = Sine(1, 48000, 16, 100, 0.5);
    pcm_input::Input* raw = input.get();
    EXPECT_EQ(resample::Over(std::move(input), 48000, &clipped, &error).get(), raw);
}

// Away from the ends, each channel is the same sine at the new rate: its level within 0.1 dB,
// what differs from the ideal sine below -90 dB (24-bit or float inputs: 16 bits alone are
// about -92 dB off a 0.5 sine). Beyond full scale (a float input at 1.5),
// samples are clipped and counted.
TEST(Resample, AToneKeepsItsLevelAndPurityAndClippingIsCounted) {
    const struct {
        uint32_t from, to;
        uint16_t bits;
    } rows[] = {{192000, 48000, 24}, {176400, 44100, 24}, {44100, 48000, 24}, {96000, 48000, 32}};
    for (const auto& row : rows) {
        const uint16_t channels = 2;
        const double amplitude = 0.5;
        uint64_t clipped = 0;
        std::string error;
        std::unique_ptr<pcm_input::Input> stage = resample::Over(
            Sine(channels, row.from, row.bits, 2 * row.from, amplitude), row.to, &clipped, &error);
        ASSERT_TRUE(stage) << error;
        const std::vector<int32_t> out = ReadAll(stage.get());
        const size_t frames = out.size() / channels, edge = row.to / 10;
        ASSERT_GT(frames, 2 * edge);
        for (uint16_t c = 0; c < channels; ++c) {
            double power = 0, error2 = 0;
            for (size_t i = edge; i < frames - edge; ++i) {
                const double v = out[i * channels + c] / 2147483648.0;
                const double ideal = amplitude * sin(2 * kPi * 1000 * double(i) / row.to + c);
                power += v * v;
                error2 += (v - ideal) * (v - ideal);
            }
            const double n = double(frames - 2 * edge);
            const double levelDb = 10 * log10(power / n / (amplitude * amplitude / 2));
            const double residualDb = 10 * log10(error2 / power);
            EXPECT_LT(fabs(levelDb), 0.1) << row.from << " channel " << c << ": " << levelDb;
            EXPECT_LT(residualDb, -90) << row.from << " channel " << c;
            RecordProperty("residual_db_" + std::to_string(row.from) + "_" + std::to_string(c),
                           std::to_string(residualDb));
        }
        EXPECT_EQ(clipped, 0u);
    }
    uint64_t clipped = 0;
    std::string error;
    std::unique_ptr<pcm_input::Input> loud =
        resample::Over(Sine(1, 96000, 32, 9600, 1.5), 48000, &clipped, &error);
    ASSERT_TRUE(loud) << error;
    const std::vector<int32_t> out = ReadAll(loud.get());
    EXPECT_GT(clipped, 1000u);
    EXPECT_LT(clipped, out.size());
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), INT32_MAX);
}

}  // namespace
}  // namespace m4atest
