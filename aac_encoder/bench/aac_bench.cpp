// Where the time of an encoding goes: the same WAV (a) through m4a-encode.exe, the plug-in and
// both modules, and (b) through enc_aac.dll alone, called in a tight loop the way the plug-in
// calls it (same chunk and frame buffer sizes as m4a-encode), and (d) through m4a-encode, the
// plug-in and the MP4 module with an AAC module that only replays ready-made frames: the cost
// of everything but the AAC encoding, measured on its own rather than as a difference of two
// noisy totals, and (e) the plug-in and the MP4 module alone, driven in this process with
// those frames. Runs are interleaved and the fastest of each kind counts. Run by
// scripts/bench-encode.sh. With --compare, two builds of the module alone, side by side
// (CompareModules).
//
//   aac_bench DIST_FOLDER INPUT.wav OUTPUT.m4a RUNS BITRATE REPLAY_PLUGIN
//   aac_bench --compare FOLDER_A FOLDER_B INPUT.wav BITRATE ROUNDS
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/aac_module_interface.h"
#include "components/module_export.h"
#include "plugin/audio_plugin.h"

namespace {

double Now() {
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return double(t.QuadPart) / double(f.QuadPart);
}

struct Wav {
    int channels = 0, rate = 0, bits = 0;
    std::vector<char> data;
};

uint32_t Le32(const char* p) {
    return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
           uint32_t(uint8_t(p[3])) << 24;
}

bool ReadWav(const char* path, Wav* wav) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    std::vector<char> all;
    char block[1 << 16];
    for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;) all.insert(all.end(), block, block + n);
    fclose(f);
    if (all.size() < 12 || memcmp(all.data(), "RIFF", 4) || memcmp(all.data() + 8, "WAVE", 4))
        return false;
    for (size_t at = 12; at + 8 <= all.size();) {
        const uint32_t size = Le32(&all[at + 4]);
        const char* body = &all[at + 8];
        if (!memcmp(&all[at], "fmt ", 4) && size >= 16) {
            wav->channels = uint8_t(body[2]) | uint8_t(body[3]) << 8;
            wav->rate = int(Le32(body + 4));
            wav->bits = uint8_t(body[14]) | uint8_t(body[15]) << 8;
        } else if (!memcmp(&all[at], "data", 4)) {
            const size_t n = std::min<size_t>(size, all.size() - at - 8);
            wav->data.assign(body, body + n);
            return wav->channels > 0;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

// (b): the module alone; its frames go to `stream` unless it is null. Returns seconds, or -1.
double EncodeDirect(const std::string& dist, const Wav& wav, int bitrate, size_t* frameBytes,
                    std::string* stream = nullptr) {
    HMODULE module = LoadLibraryA((dist + "\\enc_aac.dll").c_str());
    if (!module) return -1;
    auto create = ModuleExport<AacCreateAudio3Fn>(module, kAacCreateAudio3Export);
    if (!create) return -1;
    const std::string conf = "conf:" + std::to_string(bitrate);
    uint32_t format = kFormatAac;
    static char frame[65536];
    const double start = Now();
    AudioEncoder* e = create(wav.channels, wav.rate, wav.bits, kFormatPcm, &format, conf.c_str());
    if (!e) return -1;
    const EncodeChunkSlot encode = TableOf(e)->encodeChunk;
    size_t total = 0;
    char* data = const_cast<char*>(wav.data.data());
    for (size_t at = 0; at < wav.data.size();) {
        const int32_t bytes = int32_t(std::min<size_t>(65536, wav.data.size() - at));
        int32_t used = 0;
        const int32_t n = encode(e, 0, data + at, bytes, &used, frame, sizeof frame);
        if (n < 0) return -1;
        if (stream) stream->append(frame, size_t(n));
        total += size_t(n);
        at += size_t(used);
    }
    for (int32_t n, used; (n = encode(e, 0, nullptr, 0, &used, frame, sizeof frame)) > 0;) {
        if (stream) stream->append(frame, size_t(n));
        total += size_t(n);
    }
    TableOf(e)->destroy(e, kDestroyFreeMemory);
    const double seconds = Now() - start;
    FreeLibrary(module);
    *frameBytes = total;
    return seconds;
}

// (e): the plug-in and the MP4 module alone, in this process: the plug-in from the replay
// folder, driven as m4a-encode drives it, its AAC module handing out ready-made frames.
// Returns seconds, or -1.
double EncodeThroughPlugin(const std::string& plugin, const Wav& wav, const std::string& output) {
    HMODULE module = LoadLibraryA(plugin.c_str());
    if (!module) return -1;
    auto create = ModuleExport<CreateAudio3Fn>(module, "CreateAudio3");
    auto finish = ModuleExport<FinishAudio3Fn>(module, "FinishAudio3");
    if (!create || !finish) return -1;
    static char frame[65536];
    uint32_t format = kFormatM4a;
    const double start = Now();
    AudioEncoder* e = create(wav.channels, wav.rate, wav.bits, kFormatPcm, &format, nullptr);
    if (!e) return -1;
    const EncodeChunkSlot encode = TableOf(e)->encodeChunk;
    char* data = const_cast<char*>(wav.data.data());
    for (size_t at = 0; at < wav.data.size();) {
        const int32_t bytes = int32_t(std::min<size_t>(65536, wav.data.size() - at));
        int32_t used = 0;
        if (encode(e, 0, data + at, bytes, &used, frame, sizeof frame) < 0) return -1;
        at += size_t(used);
    }
    for (int32_t used; encode(e, 0, nullptr, 0, &used, frame, sizeof frame) > 0;) {
    }
    finish(output.c_str(), e);
    TableOf(e)->destroy(e, kDestroyFreeMemory);
    const double seconds = Now() - start;
    FreeLibrary(module);
    return seconds;
}

// Runs a program with its output discarded; seconds from start to exit, or -1.
double Run(const std::string& commandLine) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = null;
    startup.hStdError = null;
    PROCESS_INFORMATION process = {};
    std::string line = commandLine;
    const double start = Now();
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    const double seconds = Now() - start;
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(null);
    return code == 0 ? seconds : -1;
}

bool SaveBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Two builds of enc_aac.dll (folders A and B) side by side on one WAV: the module alone, as
// (b), A and B in each round, the order swapped every round, their streams checked identical
// (and written to A's folder as ab.aac). Prints each round's B / A time, then the fastest B over
// the fastest A (what counts on a shared machine) and the median and spread of the rounds.
int CompareModules(char** argv) {
    const std::string a = argv[2], b = argv[3];
    const int bitrate = atoi(argv[5]), rounds = atoi(argv[6]);
    Wav wav;
    if (!ReadWav(argv[4], &wav)) {
        fprintf(stderr, "aac_bench: cannot read %s\n", argv[4]);
        return 1;
    }
    std::vector<double> ratios;
    double bestA = 1e9, bestB = 1e9;
    for (int i = 0; i < rounds; ++i) {
        std::string streamA, streamB;
        size_t bytes = 0;
        double ta, tb;
        if (i % 2 == 0) {
            ta = EncodeDirect(a, wav, bitrate, &bytes, &streamA);
            tb = EncodeDirect(b, wav, bitrate, &bytes, &streamB);
        } else {
            tb = EncodeDirect(b, wav, bitrate, &bytes, &streamB);
            ta = EncodeDirect(a, wav, bitrate, &bytes, &streamA);
        }
        if (ta < 0 || tb < 0 || streamA.empty()) {
            fprintf(stderr, "aac_bench: round %d failed\n", i + 1);
            return 1;
        }
        if (streamA != streamB) {
            fprintf(stderr, "aac_bench: the two modules' streams differ\n");
            return 1;
        }
        if (i == 0 && !SaveBytes(a + "\\ab.aac", streamA)) return 1;
        printf("round %d: A %.3f s, B %.3f s, B / A %.4f\n", i + 1, ta, tb, tb / ta);
        ratios.push_back(tb / ta);
        bestA = std::min(bestA, ta);
        bestB = std::min(bestB, tb);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    printf("%d ch, %d Hz, %d bit: fastest A %.3f s, fastest B %.3f s, B / A %.4f; rounds' median "
           "%.4f (%.4f .. %.4f of %zu); streams identical\n", wav.channels, wav.rate, wav.bits,
           bestA, bestB, bestB / bestA, median, ratios.front(), ratios.back(), n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && strcmp(argv[1], "--compare") == 0) return CompareModules(argv);
    if (argc != 7) {
        fprintf(stderr, "usage: aac_bench DIST INPUT.wav OUTPUT.m4a RUNS BITRATE REPLAY_PLUGIN\n"
                        "       aac_bench --compare FOLDER_A FOLDER_B INPUT.wav BITRATE ROUNDS\n");
        return 2;
    }
    const std::string dist = argv[1];
    const int runs = atoi(argv[4]), bitrate = atoi(argv[5]);
    Wav wav;
    if (!ReadWav(argv[2], &wav)) {
        fprintf(stderr, "aac_bench: cannot read %s\n", argv[2]);
        return 1;
    }
    const double audio = double(wav.data.size()) / (wav.channels * wav.bits / 8) / wav.rate;
    const std::string host = "\"" + dist + "\\m4a-encode.exe\"";
    const std::string encodeLine = host + " --bitrate " + std::to_string(bitrate / 1000) +
                                   " --config \"" + std::string(argv[3]) + ".ini\" \"" + argv[2] +
                                   "\" \"" + argv[3] + "\"";
    const std::string replayLine = host + " --plugin \"" + std::string(argv[6]) + "\" --config \"" +
                                   std::string(argv[3]) + ".ini\" \"" + argv[2] + "\" \"" + argv[3] +
                                   ".replay.m4a\"";

    // The replaying AAC module's own part of (e) (reading its frame file, copying frames out),
    // timed alone the way (b) times the real one.
    std::string replayFolder = argv[6];
    replayFolder = replayFolder.substr(0, replayFolder.find_last_of('\\'));
    double bestHost = 1e9, bestDirect = 1e9, bestStart = 1e9, bestReplay = 1e9, bestPlugin = 1e9,
           bestFake = 1e9;
    size_t frameBytes = 0;
    for (int i = 0; i < runs; ++i) {
        const double start = Run(host + " --help");
        const double viaHost = Run(encodeLine);
        const double direct = EncodeDirect(dist, wav, bitrate, &frameBytes);
        const double replay = Run(replayLine);
        const double plugin = EncodeThroughPlugin(argv[6], wav, std::string(argv[3]) + ".e.m4a");
        size_t replayedBytes = 0;
        const double fake = EncodeDirect(replayFolder, wav, bitrate, &replayedBytes);
        if (viaHost < 0 || direct < 0 || start < 0 || replay < 0 || plugin < 0 || fake < 0) {
            fprintf(stderr, "aac_bench: run %d failed (host %.3f, direct %.3f, replay %.3f, "
                    "plug-in %.3f)\n", i, viaHost, direct, replay, plugin);
            return 1;
        }
        printf("run %d: m4a-encode %.3f s (process start %.3f s), module alone %.3f s, "
               "replayed frames %.3f s, plug-in in-process %.3f s\n", i + 1, viaHost, start,
               direct, replay, plugin);
        bestPlugin = std::min(bestPlugin, plugin);
        bestFake = std::min(bestFake, fake);
        bestReplay = std::min(bestReplay, replay);
        bestHost = std::min(bestHost, viaHost);
        bestDirect = std::min(bestDirect, direct);
        bestStart = std::min(bestStart, start);
    }
    const double rest = bestHost - bestDirect;
    printf("audio: %.1f s, %d ch, %d Hz, %d bit; %d kbit/s (%.0f kbit/s of frames)\n", audio,
           wav.channels, wav.rate, wav.bits, bitrate / 1000, frameBytes * 8 / audio / 1000);
    printf("(a) m4a-encode + plug-in + modules: %.3f s  %.1fx realtime\n", bestHost,
           audio / bestHost);
    printf("(b) enc_aac.dll alone, tight loop:  %.3f s  %.1fx realtime\n", bestDirect,
           audio / bestDirect);
    printf("(d) (a) with frames replayed, no encoding: %.3f s (process start %.3f s)\n",
           bestReplay, bestStart);
    printf("everything but the AAC encoder (host process, WAV reading, plug-in, MP4 module), "
           "measured as (d): %.3f s = %.2f %% of (a); without the process start: %.3f s = %.2f %%\n",
           bestReplay, 100 * bestReplay / bestHost, bestReplay - bestStart,
           100 * (bestReplay - bestStart) / (bestHost - bestStart));
    printf("(e) the plug-in and the MP4 module alone (in-process, frames replayed): %.3f s = "
           "%.2f %% of (a)\n", bestPlugin, 100 * bestPlugin / bestHost);
    printf("the same estimated as (a) - (b): %.3f s = %.2f %% of (a) (the difference of two "
           "noisy totals)\n", rest, 100 * rest / bestHost);
    printf("(g) the replaying AAC module alone, as (b): %.3f s\n", bestFake);
    printf("(e) against the encoder's own time (b): %.2f %%; without the replaying module's "
           "part (e) - (g): %.3f s = %.2f %%\n", 100 * bestPlugin / bestDirect,
           bestPlugin - bestFake, 100 * (bestPlugin - bestFake) / bestDirect);
    // For scripts/bench-encode.sh, which sets these beside the native runs.
    printf("times: audio=%.6f chain=%.6f module=%.6f plugin=%.6f fake=%.6f\n", audio, bestHost,
           bestDirect, bestPlugin, bestFake);
    return 0;
}
