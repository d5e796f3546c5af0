// What players make of an .m4a file the plug-in wrote with the encoder's delay stated: the
// edit list, iTunSMPB and the durations native tools read, and the decoded length.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace m4atest {

struct GaplessCase {
    uint32_t rate;
    int channels;
    uint64_t samples;  // per channel
};

// Channel 0 of interleaved 16-bit PCM.
std::vector<int16_t> FirstChannel(const std::string& pcm, int channels);
// The mean of channels 0 and 1 (channel 0 alone for mono): what parametric stereo keeps of
// two channels whose difference it only approximates.
std::vector<int16_t> MidChannel(const std::string& pcm, int channels);
// The lag (decoded sample i matches input sample i - lag) of the strongest correlation,
// searched over +-2048 samples on a window in the middle of the input.
int BestLag(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded);
// The normalised correlation (1: the same shape) of input[from, from + count) with the decoded
// samples `lag` later (decoded sample i matches input sample i - lag), over what both hold; 0
// where that is nothing.
double Correlation(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                   int lag, size_t from, size_t count);
// How a decode starts: the lag within +-`range` that correlates best over the first `count`
// input samples, and that correlation. A player that starts late shows a lag (or, past the
// range, a poor correlation); one that starts its decoder cold, a poor correlation.
struct StartMatch {
    int lag = 0;
    double head = 0;
};
StartMatch MatchStart(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                      int range, size_t count);

// The decode's first samples (up to 2048) are the input's first ones: lined up within
// `maxLag` and at least as close to the input as `reference` (a correlation: of the rest of the
// decode, or of a decode known to start right), less 0.05 for the codec's noise. `who` names
// the player in failures and in the measured line.
void ExpectStartsWithTheInput(const std::string& who, const std::vector<int16_t>& input,
                              const std::vector<int16_t>& decoded, int maxLag, double reference);
// The reference for a decode of `input` lined up at lag 0: how the decode correlates past its
// first 2048 samples, for an input long enough to have a rest; otherwise `fallback`.
double RestCorrelation(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                       double fallback);

// Sample rate, channels and data bytes of a WAV file (and, when asked, where the data begin).
bool ReadWav(const std::string& bytes, uint32_t* rate, int* channels, uint64_t* dataBytes,
             size_t* dataOffset = nullptr);

// `c.samples` sample frames of a sweep with noise, different in every channel, as 16-bit PCM
// (also left in `scratch`\input.pcm, for native tools).
std::string SweepPcm(const std::string& scratch, const GaplessCase& c);

// What GStreamer's decodebin (as Linux music players decode) makes of a file, read back from
// the WAV its wavenc writes. GStreamer exits 0 also when it decodes nothing: then `frames` and
// `channels` are 0.
struct GstDecode {
    int exitCode = -1;
    std::string err;
    uint32_t rate = 0;
    int channels = 0;
    uint64_t frames = 0;  // sample frames
    std::string pcm;      // the decoded 16-bit samples
};

// The shell command that decodes `m4a` with GStreamer into the WAV file `wavPath`, and what its
// result and that file say: for a batch of RunNativeAll.
std::string GstDecodeCommand(const std::string& m4a, const std::string& wavPath);
GstDecode ReadGstDecode(const NativeResult& result, const std::string& wavPath);

// What the native tools make of one .m4a file, all of them started at once.
struct NativeReadings {
    std::string probeComplaints;  // what `ffprobe -v error` said, plus "(exit N)"; "" if fine
    std::string probe;            // its entries, flat: streams_stream_0_duration="1.0" ...
    NativeResult mediainfo;       // Format, Features, Channels, Rate, Duration, BitRate, CodecID
    NativeResult mutagen;         // the iTunSMPB text mutagen reads
    NativeResult decode;          // FFmpeg's full decode to 16-bit PCM ...
    bool decodedRead = false;
    std::string decoded;          // ... its samples
    NativeResult faad;            // faad's decode to a WAV, at rates up to 24 kHz
    bool faadWavRead = false;
    std::string faadWav;
    GstDecode gst;                // only when asked for
};
NativeReadings ReadWithNativeTools(const std::string& scratch, const std::string& m4a,
                                   uint32_t rate, bool gstreamer);

// The value of `name=` in lines of "name=value", without the quotes ffprobe's flat output
// puts around some.
std::string Field(const std::string& lines, const std::string& name);

// Everything a player reads from a file of `c.samples` valid samples after `priming`, as
// ffprobe, mediainfo, mutagen, ffmpeg and faad read it (`native`). `pcm`, the 16-bit input,
// lets the decode be lined up with it; "" where that cannot be (a pure tone lines up at every
// period).
void ExpectExactLength(const GaplessCase& c, const std::string& m4a,
                       const NativeReadings& native, const std::string& pcm, uint32_t priming);

}  // namespace m4atest
