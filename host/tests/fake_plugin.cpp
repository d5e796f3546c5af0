// A FAKE "M4A " plug-in, built only for the tests of m4a-encode: it encodes nothing, logs every
// call the host makes and, on request, misbehaves the ways a real plug-in can (a message box
// in FinishAudio3, a crash in EncodeChunk, no MP4 file at the end). Behaviour from the control
// file named by FAKE_PLUGIN_CONTROL (box=TEXT, box_count=N, crash=1,
// no_mp4=1); log to FAKE_PLUGIN_LOG.
#include <new>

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
        LOG("encode hostArg=%d inputBytes=%d result=%d", hostArg, inputBytes, result);
        (void)input;
        return result;
    }
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override {
        LOG("destroy flags=%u", flags);
        if (flags & kDestroyFreeMemory) ::operator delete(this);
        return this;
    }
};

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

// Puts a file that looks like an MP4 at the destination, as the real plug-in would, then
// complains if asked to.
extern "C" void M4A_CDECL FinishAudio3(const char* destinationPath, AudioEncoder*) {
    LOG("finish destination=%s", destinationPath);
    long noMp4 = 0;
    if (fake::ControlInt(CONTROL, "no_mp4", &noMp4) && noMp4) return;
    HANDLE file = CreateFileA(destinationPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        static const char kFtyp[] = "\0\0\0\x10" "ftypM4A \0\0\0\0";
        DWORD written;
        WriteFile(file, kFtyp, 16, &written, nullptr);
        CloseHandle(file);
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
    return format == kFormatM4a;
}
