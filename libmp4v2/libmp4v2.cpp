// libmp4v2.dll: the Mp4LibraryTable over the MP4 writer. A file handle is an mp4file::File
// (the writer and its file), so every interface accepts every handle, and files share nothing.
#include "components/mp4_library_interface.h"
#include "libmp4v2/mp4_file.h"

namespace {

mp4file::File* File(Mp4FileHandle file) { return static_cast<mp4file::File*>(file); }
mp4w::Mp4Writer* Writer(Mp4FileHandle file) { return mp4file::Writer(File(file)); }

// The table's other entries: they do nothing and report failure.
int32_t M4A_THISCALL Unused(Mp4LibraryInterface*) { return 0; }

// The table has no way to report a failed close; the sticky error already made every later
// write sample return false.
void M4A_THISCALL Close(Mp4LibraryInterface*, Mp4FileHandle file) {
    if (file) mp4file::Close(File(file));
}

bool M4A_THISCALL WriteSample(Mp4LibraryInterface*, Mp4FileHandle file, Mp4TrackId track,
                              const uint8_t* bytes, uint32_t count) {
    return mp4w::WriteSample(Writer(file), track, bytes, count);
}

Mp4FileHandle M4A_THISCALL Create(Mp4LibraryInterface*, const char* path) {
    return mp4file::Create(path);
}

bool M4A_THISCALL SetTimeScale(Mp4LibraryInterface*, Mp4FileHandle file, uint32_t scale) {
    return mp4w::SetTimeScale(Writer(file), scale);
}

Mp4TrackId M4A_THISCALL AddAudioTrack(Mp4LibraryInterface*, Mp4FileHandle file,
                                      uint32_t timeScale, uint64_t sampleDuration,
                                      uint8_t audioType) {
    return mp4w::AddAudioTrack(Writer(file), timeScale, sampleDuration, audioType);
}

bool M4A_THISCALL SetAudioProfileLevel(Mp4LibraryInterface*, Mp4FileHandle file,
                                       uint8_t level) {
    return mp4w::SetAudioProfileLevel(Writer(file), level);
}

bool M4A_THISCALL SetTrackEsConfiguration(Mp4LibraryInterface*, Mp4FileHandle file,
                                          Mp4TrackId track, const uint8_t* bytes,
                                          uint32_t count) {
    return mp4w::SetEsConfiguration(Writer(file), track, bytes, count);
}

#define U Unused
constexpr Mp4LibraryTable kTable = {
    {U, U, U, U, U, U},
    Close,  // 6
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
     U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},  // 7-40
    WriteSample,              // 41
    Create,                   // 42
    SetTimeScale,             // 43
    AddAudioTrack,            // 44
    SetAudioProfileLevel,     // 45
    SetTrackEsConfiguration,  // 46
};
#undef U

// Constant-initialised: no constructor runs at load. Every getMP4Lib call hands out this one.
Mp4LibraryInterface g_interface = {&kTable};

}  // namespace

extern "C" Mp4LibraryInterface* __cdecl getMP4Lib() { return &g_interface; }

// Optional beside the table (SetMp4GaplessFn); 1 when stored, 0 when refused.
extern "C" int32_t __cdecl setMP4Gapless(Mp4FileHandle file, uint32_t primingSamples,
                                         uint64_t validSamples) {
    return mp4w::SetGapless(Writer(file), primingSamples, validSamples) ? 1 : 0;
}
static_assert(__is_same(decltype(&setMP4Gapless), SetMp4GaplessFn), "the contract's type");

// Optional beside the table (GetMp4LastErrorFn): why the file's latest failed call failed.
extern "C" int32_t M4A_CDECL getMP4LastError(Mp4FileHandle file) {
    return int32_t(mp4w::LastError(Writer(file)));
}
static_assert(__is_same(decltype(&getMP4LastError), GetMp4LastErrorFn), "the contract's type");
static_assert(int32_t(mp4w::Error::kNone) == kMp4ErrorNone &&
                  int32_t(mp4w::Error::kRefused) == kMp4ErrorRefused &&
                  int32_t(mp4w::Error::kNoMemory) == kMp4ErrorNoMemory &&
                  int32_t(mp4w::Error::kWriteFailed) == kMp4ErrorWriteFailed,
              "the writer's kinds are the contract's numbers");
