// A FAKE MP4 library module, built only for tests and installed as libmp4v2.dll into a test's
// plug-in folder. Its 47 operations have the exact argument types of the real table, so a
// caller that pushes the wrong sizes shows up in the values logged. A "file" is a plain file
// holding the samples back to back. Every getMP4Lib call hands out an interface of its own
// (each logged as self=), so a test can see which interface each call came through.
// Built three times: FAKE_NO_EXPORT names its export differently, so "getMP4Lib" is missing,
// and the .def of the "no gapless" build leaves out setMP4Gapless and getMP4LastError.
#include "contracts/mp4_library_interface.h"
#include "tests/fakes/fake_contract.h"
#include "tests/fakes/fake_io.h"

namespace {

#define CONTROL FAKE_MP4_CONTROL_ENV
#define LOG(...) fake::Log(FAKE_MP4_LOG_ENV, __VA_ARGS__)

struct FakeFile {
    HANDLE handle;
    char path[MAX_PATH];
    long writes;
};

// A bool comes back in AL from an MSVC-built module; the rest of EAX holds whatever was there.
// The fake's bool results carry garbage above AL, so a caller that reads more gets it wrong.
using Al = uint32_t;
Al Bool(bool value) { return 0xA5C3E700u | (value ? 1u : 0u); }
// Into the table's bool-returning slots; the call itself is the same either way.
template <typename Op, typename Fn>
Op AsBoolOp(Fn fn) {
    return reinterpret_cast<Op>(reinterpret_cast<void (*)()>(fn));
}

template <int Index>
int32_t M4A_THISCALL Unused(Mp4LibraryInterface* self) {
    LOG("mp4 unused self=%p index=%d", static_cast<void*>(self), Index);
    return 0;
}

void M4A_THISCALL Close(Mp4LibraryInterface* self, Mp4FileHandle file) {
    LOG("mp4 close self=%p file=%p", static_cast<void*>(self), file);
    FakeFile* f = static_cast<FakeFile*>(file);
    if (!f) return;
    CloseHandle(f->handle);
    // As a module that could not complete its file at close: the file is removed.
    long fails = 0;
    if (fake::ControlInt(CONTROL, "close_fails", &fails) && fails) DeleteFileA(f->path);
    free(f);
}

// write_fails_at=N: the N-th write (from 1) stores nothing and returns false; the others work.
Al M4A_THISCALL WriteSample(Mp4LibraryInterface* self, Mp4FileHandle file, Mp4TrackId track,
                            const uint8_t* bytes, uint32_t count) {
    LOG("mp4 write self=%p file=%p track=%u bytes=%p count=%u hash=%08X",
        static_cast<void*>(self), file, track, static_cast<const void*>(bytes), count,
        FakeHash(bytes, count));
    DWORD written = 0;
    FakeFile* f = static_cast<FakeFile*>(file);
    long failAt = 0;
    if (fake::ControlInt(CONTROL, "write_fails_at", &failAt) && ++f->writes == failAt)
        return Bool(false);
    return Bool(WriteFile(f->handle, bytes, count, &written, nullptr) && written == count);
}

Mp4FileHandle M4A_THISCALL Create(Mp4LibraryInterface* self, const char* path) {
    long fails = 0;
    FakeFile* f = nullptr;
    if (!fake::ControlInt(CONTROL, "create_fails", &fails) || !fails) {
        // Shared for reading and writing, so a test can hold the file open while it is written.
        HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            f = static_cast<FakeFile*>(malloc(sizeof *f));
            f->handle = handle;
            lstrcpynA(f->path, path, MAX_PATH);
            f->writes = 0;
        }
    }
    LOG("mp4 create self=%p file=%p path=%s", static_cast<void*>(self), static_cast<void*>(f),
        path);
    return f;
}

Al M4A_THISCALL SetTimeScale(Mp4LibraryInterface* self, Mp4FileHandle file, uint32_t scale) {
    LOG("mp4 timescale self=%p file=%p scale=%u", static_cast<void*>(self), file, scale);
    return Bool(true);
}

Mp4TrackId M4A_THISCALL AddAudioTrack(Mp4LibraryInterface* self, Mp4FileHandle file,
                                      uint32_t timeScale, uint64_t sampleDuration,
                                      uint8_t audioType) {
    long track = 1;
    fake::ControlInt(CONTROL, "track", &track);
    LOG("mp4 addtrack self=%p file=%p timescale=%u duration_hi=%u duration_lo=%u type=%u "
        "track=%u",
        static_cast<void*>(self), file, timeScale, uint32_t(sampleDuration >> 32),
        uint32_t(sampleDuration), unsigned(audioType), uint32_t(track));
    return Mp4TrackId(track);
}

Al M4A_THISCALL SetAudioProfileLevel(Mp4LibraryInterface* self, Mp4FileHandle file,
                                       uint8_t level) {
    LOG("mp4 profile self=%p file=%p level=%u", static_cast<void*>(self), file, unsigned(level));
    return Bool(true);
}

Al M4A_THISCALL SetTrackEsConfiguration(Mp4LibraryInterface* self, Mp4FileHandle file,
                                          Mp4TrackId track, const uint8_t* bytes,
                                          uint32_t count) {
    char hex[2 * 64 + 1] = "";
    for (uint32_t i = 0; i < count && i < 64; ++i) wsprintfA(hex + 2 * i, "%02X", bytes[i]);
    LOG("mp4 esconfig self=%p file=%p track=%u count=%u bytes=%s", static_cast<void*>(self),
        file, track, count, hex);
    return Bool(true);
}

#define U(i) Unused<i>
// The bool slots are filled at load (DllMain): a retyping cast cannot be constant-initialised.
Mp4LibraryTable g_table = {
    {U(0), U(1), U(2), U(3), U(4), U(5)},
    Close,
    {U(7), U(8), U(9), U(10), U(11), U(12), U(13), U(14), U(15), U(16), U(17), U(18),
     U(19), U(20), U(21), U(22), U(23), U(24), U(25), U(26), U(27), U(28), U(29), U(30),
     U(31), U(32), U(33), U(34), U(35), U(36), U(37), U(38), U(39), U(40)},
    nullptr,
    Create,
    nullptr,
    AddAudioTrack,
    nullptr,
    nullptr,
};
#undef U

Mp4LibraryInterface g_interfaces[64];
LONG g_handedOut;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_table.writeSample = AsBoolOp<Mp4WriteSampleOp>(WriteSample);
        g_table.setTimeScale = AsBoolOp<Mp4SetTimeScaleOp>(SetTimeScale);
        g_table.setAudioProfileLevel = AsBoolOp<Mp4SetAudioProfileLevelOp>(SetAudioProfileLevel);
        g_table.setTrackEsConfiguration =
            AsBoolOp<Mp4SetTrackEsConfigurationOp>(SetTrackEsConfiguration);
        LOG("mp4 attach");
    }
    if (reason == DLL_PROCESS_DETACH) LOG("mp4 detach");
    return TRUE;
}

#ifdef FAKE_NO_EXPORT
extern "C" Mp4LibraryInterface* M4A_CDECL getMP4Library() {
#else
extern "C" Mp4LibraryInterface* M4A_CDECL getMP4Lib() {
#endif
    long null = 0;
    Mp4LibraryInterface* lib = nullptr;
    if (!fake::ControlInt(CONTROL, "null_interface", &null) || !null) {
        lib = &g_interfaces[(InterlockedIncrement(&g_handedOut) - 1) % 64];
        lib->table = &g_table;
    }
    LOG("mp4 getMP4Lib self=%p", static_cast<void*>(lib));
    return lib;
}
#ifndef FAKE_NO_EXPORT
static_assert(__is_same(decltype(&getMP4Lib), GetMp4LibFn), "the contract's type");
#endif

extern "C" int32_t M4A_CDECL setMP4Gapless(Mp4FileHandle file, uint32_t primingSamples,
                                           uint64_t validSamples) {
    long refuses = 0;
    fake::ControlInt(CONTROL, "gapless_refuses", &refuses);
    int32_t result = refuses ? 0 : 1;
    LOG("mp4 gapless file=%p priming=%u valid_hi=%u valid_lo=%u result=%d", file,
        primingSamples, uint32_t(validSamples >> 32), uint32_t(validSamples), result);
    return result;
}
static_assert(__is_same(decltype(&setMP4Gapless), SetMp4GaplessFn), "the contract's type");

// last_error=N: the kind every call answers (0 without the key).
extern "C" int32_t __cdecl getMP4LastError(Mp4FileHandle file) {
    long kind = kMp4ErrorNone;
    fake::ControlInt(CONTROL, "last_error", &kind);
    LOG("mp4 lasterror file=%p result=%ld", file, kind);
    return int32_t(kind);
}
static_assert(__is_same(decltype(&getMP4LastError), GetMp4LastErrorFn), "the contract's type");
