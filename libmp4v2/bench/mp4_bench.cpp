// How fast libmp4v2.dll muxes an hour of AAC, against the same bytes written raw through one
// 64 KiB buffer, and how much memory the writer holds. Not a test: scripts/bench-mp4.sh runs it
// next to `ffmpeg -c copy` and prints the ratios.
//
// mp4_bench <libmp4v2.dll> <source.aac> <work folder> [frames] [rounds]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "contracts/aac_constants.h"
#include "contracts/module_export.h"
#include "contracts/mp4_library_interface.h"
#include "libmp4v2/mp4_file.h"

namespace {

// One ADTS source split into parallel vectors: headers[i] belongs to payloads[i]. config and rate
// come from the first frame and stand for the whole stream. The users below repeat the frames with
// an index modulo payloads.size(), so at least one frame must be present; ReadFrames returns true
// only then.
struct Frames {
    std::vector<std::string> payloads;
    std::vector<std::string> headers;
    uint8_t config[2] = {};
    uint32_t rate = 0;
};

// Loads the whole file, then steps from header to header by each frame's own length. There is no
// search for the next sync word: one bad header fails the read. Fewer than 7 bytes left at the end
// are ignored.
bool ReadFrames(const char* path, Frames* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    std::string all;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
    fclose(f);
    for (size_t pos = 0; pos + 7 <= all.size();) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(all.data()) + pos;
        // The 13-bit frame length is spread over three bytes and includes the header. With low
        // bits 0 in h[3], h[4] = 0x2E and h[5] = 0x60 it is 368 + 3 = 371, which leaves a payload
        // of 364 bytes.
        size_t length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        // The mask leaves out the MPEG version bit, so second bytes 0xF1 and 0xF9 both pass.
        // Refusing lengths below 7 keeps length - 7 from wrapping and makes pos advance each time.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || length < 7 || pos + length > all.size())
            return false;
        if (out->payloads.empty()) {
            int index = (h[2] >> 2) & 0xF;
            int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
            // Index values 13 to 15 give rate 0 instead of a table lookup.
            out->rate = index < 13 ? uint32_t(aac::kSampleRates[index]) : 0;
            // Packs the two-byte AudioSpecificConfig: 5 bits of object type (ADTS profile plus
            // one), 4 of rate index, 4 of channels. The index straddles the bytes. Profile 1,
            // index 4 and 2 channels give 0x12 0x10.
            out->config[0] = uint8_t((((h[2] >> 6) + 1) << 3) | (index >> 1));
            out->config[1] = uint8_t(((index & 1) << 7) | (channels << 3));
        }
        out->headers.push_back(all.substr(pos, 7));
        out->payloads.push_back(all.substr(pos + 7, length - 7));
        pos += length;
    }
    return !out->payloads.empty();
}

double Seconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

// Times everything from create to close, so that work put off until close is counted too. Returns
// -1 when the file cannot be created or a sample is refused.
double MuxThroughDll(Mp4LibraryInterface* lib, const Frames& f, size_t frames,
                     const std::string& path) {
    const Mp4LibraryTable& t = *lib->table;
    double start = Seconds();
    Mp4FileHandle file = t.create(lib, path.c_str());
    if (!file) return -1;
    t.setTimeScale(lib, file, 90000);
    // The track's time scale is the sample rate, so a duration of 1024 is 1024 samples per frame.
    Mp4TrackId track = t.addAudioTrack(lib, file, f.rate, 1024, 0x40);
    t.setAudioProfileLevel(lib, file, 0x0F);
    t.setTrackEsConfiguration(lib, file, track, f.config, 2);
    size_t n = f.payloads.size();
    bool ok = true;
    for (size_t i = 0; i < frames; ++i) {
        const std::string& p = f.payloads[i % n];
        ok &= t.writeSample(lib, file, track, reinterpret_cast<const uint8_t*>(p.data()),
                            uint32_t(p.size()));
    }
    t.close(lib, file);
    double elapsed = Seconds() - start;
    return ok ? elapsed : -1;
}

// The floor: the same bytes, one 64 KiB buffer, a plain write loop.
double WriteRaw(const Frames& f, size_t frames, const std::string& path) {
    double start = Seconds();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    static char buffer[65536];
    size_t used = 0, n = f.payloads.size();
    bool ok = true;
    DWORD written;
    for (size_t i = 0; i < frames; ++i) {
        const std::string& p = f.payloads[i % n];
        const char* bytes = p.data();
        size_t left = p.size();
        // The buffer is never full here, so take is at least 1. With 65500 bytes used, a 364-byte
        // payload gives 36 bytes to fill the buffer, which is written, and the other 328 start the
        // next one.
        while (left > 0) {
            size_t take = std::min(left, sizeof buffer - used);
            memcpy(buffer + used, bytes, take);
            used += take;
            bytes += take;
            left -= take;
            if (used == sizeof buffer) {
                ok &= WriteFile(h, buffer, DWORD(used), &written, nullptr) && written == used;
                used = 0;
            }
        }
    }
    if (used) ok &= WriteFile(h, buffer, DWORD(used), &written, nullptr) && written == used;
    ok &= CloseHandle(h) != 0;
    double elapsed = Seconds() - start;
    return ok ? elapsed : -1;
}

// The module's own count of the heap a file holds (writer, buffer), linked directly.
size_t PeakMemory(const Frames& f, size_t frames, const std::string& path) {
    libmp4v2::File* file = libmp4v2::Create(path.c_str());
    if (!file) return 0;
    mp4w::Mp4Writer* w = libmp4v2::Writer(file);
    mp4w::SetTimeScale(w, 90000);
    uint32_t track = mp4w::AddAudioTrack(w, f.rate, 1024, 0x40);
    mp4w::SetAudioProfileLevel(w, 0x0F);
    mp4w::SetEsConfiguration(w, track, f.config, 2);
    size_t n = f.payloads.size();
    for (size_t i = 0; i < frames; ++i) {
        const std::string& p = f.payloads[i % n];
        mp4w::WriteSample(w, track, reinterpret_cast<const uint8_t*>(p.data()),
                          uint32_t(p.size()));
    }
    size_t peak = libmp4v2::PeakMemory(file);
    libmp4v2::Close(file);
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: mp4_bench <libmp4v2.dll> <source.aac> <work folder> [frames] "
                        "[rounds]\n");
        return 2;
    }
    std::string work = argv[3];
    // At 44100 Hz the default is 155000 * 1024 / 44100, about 3599 seconds of audio.
    size_t frames = argc > 4 ? strtoul(argv[4], nullptr, 10) : 155000;
    int rounds = argc > 5 ? atoi(argv[5]) : 5;

    Frames f;
    if (!ReadFrames(argv[2], &f)) {
        fprintf(stderr, "cannot read ADTS frames from %s\n", argv[2]);
        return 1;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    auto get = ModuleExport<GetMp4LibFn>(module, kGetMp4LibExport);
    Mp4LibraryInterface* lib = get ? get() : nullptr;
    if (!lib) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }

    // The same hour as one ADTS stream, for ffmpeg -c copy.
    uint64_t payloadBytes = 0;
    {
        FILE* out = fopen((work + "\\hour.aac").c_str(), "wb");
        if (!out) return 1;
        for (size_t i = 0; i < frames; ++i) {
            size_t k = i % f.payloads.size();
            fwrite(f.headers[k].data(), 1, 7, out);
            fwrite(f.payloads[k].data(), 1, f.payloads[k].size(), out);
            // Headers are left out, so the total matches the bytes that the mux and raw runs are
            // given.
            payloadBytes += f.payloads[k].size();
        }
        fclose(out);
    }

    std::vector<double> module_, raw;
    for (int r = 0; r < rounds; ++r) {
        // Alternate the order so neither side always finds a warm cache.
        if (r % 2) raw.push_back(WriteRaw(f, frames, work + "\\hour.raw"));
        module_.push_back(MuxThroughDll(lib, f, frames, work + "\\hour.m4a"));
        if (!(r % 2)) raw.push_back(WriteRaw(f, frames, work + "\\hour.raw"));
    }
    // A failed run is stored as -1, so the minimum reveals it before the medians are taken.
    if (*std::min_element(module_.begin(), module_.end()) < 0 ||
        *std::min_element(raw.begin(), raw.end()) < 0) {
        fprintf(stderr, "a write failed\n");
        return 1;
    }
    std::sort(module_.begin(), module_.end());
    std::sort(raw.begin(), raw.end());
    // The middle of the sorted times: index 2 of 5. An even count takes the upper of the two
    // middle values.
    double moduleS = module_[module_.size() / 2], rawS = raw[raw.size() / 2];

    // A run without samples gives the writer's fixed cost; subtracting it from the full run leaves
    // the growth per frame.
    size_t fixed = PeakMemory(f, 0, work + "\\empty.m4a");
    size_t peak = PeakMemory(f, frames, work + "\\peak.m4a");

    printf("frames=%u payload_bytes=%llu rate=%u rounds=%d\n", unsigned(frames),
           (unsigned long long)payloadBytes, f.rate, rounds);
    printf("module_seconds=%.4f (median; %.3f us per frame)\n", moduleS, moduleS * 1e6 / frames);
    printf("raw_seconds=%.4f (median; %.3f us per frame)\n", rawS, rawS * 1e6 / frames);
    printf("module_vs_raw=%.3f\n", moduleS / rawS);
    printf("peak_memory_bytes=%u fixed_bytes=%u bytes_per_frame_beyond_fixed=%.3f\n",
           unsigned(peak), unsigned(fixed), double(peak - fixed) / frames);
    return 0;
}
