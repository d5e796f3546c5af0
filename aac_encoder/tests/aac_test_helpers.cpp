/*
 * Makes test audio, runs it through an encoder and supplies the measures and reference streams to
 * judge the result by. Float samples from the signal makers go through ToPcm into EncodeAll, which
 * joins the frames an encoder returns and keeps their sizes; those sizes can drive a second run
 * that tests tight output buffers. DecodeNative and EncodeNative run outside programs and exchange
 * audio with them through files, so their folders must be writable. Correlation then compares
 * decoded sound with the input. The functions that return a result struct set ok last and put the
 * reason for an early return in error.
 */
#include "aac_encoder/tests/aac_test_helpers.h"

#include "aac_encoder/aac_encoder.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace m4atest {

constexpr double kPi = 3.14159265358979323846;

// The output format goes in by address, hence the local variable. The caller owns the encoder and
// ends it through its table's destroy; configText may be null.
AudioEncoder* CreatePcmToAac(const AacModule& m, int channels, int rate, int bits,
                             const char* configText) {
    uint32_t format = kFormatAac;
    return m.createAudio3(channels, rate, bits, kFormatPcm, &format, configText);
}

// Interleaved sine sweeps, a different one in each channel, so that swapped channels show up when
// they are compared. The fourth channel of six or eight stays between 40 and 110 Hz, as a
// low-frequency channel would.
std::vector<float> TestSignal(int channels, int rate, int frames, float amplitude) {
    std::vector<float> s(size_t(channels) * size_t(frames));
    const double seconds = double(frames) / rate;
    for (int c = 0; c < channels; ++c) {
        const bool lfe = (channels == 6 || channels == 8) && c == 3;
        double f0 = lfe ? 40 : 150 + 100 * c;
        double f1 = lfe ? 110 : 2500 + 300 * c;
        // Keeps the sweep well below half the sample rate and at least an octave wide. At 8000 Hz,
        // channel 7 would run from 850 to 4600 Hz: the end drops to 1600, then the start to 800.
        if (f1 > 0.2 * rate) f1 = 0.2 * rate;
        if (f0 > f1 / 2) f0 = f1 / 2;
        const double sweep = (f1 - f0) / seconds;  // Hz per second
        for (int i = 0; i < frames; ++i) {
            const double t = double(i) / rate;
            // The phase is the integral of a frequency that rises linearly from f0 to f1;
            // multiplying the momentary frequency by t instead would sweep twice as far. The added
            // c radians keep the channels apart from the first sample on.
            const double phase = 2 * kPi * (f0 * t + 0.5 * sweep * t * t) + c;
            s[size_t(i) * channels + c] = float(amplitude * sin(phase));
        }
    }
    return s;
}

// Repeatable noise: the same seed gives the same samples on every run, with one generator running
// through all channels in turn.
std::vector<float> NoiseSignal(int channels, int frames, uint32_t seed) {
    std::vector<float> s(size_t(channels) * size_t(frames));
    uint32_t x = seed;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits, taken as signed, span -8388608 to 8388607, so the result lies from -0.5
        // up to just below 0.5.
        v = float(int32_t(x) >> 8) / 8388608.0f * 0.5f;
    }
    return s;
}

std::string ToPcm(const std::vector<float>& samples, int bits) {
    const int bytes = bits / 8;
    std::string pcm(samples.size() * size_t(bytes), '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = samples[i] < -1 ? -1 : samples[i] > 1 ? 1 : samples[i];
        // The scale is symmetric, so -1 becomes -32767 at 16 bits and the lowest code is not used.
        // Eight-bit PCM is unsigned around 128: -1, 0 and 1 become 1, 128 and 255.
        const double full = bits == 8 ? 127.0 : bits == 16 ? 32767.0
                                      : bits == 24 ? 8388607.0 : 2147483647.0;
        int64_t v = llround(x * full);
        if (bits == 8) v += 128;
        // Low byte first: 0.5 at 16 bits rounds to 16384, 0x4000, and is stored as 00 40.
        for (int b = 0; b < bytes; ++b) pcm[i * size_t(bytes) + size_t(b)] = char(v >> (8 * b));
    }
    return pcm;
}

// Feeds all of pcm, then flushes with null input until a call returns 0. A chunkBytes of 0 or less
// offers everything that is left in each call. The encoder stays open and still belongs to the
// caller.
EncodeResult EncodeAll(AudioEncoder* encoder, const std::string& pcm, int chunkBytes,
                       int32_t capacity, const std::vector<uint32_t>* expectedSizes) {
    EncodeResult r;
    const EncodeChunkSlot encode = TableOf(encoder)->encodeChunk;
    // Room beyond what is offered, to see that nothing is written past it.
    std::vector<char> out(size_t(capacity > 8192 ? capacity : 8192) + 64);
    size_t offset = 0;
    int idle = 0;

    // One host call, or with `expectedSizes` two: too small by one byte, then exact.
    auto call = [&](void* input, int32_t bytes, int32_t* used) -> int32_t {
        if (expectedSizes) {
            // Only the outer loops add to frameSizes, so its length is the index of the frame due
            // next. Once the expected sizes run out, calls use the plain capacity.
            const size_t next = r.frameSizes.size();
            if (next < expectedSizes->size()) {
                const int32_t due = int32_t((*expectedSizes)[next]);
                memset(out.data(), 0x5A, out.size());
                const int32_t n = encode(encoder, 0, input, bytes, used, out.data(), due - 1);
                // Any other result means no frame was refused, such as 0 while input is still
                // being gathered, and goes back as an ordinary call.
                if (n != aacenc::kFrameDoesNotFit) return n;
                ++r.doesNotFit;
                for (size_t i = 0; i < out.size(); ++i)
                    if (out[i] != 0x5A) return -1000;  // a frame that does not fit is not cut
                // The kept frame comes first; input already taken stays taken.
                input = static_cast<char*>(input) + *used;
                bytes -= *used;
                // The second call reports only its own intake, so both are added for the loop to
                // advance by. If the first took 4096 bytes and the second none, the loop must see
                // 4096.
                const int32_t before = *used;
                const int32_t m = encode(encoder, 0, input, bytes, used, out.data(), due);
                *used += before;
                return m;
            }
        }
        return encode(encoder, 0, input, bytes, used, out.data(), capacity);
    };

    while (offset < pcm.size()) {
        int32_t bytes = int32_t(pcm.size() - offset);
        if (chunkBytes > 0 && bytes > chunkBytes) bytes = chunkBytes;
        // An impossible count, so a call that leaves inputUsed unset fails the checks below.
        int32_t used = -7;
        const int32_t n = call(const_cast<char*>(pcm.data()) + offset, bytes, &used);
        if (n < 0) {
            r.error = "EncodeChunk returned " + std::to_string(n) + " at input byte " +
                      std::to_string(offset);
            return r;
        }
        if (used < 0 || used > bytes) {
            r.error = "inputUsed " + std::to_string(used) + " of " + std::to_string(bytes);
            return r;
        }
        offset += size_t(used);
        if (n > 0) {
            r.stream.append(out.data(), size_t(n));
            r.frameSizes.push_back(uint32_t(n));
        }
        // A call may return no frame while it takes input, or a frame while it takes none. Only
        // the third call in a row that does neither stops the run, which could otherwise loop
        // forever.
        idle = (n == 0 && used == 0) ? idle + 1 : 0;
        if (idle > 2) {
            r.error = "no progress at input byte " + std::to_string(offset);
            return r;
        }
    }
    for (int calls = 0;; ++calls) {
        int32_t used = -7;
        const int32_t n = call(nullptr, 0, &used);
        if (n == 0) break;
        // The flush has no input to take, so used must be 0. The limit on calls ends a flush that
        // never runs dry.
        if (n < 0 || used != 0 || calls > 100) {
            r.error = "end of input: result " + std::to_string(n) + ", inputUsed " +
                      std::to_string(used);
            return r;
        }
        r.stream.append(out.data(), size_t(n));
        r.frameSizes.push_back(uint32_t(n));
    }
    r.ok = true;
    return r;
}

// Mean bits per second over frames of 1024 samples each: frames averaging 372 bytes at 44100 Hz
// give about 128166. No frames give 0.
double PayloadBitrate(const AacStream& stream, int rate) {
    size_t bytes = 0;
    for (const std::string& f : stream.frames) bytes += f.size();
    return stream.frames.empty() ? 0 : double(bytes) * 8 * rate / (1024.0 * stream.frames.size());
}

Decoded DecodeNative(const std::string& scratch, const std::string& path) {
    Decoded d;
    const std::string raw = path + ".f32";
    NativeResult probe = RunNative(
        scratch, "ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate "
                 "-of default=nw=1 " + ShellPath(path));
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
    // The offsets skip the keys themselves: "channels=" has 9 characters, "sample_rate=" 12.
    d.channels = atoi(ch + 9);
    d.rate = atoi(sr + 12);
    NativeResult dec = RunNative(scratch, "ffmpeg -nostdin -v error -xerror -i " + ShellPath(path) +
                                              " -f f32le -c:a pcm_f32le -y " + ShellPath(raw));
    // Output on stderr counts as failure even with exit code 0, so a stream the decoder merely
    // complains about does not pass.
    if (dec.exitCode != 0 || !dec.err.empty()) {
        d.error = "ffmpeg decode: exit " + std::to_string(dec.exitCode) + " " + dec.err;
        return d;
    }
    std::string bytes;
    if (!ReadWholeFile(raw, &bytes)) {
        d.error = "no decoded file";
        return d;
    }
    // Four bytes per float; the samples stay interleaved as the decoder wrote them.
    d.samples.resize(bytes.size() / 4);
    memcpy(d.samples.data(), bytes.data(), d.samples.size() * 4);
    d.ok = true;
    return d;
}

NativeEncode EncodeNative(const std::string& scratch, int channels, int rate, int32_t bitrate,
                          const std::string& pcm16, bool libraryAdts) {
    NativeEncode n;
    // Fixed names: each call overwrites the files of the one before, so calls that share a scratch
    // folder must not overlap.
    const std::string in = scratch + "\\native-in.s16", out = scratch + "\\native-out.adts";
    if (!WriteWholeFile(in, pcm16)) {
        n.error = "cannot write " + in;
        return n;
    }
    NativeResult r = RunNative(scratch, std::string("'") + M4A_NATIVE_FDK_ENCODE + "' " +
                                            std::to_string(channels) + " " + std::to_string(rate) +
                                            " " + std::to_string(bitrate) + " " + ShellPath(in) +
                                            " " + ShellPath(out) +
                                            (libraryAdts ? " library-adts" : ""));
    if (r.exitCode != 0) {
        n.error = "native-fdk-encode: exit " + std::to_string(r.exitCode) + " " + r.err;
        return n;
    }
    unsigned delay = 0;
    int used = 0;
    // The frame count is read but not stored, and sscanf does not count it, so a full match is 3.
    if (sscanf(r.out.c_str(), "delay=%u bitrate=%d frames=%*d seconds=%lf", &delay, &used,
               &n.seconds) != 3) {
        n.error = "native-fdk-encode said: " + r.out;
        return n;
    }
    n.delay = delay;
    n.bitrate = used;
    if (!ReadWholeFile(out, &n.stream)) {
        n.error = "no native stream";
        return n;
    }
    n.ok = true;
    return n;
}

// Normalised correlation of one channel, from -1 to 1: near 1 means the same waveform at any
// volume. Input frame i is held against decoded frame i + delay, so delay is in sample frames, not
// bytes.
double Correlation(const std::vector<float>& input, const Decoded& decoded, int channels,
                   int channel, int delay) {
    const size_t frames = input.size() / size_t(channels);
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < frames; ++i) {
        const size_t j = i + size_t(delay);
        if (j >= decoded.Frames()) break;
        const double x = input[i * size_t(channels) + size_t(channel)];
        // The decoded data is stepped by its own channel count, which may differ from the input's.
        const double y = decoded.samples[j * size_t(decoded.channels) + size_t(channel)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // Silence on either side, or no overlap, gives 0 instead of a division by zero.
    return (xx > 0 && yy > 0) ? xy / sqrt(xx * yy) : 0;
}

}  // namespace m4atest
