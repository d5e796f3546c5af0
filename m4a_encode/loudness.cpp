/*
 * Measures the loudness and peaks of samples on their way through, and turns the results into gain
 * tags. Over starts a Meter and wraps the input in a Stage; each Read of the stage then fetches
 * bytes, converts a copy to doubles and adds it to the meter, leaving the bytes as they were. Once
 * the input has been read to its end, Loudness and the peak methods give the track's figures, and
 * AlbumLoudness combines several meters, which must still be alive. TrackItems and AddAlbumItems
 * format the figures as name and text pairs.
 */
#include "m4a_encode/loudness.h"

#include <math.h>
#include <stdio.h>

#include <new>
#include <utility>

#include "ebur128.h"

namespace loudness {
namespace {

// The channels as WAV orders them (front, centre, LFE, surrounds); BS.1770 leaves out the LFE
// and weighs the surrounds higher.
void MapChannels(ebur128_state* st, uint16_t channels) {
    static const int kSix[] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                               EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    // Both pairs of surrounds, back and side, count as left and right surround.
    static const int kEight[] = {EBUR128_LEFT,          EBUR128_RIGHT,
                                 EBUR128_CENTER,        EBUR128_UNUSED,
                                 EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
                                 EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    // Four channels are taken as two fronts and two surrounds, with neither centre nor LFE.
    static const int kFour[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND,
                                EBUR128_RIGHT_SURROUND};
    static const int kFive[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER,
                                EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    const int* map = channels == 4 ? kFour
                     : channels == 5 ? kFive
                     : channels == 6 ? kSix
                     : channels == 8 ? kEight
                                     : nullptr;
    if (channels == 1) ebur128_set_channel(st, 0, EBUR128_CENTER);  // mono: as the library's
    // Other counts, stereo among them, keep the map that ebur128_init set up.
    if (!map) return;
    for (unsigned c = 0; c < channels; ++c) ebur128_set_channel(st, c, map[c]);
}

// Owns the input it wraps but only borrows the meter, which must outlive it.
class Stage : public pcm_input::Input {
public:
    Stage(std::unique_ptr<pcm_input::Input> input, Meter* meter)
        : input_(std::move(input)), meter_(meter) {}

    const pcm_input::Format& format() const override { return input_->format(); }

    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        if (!input_->Read(out, bytes, got, error)) return false;
        const pcm_input::Format& f = input_->format();
        const uint32_t frameBytes = f.blockAlign;
        // Rounded down to whole frames so that a piece fits samples_: six channels give 4096 / 6 =
        // 682 frames, or 4092 samples.
        const uint32_t framesPerPiece = kPieceSamples / f.channels;
        for (uint32_t at = 0; at < *got;) {
            uint32_t frames = (*got - at) / frameBytes;
            if (frames > framesPerPiece) frames = framesPerPiece;
            // Fewer bytes than one frame are left. They go to the caller unmetered; without this
            // the loop would never advance.
            if (frames == 0) break;
            ToDouble(out + at, f.bitsPerSample, size_t(frames) * f.channels, samples_);
            if (!meter_->Add(samples_, frames)) {
                *error = "out of memory while measuring the loudness";
                // The bytes are already in `out`, but the read counts as failed, so a track is not
                // tagged from a partial measurement.
                return false;
            }
            at += frames * frameBytes;
        }
        return true;
    }

private:
    static constexpr uint32_t kPieceSamples = 4096;
    std::unique_ptr<pcm_input::Input> input_;
    Meter* meter_;
    // 32 KiB inside the object, reused for each piece; Over puts the stage on the heap.
    double samples_[kPieceSamples];
};

// Sound Check's field: 1/`scale` of the reference power at the gain, clamped to what players
// read (iTunes itself stays below 65535).
unsigned NormField(double gain, double scale) {
    // Louder tracks have a negative gain and a larger field: at -3 dB and scale 1000 it is 1995.
    // At -20 dB it would be 100000 and is cut to 65534. The limits must come before the cast,
    // which is undefined for a double out of range.
    double v = floor(scale * pow(10.0, -gain / 10.0) + 0.5);
    if (v < 0) v = 0;
    if (v > 65534) v = 65534;
    return unsigned(v);
}

}  // namespace

Meter::~Meter() {
    if (state_) ebur128_destroy(&state_);
}

// Must succeed before Add or any of the results is used, and runs once per meter, since it
// replaces state_ without destroying an earlier one. The two modes are what
// ebur128_loudness_global and ebur128_true_peak require.
bool Meter::Start(uint16_t channels, uint32_t rate) {
    state_ = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!state_) return false;
    channels_ = channels;
    MapChannels(state_, channels);
    return true;
}

bool Meter::Add(const double* samples, size_t frames) {
    // `frames` counts samples per channel, not values: 682 frames of six channels are 4092
    // doubles.
    return ebur128_add_frames_double(state_, samples, frames) == EBUR128_SUCCESS;
}

bool Meter::Loudness(double* lufs) const {
    double value = -HUGE_VAL;
    if (ebur128_loudness_global(state_, &value) != EBUR128_SUCCESS) return false;
    *lufs = value;
    // With no block above the gate the library answers minus infinity, so success there is not
    // enough. `*lufs` has been written even when this returns false.
    return isfinite(value);
}

double Meter::ChannelPeak(unsigned channel) const {
    double peak = 0;
    // A channel the library refuses, such as an index out of range, reads as silence.
    if (ebur128_true_peak(state_, channel, &peak) != EBUR128_SUCCESS) return 0;
    return peak;
}

double Meter::Peak() const {
    double peak = 0;
    // Covers the LFE as well, although it is left out of the loudness.
    for (unsigned c = 0; c < channels_; ++c) peak = fmax(peak, ChannelPeak(c));
    return peak;
}

std::unique_ptr<pcm_input::Input> Over(std::unique_ptr<pcm_input::Input> input, Meter* meter,
                                       std::string* error) {
    // `f` refers to the input's own format, so it is used before the input is moved into the
    // stage. On failure the input is destroyed with the parameter.
    const pcm_input::Format& f = input->format();
    if (!meter->Start(f.channels, f.sampleRate)) {
        *error = "the loudness meter cannot be set up (out of memory)";
        return nullptr;
    }
    std::unique_ptr<pcm_input::Input> stage(new (std::nothrow) Stage(std::move(input), meter));
    if (!stage) *error = "out of memory";
    return stage;
}

// Divides by 2^(bits - 1), so the lowest value is exactly -1.0 and the highest falls just short of
// 1.0. Samples wider than 8 bits are little-endian.
void ToDouble(const uint8_t* in, uint16_t bits, size_t count, double* out) {
    switch (bits) {
        case 8:
            // Unsigned with its middle at 128: 0 gives -1.0, 128 gives 0 and 255 gives about
            // 0.992.
            for (size_t i = 0; i < count; ++i) out[i] = (int(in[i]) - 128) / 128.0;
            break;
        case 16:
            for (size_t i = 0; i < count; ++i)
                out[i] = int16_t(uint16_t(in[2 * i] | in[2 * i + 1] << 8)) / 32768.0;
            break;
        case 24:
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* p = in + 3 * i;
                // The three bytes go to the top of the word so that their sign bit becomes its
                // sign bit; the shift back by 8 then extends it. FF FF FF becomes 0xFFFFFF00,
                // which is -256, and then -1.
                int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 |
                                    uint32_t(p[2]) << 24);
                out[i] = (v >> 8) / 8388608.0;
            }
            break;
        // Any other width is read as four bytes per sample, so callers must pass only 8, 16, 24 or
        // 32.
        default:
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* p = in + 4 * i;
                int32_t v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                    uint32_t(p[3]) << 24);
                out[i] = v / 2147483648.0;
            }
    }
}

bool AlbumLoudness(const std::vector<const Meter*>& meters, double* lufs) {
    std::vector<ebur128_state*> states;
    // Null entries and meters that were never started are skipped, so a list may have gaps for
    // tracks without a measurement.
    for (const Meter* m : meters)
        if (m && m->state()) states.push_back(m->state());
    if (states.empty()) return false;
    double value = -HUGE_VAL;
    if (ebur128_loudness_global_multiple(states.data(), states.size(), &value) != EBUR128_SUCCESS)
        return false;
    *lufs = value;
    return isfinite(value);
}

// A track at -14.79 LUFS gets -18 + 14.79 = -3.21 dB.
double GainOf(double lufs) { return kReferenceLufs - lufs; }

std::string GainText(double gain) {
    char text[32];
    // Never "-0.00 dB".
    snprintf(text, sizeof text, "%.2f dB", fabs(gain) < 0.005 ? 0.0 : gain);
    return text;
}

std::string PeakText(double peak) {
    char text[32];
    snprintf(text, sizeof text, "%.6f", peak);
    return text;
}

std::string SoundCheck(double gain, double leftPeak, double rightPeak) {
    auto peakField = [](double peak) {
        // Peaks are on the 16-bit scale: 1.0 becomes 32768, written 00008000. True peaks may
        // exceed 1.0, so the limit is that of a signed 32-bit number.
        double v = floor(peak * 32768.0 + 0.5);
        return unsigned(v < 0 ? 0 : v > 0x7FFFFFFF ? 0x7FFFFFFF : v);
    };
    // Fields come in left and right pairs, and the one gain fills both sides. At -3 dB the first
    // pair is 000007CB (1995) and the second 0000137C (4988).
    const unsigned fields[10] = {NormField(gain, 1000),  NormField(gain, 1000),
                                 NormField(gain, 2500),  NormField(gain, 2500),
                                 0,                      0,
                                 peakField(leftPeak),    peakField(rightPeak),
                                 0,                      0};
    std::string text;
    for (unsigned field : fields) {
        char hex[16];
        snprintf(hex, sizeof hex, " %08X", field);
        text += hex;
    }
    return text;
}

Items TrackItems(const Meter& track, double lufs) {
    const double gain = GainOf(lufs);
    const double left = track.ChannelPeak(0);
    // Mono has no second channel to ask, so its one peak fills both sides.
    const double right = track.channels() > 1 ? track.ChannelPeak(1) : left;
    return {{"replaygain_track_gain", GainText(gain)},
            {"replaygain_track_peak", PeakText(track.Peak())},
            {"iTunNORM", SoundCheck(gain, left, right)}};
}

void AddAlbumItems(double albumLufs, double albumPeak, Items* items) {
    // Appends to the track's items and leaves iTunNORM alone, which keeps the track's own gain.
    items->emplace_back("replaygain_album_gain", GainText(GainOf(albumLufs)));
    items->emplace_back("replaygain_album_peak", PeakText(albumPeak));
}

}  // namespace loudness
