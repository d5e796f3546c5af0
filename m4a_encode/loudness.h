// Loudness of the samples as the plug-in takes them: a stage over any input that passes every
// sample through unchanged and meters it with libebur128 (integrated loudness and true peak,
// EBU R128 / ITU-R BS.1770), so the gain is known when the encoding ends, without a second
// read. The gains are ReplayGain 2.0's: against -18 LUFS.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "m4a_encode/pcm_input.h"

#include "ebur128.h"

namespace loudness {

constexpr double kReferenceLufs = -18.0;

// One track's meter; the stage feeds it, the album reads it after.
class Meter {
public:
    Meter() = default;
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // False when libebur128 cannot be set up for `channels` at `rate`.
    bool Start(uint16_t channels, uint32_t rate);
    // `frames` of interleaved samples, full scale +-1.0.
    bool Add(const double* samples, size_t frames);

    // Integrated loudness in LUFS; false for a track too quiet or short to have one.
    bool Loudness(double* lufs) const;
    // The largest true peak of any channel, full scale 1.0.
    double Peak() const;
    // The true peak of one channel.
    double ChannelPeak(unsigned channel) const;
    uint16_t channels() const { return channels_; }
    ebur128_state* state() const { return state_; }

private:
    ebur128_state* state_ = nullptr;
    uint16_t channels_ = 0;
};

// The stage over `input`, metering into `meter` (kept by the caller as long as the stage
// lives). Null with a sentence in `*error` when the meter cannot be set up.
std::unique_ptr<pcm_input::Input> Over(std::unique_ptr<pcm_input::Input> input, Meter* meter,
                                       std::string* error);

// Converts `count` samples of an integer format (8-bit unsigned; 16, 24 or 32-bit signed) to
// full scale +-1.0.
void ToDouble(const uint8_t* in, uint16_t bits, size_t count, double* out);

// The album's loudness over all its tracks' meters (the gated blocks of all, as one
// programme); false when none has one.
bool AlbumLoudness(const std::vector<const Meter*>& meters, double* lufs);

// What a track or album of `lufs` and `peak` is tagged with.
double GainOf(double lufs);
std::string GainText(double gain);  // "-3.21 dB"
std::string PeakText(double peak);  // "0.988553"
// Sound Check's iTunNORM: ten fields of 8 hex digits, each after a space.
std::string SoundCheck(double gain, double leftPeak, double rightPeak);

// The freeform items (by the names players read, in lower case) for a track, and with an album
// gain for its album too.
using Items = std::vector<std::pair<std::string, std::string>>;
Items TrackItems(const Meter& track, double lufs);
void AddAlbumItems(double albumLufs, double albumPeak, Items* items);

}  // namespace loudness
