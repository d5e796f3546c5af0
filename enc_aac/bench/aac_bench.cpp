// Where the time of an encoding goes, one measurement per call so that
// scripts/bench-encode.sh can interleave these with the native contenders in each round:
//   chain          m4a-encode.exe -q, the plug-in and both modules (a process of its own)
//   chain-loud     as chain without -q, its stderr the NUL device: what its messages cost
//   module         enc_aac.dll alone, called in a tight loop the way the plug-in calls it (same
//                  chunk and frame buffer sizes as m4a-encode); STREAM, unless "", gets its frames
//   replay-chain   as chain, with an AAC module that only replays ready-made frames
//   plugin         the plug-in and the MP4 module alone, driven in this process with those frames
//   replay-module  the replaying AAC module alone, as module: its own part of plugin
//   start          m4a-encode.exe --version: a process's start
// With --compare, two builds of the module alone, side by side (CompareModules).
//
//   aac_bench --one KINDS DIST INPUT.wav OUTPUT.m4a BITRATE REPLAY_PLUGIN STREAM [REPEATS [PROFILE]]
// PROFILE is lc (the default), he or hev2, for chain, chain-loud and module.
//   aac_bench --compare FOLDER_A FOLDER_B INPUT.wav BITRATE ROUNDS [PROFILE]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "contracts/aac_module_interface.h"
#include "contracts/module_export.h"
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
                    std::string* stream = nullptr, const std::string& profile = "lc") {
    const std::string conf =
        "conf:" + std::to_string(bitrate) + (profile == "lc" ? "" : ";" + profile);
    uint32_t format = kFormatAac;
    static char frame[65536];
    // From load to unload, as the plug-in has it: so the replaying module's load, which the
    // plug-in's time holds, is taken off with the rest of that module's part.
    const double start = Now();
    HMODULE module = LoadLibraryA((dist + "\\enc_aac.dll").c_str());
    if (!module) return -1;
    auto create = ModuleExport<AacCreateAudio3Fn>(module, kAacCreateAudio3Export);
    if (!create) return -1;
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
    FreeLibrary(module);
    const double seconds = Now() - start;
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
int CompareModules(int argc, char** argv) {
    const std::string a = argv[2], b = argv[3], profile = argc > 7 ? argv[7] : "lc";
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
            ta = EncodeDirect(a, wav, bitrate, &bytes, &streamA, profile);
            tb = EncodeDirect(b, wav, bitrate, &bytes, &streamB, profile);
        } else {
            tb = EncodeDirect(b, wav, bitrate, &bytes, &streamB, profile);
            ta = EncodeDirect(a, wav, bitrate, &bytes, &streamA, profile);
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

// What one measurement of `kind` needs.
struct Measurement {
    std::string kind, dist, input, output, plugin, stream, profile = "lc";
    int bitrate = 0;
    const Wav* wav = nullptr;
    size_t frameBytes = 0;
};

// Seconds one measurement took; -1 when it failed, -2 for no such kind.
double MeasureKind(Measurement* m) {
    const std::string host = "\"" + m->dist + "\\m4a-encode.exe\"";
    const std::string config = " --config \"" + m->output + ".ini\" ";
    if (m->kind == "chain" || m->kind == "chain-loud")
        return Run(host + (m->kind == "chain" ? " -q" : "") + " --profile " + m->profile +
                   " --bitrate " + std::to_string(m->bitrate / 1000) + config + "\"" + m->input +
                   "\" \"" + m->output + "\"");
    if (m->kind == "replay-chain")
        return Run(host + " --plugin \"" + m->plugin + "\"" + config + "\"" + m->input + "\" \"" +
                   m->output + ".replay.m4a\"");
    if (m->kind == "start") return Run(host + " --version");
    if (m->kind == "module") {
        if (m->stream.empty())
            return EncodeDirect(m->dist, *m->wav, m->bitrate, &m->frameBytes, nullptr, m->profile);
        std::string frames;
        const double seconds =
            EncodeDirect(m->dist, *m->wav, m->bitrate, &m->frameBytes, &frames, m->profile);
        return seconds >= 0 && SaveBytes(m->stream, frames) ? seconds : -1;
    }
    if (m->kind == "plugin") return EncodeThroughPlugin(m->plugin, *m->wav, m->output + ".e.m4a");
    if (m->kind == "replay-module") {
        // The replaying AAC module's own part of "plugin", timed alone as "module" is.
        const std::string folder = m->plugin.substr(0, m->plugin.find_last_of('\\'));
        return EncodeDirect(folder, *m->wav, m->bitrate, &m->frameBytes);
    }
    return -2;
}

// One measurement of each of KINDS (one kind, or several with commas), so that
// scripts/bench-encode.sh can interleave every contender, these and native ones, in each round.
// With REPEATS, the kinds take turns that many times (the order swapped every turn) and the
// fastest of each counts: kinds compared with each other meet the same state of the machine.
// Prints "KIND seconds=S frame_bytes=N" for each.
int MeasureOne(int argc, char** argv) {
    std::vector<Measurement> kinds;
    Wav wav;
    for (std::string list = argv[2]; !list.empty();) {
        const size_t comma = list.find(',');
        Measurement m;
        m.kind = list.substr(0, comma);
        m.dist = argv[3];
        m.input = argv[4];
        m.output = argv[5];
        m.bitrate = atoi(argv[6]);
        m.plugin = argv[7];
        m.stream = argv[8];
        m.wav = &wav;
        if (argc > 10) m.profile = argv[10];
        kinds.push_back(m);
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    const int repeats = argc > 9 ? atoi(argv[9]) : 1;
    if (repeats < 1 || kinds.empty()) {
        fprintf(stderr, "aac_bench: no kind, or REPEATS below 1\n");
        return 2;
    }
    if (!ReadWav(argv[4], &wav)) {
        fprintf(stderr, "aac_bench: cannot read %s\n", argv[4]);
        return 1;
    }
    std::vector<double> fastest(kinds.size(), -1);
    for (int i = 0; i < repeats; ++i) {
        for (size_t j = 0; j < kinds.size(); ++j) {
            const size_t k = i % 2 ? kinds.size() - 1 - j : j;
            Measurement& m = kinds[k];
            const double seconds = MeasureKind(&m);
            if (seconds == -2) {
                fprintf(stderr, "aac_bench: no such kind: %s\n", m.kind.c_str());
                return 2;
            }
            if (seconds < 0) {
                fprintf(stderr, "aac_bench: %s failed\n", m.kind.c_str());
                return 1;
            }
            if (fastest[k] < 0 || seconds < fastest[k]) fastest[k] = seconds;
        }
    }
    for (size_t k = 0; k < kinds.size(); ++k)
        printf("%s seconds=%.6f frame_bytes=%zu\n", kinds[k].kind.c_str(), fastest[k],
               kinds[k].frameBytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 7 || argc == 8) && strcmp(argv[1], "--compare") == 0)
        return CompareModules(argc, argv);
    if (argc >= 9 && argc <= 11 && strcmp(argv[1], "--one") == 0) return MeasureOne(argc, argv);
    fprintf(stderr,
            "usage: aac_bench --one KINDS DIST INPUT.wav OUTPUT.m4a BITRATE REPLAY_PLUGIN STREAM "
            "[REPEATS [PROFILE]]\n"
            "       aac_bench --compare FOLDER_A FOLDER_B INPUT.wav BITRATE ROUNDS [PROFILE]\n");
    return 2;
}
