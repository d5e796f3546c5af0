/*
 * Makes test audio, turns it into PCM bytes, and measures how well a decoded file matches it. A
 * typical path runs from TestSignal through ToPcm into an encoder, then through DecodeNative back
 * to float, and ends in Correlation. Samples are interleaved throughout, so sample i of channel c
 * sits at i * channels + c.
 */
#include "tests/support/signals.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "tests/support/test_support.h"

namespace m4atest {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> TestSignal(int channels, int rate, int frames, float amplitude) {
    std::vector<float> s(size_t(channels) * size_t(frames));
    const double seconds = double(frames) / rate;
    for (int c = 0; c < channels; ++c) {
        const bool lfe = (channels == 6 || channels == 8) && c == 3;
        double f0 = lfe ? 40 : 150 + 100 * c;
        double f1 = lfe ? 110 : 2500 + 300 * c;
        if (f1 > 0.2 * rate) f1 = 0.2 * rate;
        // At low rates the top frequency is capped and the start must stay well below it. At 8000
        // Hz channel 7 would sweep from 850 to 4600 Hz; the cap makes the end 1600 and this line
        // the start 800.
        if (f0 > f1 / 2) f0 = f1 / 2;
        const double sweep = (f1 - f0) / seconds;  // Hz per second
        for (int i = 0; i < frames; ++i) {
            const double t = double(i) / rate;
            // The phase is the integral of f0 + sweep * t, hence the factor 0.5. Adding c gives
            // each channel its own starting phase.
            const double phase = 2 * kPi * (f0 * t + 0.5 * sweep * t * t) + c;
            s[size_t(i) * channels + c] = float(amplitude * sin(phase));
        }
    }
    return s;
}

std::vector<float> NoiseSignal(int channels, int frames, uint32_t seed) {
    std::vector<float> s(size_t(channels) * size_t(frames));
    uint32_t x = seed;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        // The shift keeps the upper 24 bits, which a float holds exactly and which are the more
        // random ones in such a generator. The result lies in [-0.5, 0.5), and one seed always
        // gives the same noise.
        v = float(int32_t(x) >> 8) / 8388608.0f * 0.5f;
    }
    return s;
}

std::string ToPcm(const std::vector<float>& samples, int bits) {
    const int bytes = bits / 8;
    std::string pcm(samples.size() * size_t(bytes), '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = samples[i] < -1 ? -1 : samples[i] > 1 ? 1 : samples[i];
        // Computed in double because a float cannot hold 2147483647. At 16 bits, 0.5 becomes
        // 16383.5, rounds to 16384 and is stored as 00 40.
        const double full = bits == 8 ? 127.0 : bits == 16 ? 32767.0
                                      : bits == 24 ? 8388607.0 : 2147483647.0;
        int64_t v = llround(x * full);
        // Moves 8-bit samples to unsigned: -1, 0 and 1 become 1, 128 and 255.
        if (bits == 8) v += 128;
        for (int b = 0; b < bytes; ++b) pcm[i * size_t(bytes) + size_t(b)] = char(v >> (8 * b));
    }
    return pcm;
}

Decoded DecodeNative(const std::string& scratch, const std::string& path) {
    Decoded d;
    const std::string raw = path + ".f32";
    std::vector<NativeResult> r = RunNativeAll(
        scratch, {"ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate "
                  "-of default=nw=1 " + ShellPath(path),
                  "ffmpeg -nostdin -v error -xerror -i " + ShellPath(path) +
                      " -f f32le -c:a pcm_f32le -y " + ShellPath(raw)});
    const NativeResult& probe = r[0];
    const NativeResult& dec = r[1];
    if (probe.exitCode != 0) {
        d.error = "ffprobe: " + probe.err;
        return d;
    }
    const char* ch = strstr(probe.out.c_str(), "channels=");
    const char* sr = strstr(probe.out.c_str(), "sample_rate=");
    if (!ch || !sr) {
        d.error = "ffprobe said: " + probe.out;
        return d;
    }
    d.channels = atoi(ch + 9);
    d.rate = atoi(sr + 12);
    // Any error text counts as failure, even with exit code 0, so a file decoded with complaints
    // does not pass.
    if (dec.exitCode != 0 || !dec.err.empty()) {
        d.error = "ffmpeg decode: exit " + std::to_string(dec.exitCode) + " " + dec.err;
        return d;
    }
    std::string bytes;
    if (!ReadWholeFile(raw, &bytes)) {
        d.error = "no decoded file";
        return d;
    }
    d.samples.resize(bytes.size() / 4);
    memcpy(d.samples.data(), bytes.data(), d.samples.size() * 4);
    d.ok = true;
    return d;
}

double Correlation(const std::vector<float>& input, const Decoded& decoded, int channels,
                   int channel, int delay) {
    const size_t frames = input.size() / size_t(channels);
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < frames; ++i) {
        const size_t j = i + size_t(delay);
        // Only the overlap is compared when the decoded signal ends early. The delay must not be
        // negative: it would wrap to a huge index and stop here at once, giving 0.
        if (j >= decoded.Frames()) break;
        const double x = input[i * size_t(channels) + size_t(channel)];
        const double y = decoded.samples[j * size_t(decoded.channels) + size_t(channel)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // Silence on either side gives 0 instead of a division by zero.
    return (xx > 0 && yy > 0) ? xy / sqrt(xx * yy) : 0;
}

}  // namespace m4atest
