// A FAKE AAC encoder module, built only for tests and installed as enc_aac.dll into a test's
// plug-in folder. It encodes nothing: it hands out frames the test chose (a list of results
// filled with FakeFrameByte, or the frames of an ADTS file) and logs every call it gets.
// Built three times: FAKE_NO_CHANNEL_INFO leaves out the GetDestChannelInfo export, and the
// .def of the "no delay" build leaves out GetEncoderDelay and GetStreamConfig.
#include <new>

#include "contracts/aac_module_interface.h"
#include "tests/fakes/fake_contract.h"
#include "tests/fakes/fake_io.h"
#include "tests/support/adts.h"

namespace {

// Plays back a scripted encoder: CreateAudio3 builds an object that copies its settings from the
// control file, and EncodeChunk then hands out the next scripted frame whatever the input holds.
// The other exports cast the host's pointer back to FakeAacEncoder, so they accept only objects
// made here. Objects keep their own position and counters and share just the control and log
// files. Destroy ends an object's life and, when asked to, releases its memory.
#define CONTROL FAKE_ENC_AAC_CONTROL_ENV
#define LOG(...) fake::Log(FAKE_ENC_AAC_LOG_ENV, __VA_ARGS__)

constexpr int kMaxResults = 4096;
constexpr int32_t kMaxStreamConfig = 64;

class FakeAacEncoder final : public AudioEncoder {
public:
    // frameBytes_ is the size of one sample across all channels, with bits rounded up to whole
    // bytes: 2 channels of 16 bits give 4, and 2 of 12 bits give 4 as well. Channels or bits of
    // zero or less give 0, which Delay tests before dividing.
    FakeAacEncoder(int32_t channels, int32_t bitsPerSample)
        : frameBytes_(channels > 0 && bitsPerSample > 0
                          ? uint32_t(channels) * ((uint32_t(bitsPerSample) + 7) / 8)
                          : 0) {
        long number;
        hasPriming_ = fake::ControlInt(CONTROL, "priming", &number);
        if (hasPriming_) priming_ = uint32_t(number);
        if (fake::ControlInt(CONTROL, "take", &number)) take_ = int32_t(number);
        hasRate_ = fake::ControlInt(CONTROL, "rate", &number);
        if (hasRate_) rate_ = int32_t(number);
        hasChannels_ = fake::ControlInt(CONTROL, "channels", &number);
        if (hasChannels_) channels_ = int32_t(number);
        if (fake::ControlInt(CONTROL, "sleep_ms", &number)) sleepMs_ = DWORD(number);

        char list[16384];
        if (fake::ControlValue(CONTROL, "results", list, sizeof list)) {
            // Base 0 accepts decimal, hex and negative numbers, so "7, -1 0x10" becomes 7, -1 and
            // 16. Reading stops at the first text that is not a number or when the array is full.
            for (char* at = list; *at && resultCount_ < kMaxResults;) {
                char* end;
                long result = strtol(at, &end, 0);
                if (end == at) break;
                results_[resultCount_++] = int32_t(result);
                at = end + strspn(end, ", ");
            }
        }
        char hex[2 * kMaxStreamConfig + 1];
        hasStreamConfig_ = fake::ControlValue(CONTROL, "stream_config", hex, sizeof hex);
        if (hasStreamConfig_) {
            // Digits are taken in pairs and an odd last one is dropped: "11905" gives the bytes
            // 0x11 and 0x90.
            for (const char* at = hex; at[0] && at[1] && streamConfigBytes_ < kMaxStreamConfig;
                 at += 2) {
                const char pair[3] = {at[0], at[1], 0};
                streamConfig_[streamConfigBytes_++] = uint8_t(strtoul(pair, nullptr, 16));
            }
        }
        if (fake::ControlInt(CONTROL, "stream_frame", &number)) streamFrame_ = int32_t(number);
        if (fake::ControlInt(CONTROL, "stream_aot", &number)) streamAot_ = int32_t(number);
        // The object owns the file's bytes until Destroy frees them. Once they are loaded,
        // EncodeChunk ignores the results list.
        char adtsPath[MAX_PATH];
        if (fake::ControlValue(CONTROL, "adts", adtsPath, sizeof adtsPath))
            adts_ = reinterpret_cast<uint8_t*>(fake::ReadFileBytes(adtsPath, &adtsSize_));
    }

    // A value without a key in the control file is left as the caller set it.
    void ChannelInfo(int32_t* rate, int32_t* channels) const {
        if (hasRate_) *rate = rate_;
        if (hasChannels_) *channels = channels_;
    }

    // Input is counted but never read, so the caller may pass the same buffer as input and output.
    // Frames keep coming on empty calls until the script runs out, then the result is 0; a
    // negative result comes from the list or from an ADTS frame that cannot be handed out.
    int32_t M4A_THISCALL EncodeChunk(int32_t hostArg, void* input, int32_t inputBytes,
                                     int32_t* inputUsed, void* output,
                                     int32_t outputCapacity) override {
        // With take=1000, an offer of 4096 bytes reports 1000 used and the caller must offer the
        // rest again; take=0 uses nothing.
        int32_t taken = take_ >= 0 && inputBytes > take_ ? take_ : inputBytes;
        if (inputUsed) *inputUsed = taken;
        if (taken > 0) bytesTaken_ += uint32_t(taken);
        if (sleepMs_) Sleep(sleepMs_);
        int32_t result = adts_ ? NextAdtsFrame(output, outputCapacity) : NextResult(output, outputCapacity);
        LOG("aac encode obj=%p hostArg=%d input=%p inputBytes=%d inputUsed=%p output=%p "
            "capacity=%d result=%d",
            static_cast<void*>(this), hostArg, input, inputBytes, static_cast<void*>(inputUsed),
            output, outputCapacity, result);
        // Raised only after the frame is filled, so the first call gets the FakeFrameByte pattern
        // for call 0: 5, 16, 27. Calls that yield no frame count too.
        ++calls_;
        return result;
    }

    // What GetEncoderDelay reports: false without a `priming` key.
    bool Delay(uint32_t* priming, uint64_t* samplesTaken) const {
        if (!hasPriming_) return false;
        if (priming) *priming = priming_;
        // Samples per channel, with a partial one dropped: 4098 bytes at 4 bytes each give 1024.
        if (samplesTaken) *samplesTaken = frameBytes_ ? bytesTaken_ / frameBytes_ : 0;
        return true;
    }

    // What GetStreamConfig reports: false without a `stream_config` key or with less room than
    // its bytes.
    bool StreamConfig(uint8_t* config, int32_t capacity, int32_t* bytes, int32_t* frame,
                      int32_t* aot) const {
        if (!hasStreamConfig_ || capacity < streamConfigBytes_) return false;
        memcpy(config, streamConfig_, size_t(streamConfigBytes_));
        *bytes = streamConfigBytes_;
        *frame = streamFrame_;
        *aot = streamAot_;
        return true;
    }

    // The ADTS bytes go in either case, the object itself only with kDestroyFreeMemory. No
    // destructor runs, so a new member that owns something must be released here by hand. After
    // freeing, the returned pointer is a mere address and must not be used.
    AudioEncoder* M4A_THISCALL Destroy(uint32_t flags) override {
        LOG("aac destroy obj=%p flags=%u", static_cast<void*>(this), flags);
        free(adts_);
        // Cleared so that a second Destroy, this time with the memory flag, does not free the
        // bytes twice.
        adts_ = nullptr;
        if (flags & kDestroyFreeMemory) ::operator delete(this);
        return this;
    }

private:
    // Returns the scripted number even when it exceeds the room: a result of 10 with capacity 4
    // writes 4 bytes and still returns 10. Zero and negative results write nothing.
    int32_t NextResult(void* output, int32_t capacity) {
        if (next_ >= resultCount_) return 0;
        int32_t result = results_[next_++];
        uint8_t* bytes = static_cast<uint8_t*>(output);
        for (int32_t i = 0; i < result && i < capacity; ++i) bytes[i] = FakeFrameByte(calls_, i);
        return result;
    }

    // The next whole ADTS frame; 0 after the last, -1 for a frame that does not fit.
    int32_t NextAdtsFrame(void* output, int32_t capacity) {
        // An ADTS header takes at least 7 bytes, so a shorter tail counts as the end of the file.
        if (adtsPos_ + 7 > adtsSize_) return 0;
        const uint8_t* h = adts_ + adtsPos_;
        const m4atest::AdtsHeader header = m4atest::ReadAdtsHeader(h);
        if (!header.sync || header.layer != 0) return -1;
        const size_t length = header.length;
        // On -1 the position stays put, so the next call meets the same frame again. The length
        // includes the header, which is handed out with the frame.
        if (length < 7 || adtsPos_ + length > adtsSize_ || length > size_t(capacity)) return -1;
        memcpy(output, h, length);
        adtsPos_ += length;
        return int32_t(length);
    }

    uint32_t frameBytes_;
    // Kept apart from the value so that priming=0, a stated delay of none, differs from a missing
    // key.
    bool hasPriming_ = false;
    uint32_t priming_ = 0;
    int32_t take_ = -1;  // most input bytes taken per call; -1: all
    uint64_t bytesTaken_ = 0;
    DWORD sleepMs_ = 0;  // a slow encoder, so a test can interrupt a run midway
    bool hasRate_ = false, hasChannels_ = false;
    int32_t rate_ = 0, channels_ = 0;
    // Not initialised: only the first resultCount_ entries may be read.
    int32_t results_[kMaxResults];
    int32_t resultCount_ = 0, next_ = 0, calls_ = 0;
    uint8_t* adts_ = nullptr;
    size_t adtsSize_ = 0, adtsPos_ = 0;
    bool hasStreamConfig_ = false;
    uint8_t streamConfig_[kMaxStreamConfig] = {};
    int32_t streamConfigBytes_ = 0;
    // Reported when the control file gives stream_config without stream_frame or stream_aot.
    int32_t streamFrame_ = 2048, streamAot_ = kAacObjectTypeHe;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) LOG("aac attach");
    if (reason == DLL_PROCESS_DETACH) LOG("aac detach");
    return TRUE;
}

extern "C" AudioEncoder* M4A_CDECL CreateAudio3(int32_t channels, int32_t sampleRate,
                                                int32_t bitsPerSample, uint32_t inputFormat,
                                                uint32_t* outputFormat, const char* conf) {
    long fails = 0;
    FakeAacEncoder* encoder = nullptr;
    // A missing key or 0 creates the object. Any other number returns null, as a failed allocation
    // does, and the call is logged either way.
    if (!fake::ControlInt(CONTROL, "create_fails", &fails) || !fails)
        encoder = new (std::nothrow) FakeAacEncoder(channels, bitsPerSample);
    LOG("aac create obj=%p channels=%d rate=%d bits=%d input=%08X output=%08X conf=%s",
        static_cast<void*>(encoder), channels, sampleRate, bitsPerSample, inputFormat,
        outputFormat ? *outputFormat : 0u, conf ? conf : "(null)");
    return encoder;
}
// Callers find the exports by name at run time, where a wrong signature would go unnoticed; this
// stops the build instead.
static_assert(__is_same(decltype(&CreateAudio3), AacCreateAudio3Fn), "the contract's type");

#ifndef FAKE_NO_CHANNEL_INFO
extern "C" void M4A_CDECL GetDestChannelInfo(AudioEncoder* encoder, int32_t* sampleRate,
                                             int32_t* channels) {
    // Logged before ChannelInfo may overwrite them, so the log shows what the caller passed in.
    // Both pointers must be valid.
    LOG("aac channelinfo obj=%p rate=%d channels=%d", static_cast<void*>(encoder), *sampleRate,
        *channels);
    static_cast<FakeAacEncoder*>(encoder)->ChannelInfo(sampleRate, channels);
}
static_assert(__is_same(decltype(&GetDestChannelInfo), GetDestChannelInfoFn),
              "the contract's type");
#endif

extern "C" int32_t M4A_CDECL GetEncoderDelay(AudioEncoder* encoder, uint32_t* primingSamples,
                                             uint64_t* samplesTaken) {
    // Locals give the log values to print even when the caller passes null or no delay is stated;
    // the caller's variables change only on success.
    uint32_t priming = 0;
    uint64_t taken = 0;
    int32_t result = static_cast<FakeAacEncoder*>(encoder)->Delay(&priming, &taken) ? 1 : 0;
    LOG("aac delay obj=%p priming=%u taken=%I64u result=%d", static_cast<void*>(encoder),
        priming, taken, result);
    if (result && primingSamples) *primingSamples = priming;
    if (result && samplesTaken) *samplesTaken = taken;
    return result;
}
static_assert(__is_same(decltype(&GetEncoderDelay), GetEncoderDelayFn), "the contract's type");

extern "C" int32_t M4A_CDECL GetStreamConfig(AudioEncoder* encoder, uint8_t* config,
                                             int32_t capacity, int32_t* configBytes,
                                             int32_t* samplesPerFrame, int32_t* objectType) {
    int32_t bytes = 0, frame = 0, aot = 0;
    const int32_t result = static_cast<FakeAacEncoder*>(encoder)->StreamConfig(
                               config, capacity, &bytes, &frame, &aot)
                               ? 1
                               : 0;
    LOG("aac streamconfig obj=%p capacity=%d bytes=%d frame=%d aot=%d result=%d",
        static_cast<void*>(encoder), capacity, bytes, frame, aot, result);
    // These three pointers are written without a null check, and only on success.
    if (result) {
        *configBytes = bytes;
        *samplesPerFrame = frame;
        *objectType = aot;
    }
    return result;
}
static_assert(__is_same(decltype(&GetStreamConfig), GetStreamConfigFn), "the contract's type");
