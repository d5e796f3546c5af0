#include "tests/support/m4a_checks.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "tests/support/mp4_box_reader.h"
#include "tests/support/signals.h"
#include "tests/support/test_support.h"

namespace m4atest {

constexpr double kPi = 3.14159265358979323846;

// Channel 0 of interleaved 16-bit PCM.
std::vector<int16_t> FirstChannel(const std::string& pcm, int channels) {
    std::vector<int16_t> out(pcm.size() / (2 * size_t(channels)));
    for (size_t i = 0; i < out.size(); ++i)
        memcpy(&out[i], pcm.data() + i * 2 * size_t(channels), 2);
    return out;
}

std::vector<int16_t> MidChannel(const std::string& pcm, int channels) {
    std::vector<int16_t> out = FirstChannel(pcm, channels);
    if (channels < 2) return out;
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t right;
        memcpy(&right, pcm.data() + (i * size_t(channels) + 1) * 2, 2);
        out[i] = int16_t((int32_t(out[i]) + right) / 2);
    }
    return out;
}

// The lag (decoded sample i matches input sample i - lag) of the strongest correlation,
// searched over +-2048 samples on a window in the middle of the input.
int BestLag(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded) {
    const int kRange = 2048;
    size_t n = std::min(input.size(), decoded.size());
    if (n < 3 * size_t(kRange)) return 99999;
    size_t begin = kRange, end = std::min(n - kRange, size_t(kRange) + 16384);
    int best = 0;
    int64_t bestSum = INT64_MIN;
    for (int lag = -kRange; lag <= kRange; ++lag) {
        int64_t sum = 0;  // exact, and the compiler vectorises it
        for (size_t i = begin; i < end; ++i) sum += int32_t(input[i]) * decoded[i + lag];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

double Correlation(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                   int lag, size_t from, size_t count) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < from + count && i < input.size(); ++i) {
        const int64_t j = int64_t(i) + lag;
        if (j < 0) continue;
        if (uint64_t(j) >= decoded.size()) break;
        const double x = input[i], y = decoded[size_t(j)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / sqrt(xx * yy) : 0;
}

StartMatch MatchStart(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                      int range, size_t count) {
    StartMatch best;
    best.head = -2;
    for (int lag = -range; lag <= range; ++lag) {
        const double c = Correlation(input, decoded, lag, 0, count);
        if (c > best.head) {
            best.head = c;
            best.lag = lag;
        }
    }
    return best;
}

void ExpectStartsWithTheInput(const std::string& who, const std::vector<int16_t>& input,
                              const std::vector<int16_t>& decoded, int maxLag, double reference) {
    const size_t count = std::min<size_t>(2048, input.size());
    const StartMatch start = MatchStart(input, decoded, 64, count);
    printf("[ measured ] %s starts at lag %d, its first %zu samples correlate %.3f (reference "
           "%.3f)\n", who.c_str(), start.lag, count, start.head, reference);
    EXPECT_LE(abs(start.lag), maxLag) << who << ": the music starts where it should";
    EXPECT_GE(start.head, reference - 0.05) << who << ": the first samples are intact";
}

double RestCorrelation(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
                       double fallback) {
    if (input.size() < 3 * 2048) return fallback;
    return Correlation(input, decoded, 0, 2048, input.size() - 2048);
}

// Sample rate, channels and data bytes of a WAV file.
bool ReadWav(const std::string& bytes, uint32_t* rate, int* channels, uint64_t* dataBytes,
             size_t* dataOffset) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE"))
        return false;
    *rate = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size;
        memcpy(&size, bytes.data() + at + 4, 4);
        if (!bytes.compare(at, 4, "fmt ") && at + 16 <= bytes.size()) {
            uint16_t count;
            memcpy(&count, bytes.data() + at + 10, 2);
            memcpy(rate, bytes.data() + at + 12, 4);
            *channels = count;
        }
        if (!bytes.compare(at, 4, "data")) {
            *dataBytes = std::min<uint64_t>(size, bytes.size() - at - 8);
            if (dataOffset) *dataOffset = at + 8;
            return *rate != 0;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

std::string SweepPcm(const std::string& scratch, const GaplessCase& c) {
    // Per channel: 0.3 sin(2 pi (f0 + k t) t) with its own f0 and k, plus noise of +-0.05.
    std::vector<float> samples(size_t(c.samples) * size_t(c.channels));
    for (int ch = 0; ch < c.channels; ++ch) {
        const double f0 = 150 + 70 * ch, k = 400 - 50 * ch;
        uint32_t x = 12345u + uint32_t(ch) * 977u;
        for (uint64_t i = 0; i < c.samples; ++i) {
            const double t = double(i) / c.rate;
            x = x * 1664525u + 1013904223u;
            const double noise = double(x >> 8) / 16777216.0 - 0.5;
            samples[size_t(i) * size_t(c.channels) + size_t(ch)] =
                float(0.3 * sin(2 * kPi * (f0 + k * t) * t) + 0.1 * noise);
        }
    }
    std::string pcm = ToPcm(samples, 16);
    EXPECT_TRUE(WriteWholeFile(scratch + "\\input.pcm", pcm));
    return pcm;
}

std::string Field(const std::string& lines, const std::string& name) {
    const std::string key = name + "=";
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, key.size(), key) == 0) {
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        at = end + 1;
    }
    return "";
}

std::string GstDecodeCommand(const std::string& m4a, const std::string& wavPath) {
    // GStreamer keeps a registry of its plugins, by default under $HOME/.cache, which a fresh
    // CI machine (root, perhaps no HOME) may not have: one beside the tests' folders, shared
    // by them (GStreamer writes it to a new file and renames it into place).
    const std::string registry = WindowsPath(M4A_TEST_WORK_DIR) + "\\gstreamer-registry.bin";
    // gst-launch deadlocks now and then (two of its threads waiting on each other, seen on a
    // file without samples, about one run in ten): a run that takes 8 s is stopped and started
    // again, at most three times; what it says is held to the same checks.
    return "(for try in 1 2 3; do GST_REGISTRY=" + ShellPath(registry) +
           " timeout -k 2 8 gst-launch-1.0 -q filesrc location=" + ShellPath(m4a) +
           " ! decodebin ! audioconvert ! audio/x-raw,format=S16LE"
           " ! wavenc ! filesink location=" + ShellPath(wavPath) +
           "; rc=$?; [ $rc -eq 124 ] || [ $rc -eq 137 ] || break;"
           " echo \"gst-launch hung (try $try)\" >&2; done; exit $rc)";
}

GstDecode ReadGstDecode(const NativeResult& result, const std::string& wavPath) {
    GstDecode gst;
    gst.exitCode = result.exitCode;
    gst.err = result.out + result.err;
    std::string wav;
    uint64_t dataBytes = 0;
    size_t dataOffset = 0;
    if (ReadWholeFile(wavPath, &wav) &&
        ReadWav(wav, &gst.rate, &gst.channels, &dataBytes, &dataOffset) && gst.channels > 0) {
        gst.frames = dataBytes / (2 * uint64_t(gst.channels));
        gst.pcm = wav.substr(dataOffset, size_t(dataBytes));
    } else
        gst.channels = 0;
    return gst;
}

NativeReadings ReadWithNativeTools(const std::string& scratch, const std::string& m4a,
                                   uint32_t rate, bool gstreamer) {
    const std::string file = ShellPath(m4a);
    const std::string decodedPath = m4a + ".pcm", faadPath = m4a + ".wav";
    const std::string gstPath = m4a + ".gst.wav";
    std::vector<std::string> commands = {
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=duration,channels,sample_rate:format=duration -of flat=s=_ " + file,
        "mediainfo --Inform='Audio;Format=%Format%\\nFeatures=%Format_AdditionalFeatures%"
        "\\nChannels=%Channel(s)%\\nRate=%SamplingRate%\\nDuration=%Duration%\\n"
        "BitRate=%BitRate%\\nCodecID=%CodecID%\\n' " + file,
        "/usr/bin/python3 -c \"import sys, mutagen.mp4; f = mutagen.mp4.MP4(sys.argv[1]); "
        "print(bytes(f['----:com.apple.iTunes:iTunSMPB'][0]).decode())\" " + file,
        "ffmpeg -nostdin -v error -xerror -i " + file + " -f s16le -y " +
            ShellPath(decodedPath),
    };
    if (rate <= 24000) commands.push_back("faad -q -o " + ShellPath(faadPath) + " " + file + " 2>&1");
    if (gstreamer) commands.push_back(GstDecodeCommand(m4a, gstPath));
    std::vector<NativeResult> r = RunNativeAll(scratch, commands);

    NativeReadings n;
    n.probe = r[0].out;
    n.probeComplaints = r[0].err;
    if (r[0].exitCode != 0) n.probeComplaints += "(exit " + std::to_string(r[0].exitCode) + ")";
    n.mediainfo = r[1];
    n.mutagen = r[2];
    n.decode = r[3];
    n.decodedRead = ReadWholeFile(decodedPath, &n.decoded);
    size_t next = 4;
    if (rate <= 24000) {
        n.faad = r[next++];
        n.faadWavRead = ReadWholeFile(faadPath, &n.faadWav);
    }
    if (gstreamer) n.gst = ReadGstDecode(r[next++], gstPath);
    return n;
}

void ExpectExactLength(const GaplessCase& c, const std::string& m4a,
                       const NativeReadings& native, const std::string& pcm, uint32_t priming) {
    Mp4FileInfo info = ReadMp4File(m4a);
    EXPECT_EQ(Joined(Check(info)), "");
    EXPECT_EQ(native.probeComplaints, "");
    const uint64_t media = uint64_t(info.sampleCount) * 1024;
    std::vector<uint8_t> config = info.decoderSpecificInfo;
    if (c.rate <= 24000) {
        ASSERT_EQ(config.size(), 5u) << "explicit no-SBR signalling";
        EXPECT_EQ(config[2], 0x56);
        EXPECT_EQ(config[3], 0xE5);
        EXPECT_EQ(config[4], 0x00);
    } else {
        EXPECT_EQ(config.size(), 2u);
    }
    if (c.samples == 0) {
        EXPECT_TRUE(info.edits.empty()) << "no valid samples: no edit list";
        EXPECT_EQ(info.FindFreeform("iTunSMPB"), nullptr) << "no gapless numbers to state";
        EXPECT_EQ(info.movieDuration, CeilDiv(media * 90000, c.rate));
        return;
    }
    const uint64_t segment = CeilDiv(c.samples * 90000, c.rate);
    const uint64_t padding = media - priming - c.samples;
    ASSERT_EQ(info.edits.size(), 1u);
    EXPECT_EQ(info.edits[0].mediaTime, int64_t(priming));
    EXPECT_EQ(info.edits[0].segmentDuration, segment);
    // The movie spans the whole media (GStreamer clips at mvhd counted from the media's start).
    EXPECT_EQ(info.movieDuration, CeilDiv(media * 90000, c.rate));
    EXPECT_EQ(info.trackDuration, segment);
    EXPECT_EQ(info.mediaDuration, media);
    EXPECT_EQ(info.rollDistances, std::vector<int16_t>{-1});
    ASSERT_EQ(info.sbgpRuns.size(), 1u);
    EXPECT_EQ(info.sbgpRuns[0].sampleCount, info.sampleCount);
    const Mp4FileInfo::Freeform* smpb = info.FindFreeform("iTunSMPB");
    ASSERT_NE(smpb, nullptr);
    std::vector<uint64_t> ours = ParseITunSmpb(smpb->text);
    ASSERT_EQ(ours.size(), 12u) << smpb->text;
    EXPECT_EQ(ours[1], priming);
    EXPECT_EQ(ours[2], padding);
    EXPECT_EQ(ours[3], c.samples);

    const double seconds = double(c.samples) / c.rate;
    // The stream's duration follows the edit; ffprobe's format duration is mvhd's (the
    // whole media), so it is printed, not held to the input.
    const std::string duration = Field(native.probe, "streams_stream_0_duration");
    EXPECT_NEAR(atof(duration.c_str()), seconds, 0.001) << "ffprobe: " << native.probe;
    const std::string container = Field(native.probe, "format_duration");
    const std::string mediainfo = Field(native.mediainfo.out, "Duration");
    // mediainfo counts the edit in whole frames and misreads edits of about 1000-1023
    // samples as two frames (measured: 1000 and 1023 samples at 44.1 kHz read 46 and
    // 47 ms, while 1, 700, 1024 and 1025 read right); from one frame on it is exact.
    if (c.samples >= 1024) {
        EXPECT_NEAR(atof(mediainfo.c_str()), 1000 * seconds, 1.0)
            << "mediainfo: " << native.mediainfo.out;
    }
    const NativeResult& tag = native.mutagen;
    EXPECT_EQ(tag.exitCode, 0) << tag.err;
    EXPECT_EQ(ParseITunSmpb(tag.out.substr(0, tag.out.find('\n'))), ours) << "mutagen";
    printf("[ measured ] %d ch %u Hz %llu samples: ffprobe stream %s s (format %s s), "
           "mediainfo %s ms, want %.6f s\n",
           c.channels, c.rate, static_cast<unsigned long long>(c.samples),
           duration.c_str(), container.c_str(), mediainfo.c_str(), seconds);

    // FFmpeg applies the edit's start: never priming, at most the end padding more.
    ASSERT_EQ(native.decode.exitCode, 0) << native.decode.err;
    ASSERT_TRUE(native.decodedRead);
    const std::string& decoded = native.decoded;
    const uint64_t frameBytes = 2 * uint64_t(c.channels);
    printf("[ measured ] FFmpeg decodes %llu samples (input %llu, padding %llu)\n",
           static_cast<unsigned long long>(decoded.size() / frameBytes),
           static_cast<unsigned long long>(c.samples),
           static_cast<unsigned long long>(padding));
    // FFmpeg 5.1 drops an edit that starts inside a frame and ends in the same one
    // (measured: 1 sample after 1600 priming decodes to nothing; without the edit list,
    // from iTunSMPB alone, it decodes right); the stated durations above still hold.
    const bool insideOneFrame = priming % 1024 && priming % 1024 + c.samples <= 1024;
    if (!insideOneFrame) {
        EXPECT_GE(decoded.size(), c.samples * frameBytes);
    }
    EXPECT_LE(decoded.size(), (c.samples + padding) * frameBytes);
    if (c.samples >= 6144 && !pcm.empty()) {
        int lag = BestLag(FirstChannel(pcm, c.channels), FirstChannel(decoded, c.channels));
        printf("[ measured ] cross-correlation lag %d\n", lag);
        EXPECT_EQ(lag, 0) << "the decode lines up with the input";
    }
    // The music from its first sample on, as intact as the rest of it.
    if (c.samples >= 256 && !pcm.empty()) {
        const std::vector<int16_t> in = FirstChannel(pcm, c.channels),
                                   out = FirstChannel(decoded, c.channels);
        ExpectStartsWithTheInput("FFmpeg", in, out, 0, RestCorrelation(in, out, 0.8));
    }

    // faad takes the no-SBR extension at its word: the real rate, not twice the length.
    if (c.rate <= 24000) {
        const NativeResult& faad = native.faad;
        EXPECT_EQ(faad.exitCode, 0) << faad.out;
        EXPECT_EQ(faad.out.find("xcess"), std::string::npos) << faad.out;
        EXPECT_EQ(faad.out.find("arning"), std::string::npos) << faad.out;
        ASSERT_TRUE(native.faadWavRead);
        const std::string& wav = native.faadWav;
        uint32_t rate = 0;
        int channels = 0;
        uint64_t dataBytes = 0;
        ASSERT_TRUE(ReadWav(wav, &rate, &channels, &dataBytes)) << "faad's WAV";
        EXPECT_EQ(rate, c.rate);
        // faad plays mono as two channels (room for parametric stereo), FFmpeg's files too.
        EXPECT_EQ(channels, c.channels == 1 ? 2 : c.channels);
        const uint64_t samples = channels ? dataBytes / (2 * uint64_t(channels)) : 0;
        printf("[ measured ] faad: %u Hz, %d ch, %llu samples\n", rate, channels,
               static_cast<unsigned long long>(samples));
        EXPECT_GE(samples, c.samples);
        EXPECT_LE(samples, media);
    }
}

}  // namespace m4atest
