// A FAKE "M4A " plug-in, built only for the tests of m4a-encode: it encodes nothing, logs every
// call the host makes and, on request, misbehaves the ways a real plug-in can (a message box
// in FinishAudio3, a crash in EncodeChunk, no MP4 file at the end). Behaviour from the control
// file named by FAKE_PLUGIN_CONTROL (box=TEXT, box_count=N, crash=1, no_mp4=1, ftyp_only=1,
// via_temp_ms=N: the MP4 file goes through a temporary file that no handle holds for N ms before
// it is moved into place, as the real plug-in's does; keep_temp=N: a temporary file of N bytes
// stays behind, as after a copy that failed; drop_frames=N: the file holds N frames fewer than
// were encoded); log to FAKE_PLUGIN_LOG.
#include <new>

#include "contracts/config_file.h"
#include "plugin/audio_plugin.h"
#include "tests/fakes/fake_io.h"

namespace {

#define CONTROL "FAKE_PLUGIN_CONTROL"
#define LOG(...) fake::Log("FAKE_PLUGIN_LOG", __VA_ARGS__)

class FakeEncoder final : public AudioEncoder {
public:
    int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override {
        long crash = 0;
        if (fake::ControlInt(CONTROL, "crash", &crash) && crash)
            *static_cast<volatile int*>(nullptr) = 1;
        *inputUsed = inputBytes;
        // One 10-byte "frame" per call with input, none when flushing.
        int32_t result = inputBytes > 0 && outputCapacity >= 10 ? 10 : 0;
        memset(output, 'F', size_t(result));
        if (result) ++frames;
        LOG("encode hostArg=%d inputBytes=%d result=%d", hostArg, inputBytes, result);
        (void)input;
        return result;
    }
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override {
        LOG("destroy flags=%u", flags);
        if (flags & kDestroyFreeMemory) ::operator delete(this);
        return this;
    }
    uint32_t frames = 0;
};

// Big-endian box writing into a fixed buffer.
struct Boxes {
    uint8_t bytes[4096];
    size_t size = 0;
    void U32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes[size++] = uint8_t(v >> shift);
    }
    size_t Begin(const char* type) {
        size_t at = size;
        U32(0);
        memcpy(bytes + size, type, 4);
        size += 4;
        return at;
    }
    void End(size_t at) {
        size_t length = size - at;
        size = at;
        U32(uint32_t(length));
        size = at + length;
    }
};

// The smallest whole MP4 file: ftyp, mdat with one 3-byte sample per frame (the frame past a
// 7-byte header), and a moov whose sample table holds them all in one chunk.
bool WriteMp4(HANDLE file, uint32_t samples) {
    Boxes head;
    size_t ftyp = head.Begin("ftyp");
    head.U32(0x4D344120);  // "M4A "
    head.U32(0);
    head.End(ftyp);
    head.U32(8 + 3 * samples);
    memcpy(head.bytes + head.size, "mdat", 4);
    head.size += 4;
    uint32_t dataAt = uint32_t(head.size);
    DWORD written;
    if (!WriteFile(file, head.bytes, DWORD(head.size), &written, nullptr)) return false;
    for (uint32_t i = 0; i < samples; ++i)
        if (!WriteFile(file, "FFF", 3, &written, nullptr)) return false;
    Boxes m;
    size_t moov = m.Begin("moov"), trak = m.Begin("trak"), mdia = m.Begin("mdia"),
           minf = m.Begin("minf"), stbl = m.Begin("stbl");
    size_t box = m.Begin("stts");
    m.U32(0), m.U32(1), m.U32(samples), m.U32(1024);
    m.End(box);
    box = m.Begin("stsc");
    m.U32(0), m.U32(1), m.U32(1), m.U32(samples), m.U32(1);
    m.End(box);
    box = m.Begin("stsz");
    m.U32(0), m.U32(3), m.U32(samples);
    m.End(box);
    box = m.Begin("stco");
    m.U32(0), m.U32(1), m.U32(dataAt);
    m.End(box);
    const size_t open[] = {stbl, minf, mdia, trak, moov};
    for (size_t at : open) m.End(at);
    return WriteFile(file, m.bytes, DWORD(m.size), &written, nullptr);
}

}  // namespace

extern "C" uint32_t M4A_CDECL GetAudioTypes3(int32_t index, char* description) {
    LOG("types index=%d", index);
    if (index != 0) return 0;
    strcpy(description, kFormatDescription);
    return kFormatM4a;
}

extern "C" AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate,
                                                int32_t bitsPerSample, uint32_t inputFormat,
                                                uint32_t* outputFormat, const char* configFile) {
    LOG("create channels=%d rate=%d bits=%d input=%08X output=%08X config=%s", channels,
        sampleRate, bitsPerSample, inputFormat, *outputFormat, configFile ? configFile : "(null)");
    return new (std::nothrow) FakeEncoder;
}

// Puts a whole MP4 file of the frames at the destination, as the real plug-in would, then
// complains if asked to. ftyp_only=1 leaves just a leading ftyp box, which looks like an MP4
// file to a glance at its first bytes.
extern "C" void M4A_CDECL FinishAudio3(const char* destinationPath, AudioEncoder* encoder) {
    LOG("finish destination=%s", destinationPath);
    long noMp4 = 0, ftypOnly = 0;
    if (fake::ControlInt(CONTROL, "no_mp4", &noMp4) && noMp4) return;
    fake::ControlInt(CONTROL, "ftyp_only", &ftypOnly);
    long viaTempMs = -1, keepTemp = 0, dropFrames = 0;
    fake::ControlInt(CONTROL, "via_temp_ms", &viaTempMs);
    fake::ControlInt(CONTROL, "drop_frames", &dropFrames);
    fake::ControlInt(CONTROL, "keep_temp", &keepTemp);
    char temp[MAX_PATH + 32];
    GetTempPathA(MAX_PATH, temp);
    lstrcatA(temp, "qz_mp4_fake.tmp");
    const char* path = viaTempMs >= 0 || keepTemp ? temp : destinationPath;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        static const char kFtyp[] = "\0\0\0\x10" "ftypM4A \0\0\0\0";
        DWORD written;
        if (ftypOnly) WriteFile(file, kFtyp, 16, &written, nullptr);
        else WriteMp4(file, static_cast<FakeEncoder*>(encoder)->frames - uint32_t(dropFrames));
        if (keepTemp) {
            SetFilePointer(file, keepTemp, nullptr, FILE_BEGIN);
            SetEndOfFile(file);
        }
        CloseHandle(file);
    }
    if (path == temp) LOG("finish temp=%s", path);
    if (viaTempMs >= 0) {
        Sleep(DWORD(viaTempMs));
        DeleteFileA(destinationPath);
        BOOL moved = MoveFileA(temp, destinationPath);
        LOG("finish moved=%d", moved);
    }
    char text[256];
    long boxes = 1;
    fake::ControlInt(CONTROL, "box_count", &boxes);
    if (fake::ControlValue(CONTROL, "box", text, sizeof text)) {
        for (long i = 0; i < boxes; ++i) {
            int answer = MessageBoxA(nullptr, text, "Error", MB_OK);
            LOG("box answered=%d", answer);
        }
    }
}

extern "C" HWND M4A_CDECL ConfigAudio3(HWND, HINSTANCE, uint32_t, const char*) {
    LOG("config dialog");
    return nullptr;
}

extern "C" int32_t M4A_CDECL SetConfigItem(uint32_t format, const char* item, const char* value,
                                           const char* configFile) {
    LOG("setconfig format=%08X item=%s value=%s config=%s", format, item, value,
        configFile ? configFile : "(null)");
    if (format != kFormatM4a) return 0;
    // Stored the way the real plug-in stores it.
    if (configFile && lstrcmpiA(item, config_file::kBitrateItem) == 0) {
        int32_t bitrate = int32_t(strtol(value, nullptr, 10) * 1000);
        WritePrivateProfileStructA(config_file::kSection, config_file::kBitrateKey, &bitrate, sizeof bitrate, configFile);
    }
    return 1;
}
