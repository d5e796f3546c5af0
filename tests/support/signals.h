// Test signals as PCM, and the native decoder to check what comes out of an encoding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace m4atest {

// Interleaved float samples in [-1, 1]: on each channel a linear chirp of its own band, so a
// lost, doubled or misplaced sample and a swapped channel all show in the correlation. The
// LFE channel of 6 and 8 channels gets a chirp below 120 Hz, the only band AAC keeps there.
std::vector<float> TestSignal(int channels, int rate, int frames, float amplitude = 0.5f);
std::vector<float> NoiseSignal(int channels, int frames, uint32_t seed = 1);
// As a WAV file stores it: 8-bit unsigned, 16/24/32-bit signed little endian.
std::string ToPcm(const std::vector<float>& samples, int bits);

struct Decoded {
    bool ok = false;
    std::string error;
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;  // interleaved
    size_t Frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};
// Decodes a file (ADTS or .m4a) fully with the native ffmpeg, to float; `scratch` is a folder
// for RunNative's files.
Decoded DecodeNative(const std::string& scratch, const std::string& path);

// Correlation of input channel `channel` with the decoded one `delay` samples later, over
// the input's length.
double Correlation(const std::vector<float>& input, const Decoded& decoded, int channels,
                   int channel, int delay);

}  // namespace m4atest
