// libmp4v2.dll: the Mp4LibraryTable over the MP4 writer. A file handle is an libmp4v2::File
// (the writer and its file), so every interface accepts every handle, and files share nothing
// but the note of the latest failure.
#include "contracts/mp4_library_interface.h"

#include <type_traits>

#include "libmp4v2/mp4_file.h"

namespace {

libmp4v2::File* File(Mp4FileHandle file) { return static_cast<libmp4v2::File*>(file); }
mp4w::Mp4Writer* Writer(Mp4FileHandle file) { return libmp4v2::Writer(File(file)); }

// The kind of the latest failed call on any file, for a caller that holds no handle (the file
// closed, or never made). Constant-initialised; stored whole, as files may be on two threads.
int32_t g_latestFailure = kMp4ErrorNone;

void Note(mp4w::Error kind) { __atomic_store_n(&g_latestFailure, int32_t(kind), __ATOMIC_RELAXED); }

// `ok`, after noting the file's error kind when the call failed.
bool Noted(Mp4FileHandle file, bool ok) {
    if (!ok) Note(mp4w::LastError(Writer(file)));
    return ok;
}

// The table's other entries: they do nothing and report failure.
int32_t M4A_THISCALL Unused(Mp4LibraryInterface*) { return 0; }

// The table has no way to report a failed close; the sticky error already made every later
// write sample return false, and the note says why.
void M4A_THISCALL Close(Mp4LibraryInterface*, Mp4FileHandle file) {
    mp4w::Error why;
    if (file && !libmp4v2::Close(File(file), &why)) Note(why);
}

bool M4A_THISCALL WriteSample(Mp4LibraryInterface*, Mp4FileHandle file, Mp4TrackId track,
                              const uint8_t* bytes, uint32_t count) {
    return Noted(file, mp4w::WriteSample(Writer(file), track, bytes, count));
}

Mp4FileHandle M4A_THISCALL Create(Mp4LibraryInterface*, const char* path) {
    mp4w::Error why;
    libmp4v2::File* file = libmp4v2::Create(path, &why);
    if (!file) Note(why);
    return file;
}

bool M4A_THISCALL SetTimeScale(Mp4LibraryInterface*, Mp4FileHandle file, uint32_t scale) {
    return Noted(file, mp4w::SetTimeScale(Writer(file), scale));
}

Mp4TrackId M4A_THISCALL AddAudioTrack(Mp4LibraryInterface*, Mp4FileHandle file, uint32_t timeScale,
                                      uint64_t sampleDuration, uint8_t audioType) {
    Mp4TrackId track = mp4w::AddAudioTrack(Writer(file), timeScale, sampleDuration, audioType);
    Noted(file, track != 0);
    return track;
}

bool M4A_THISCALL SetAudioProfileLevel(Mp4LibraryInterface*, Mp4FileHandle file, uint8_t level) {
    return Noted(file, mp4w::SetAudioProfileLevel(Writer(file), level));
}

bool M4A_THISCALL SetTrackEsConfiguration(Mp4LibraryInterface*, Mp4FileHandle file,
                                          Mp4TrackId track, const uint8_t* bytes, uint32_t count) {
    return Noted(file, mp4w::SetEsConfiguration(Writer(file), track, bytes, count));
}

#define U Unused
constexpr Mp4LibraryTable kTable = {
    {U, U, U, U, U, U},
    Close,  // 6
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
     U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},  // 7-40
    WriteSample,                                          // 41
    Create,                                               // 42
    SetTimeScale,                                         // 43
    AddAudioTrack,                                        // 44
    SetAudioProfileLevel,                                 // 45
    SetTrackEsConfiguration,                              // 46
};
#undef U

// Constant-initialised: no constructor runs at load. Every getMP4Lib call hands out this one.
Mp4LibraryInterface g_interface = {&kTable};

}  // namespace

extern "C" Mp4LibraryInterface* M4A_CDECL getMP4Lib() { return &g_interface; }

// Optional beside the table (SetMp4GaplessFn); 1 when stored, 0 when refused.
extern "C" int32_t M4A_CDECL setMP4Gapless(Mp4FileHandle file, uint32_t primingSamples,
                                           uint64_t validSamples) {
    return Noted(file, mp4w::SetGapless(Writer(file), primingSamples, validSamples)) ? 1 : 0;
}

// Optional beside the table (GetMp4LastErrorFn): why the file's latest failed call failed, or
// for no file the latest failure of any.
extern "C" int32_t M4A_CDECL getMP4LastError(Mp4FileHandle file) {
    if (!file) return __atomic_load_n(&g_latestFailure, __ATOMIC_RELAXED);
    return int32_t(mp4w::LastError(Writer(file)));
}

// Each export has exactly its contract's type (the table's entries are checked by kTable's
// initialiser: a function of another type does not convert).
static_assert(std::is_same<decltype(&getMP4Lib), GetMp4LibFn>::value, "getMP4Lib");
static_assert(std::is_same<decltype(&setMP4Gapless), SetMp4GaplessFn>::value, "setMP4Gapless");
static_assert(std::is_same<decltype(&getMP4LastError), GetMp4LastErrorFn>::value,
              "getMP4LastError");
static_assert(int32_t(mp4w::Error::kNone) == kMp4ErrorNone &&
                  int32_t(mp4w::Error::kRefused) == kMp4ErrorRefused &&
                  int32_t(mp4w::Error::kNoMemory) == kMp4ErrorNoMemory &&
                  int32_t(mp4w::Error::kWriteFailed) == kMp4ErrorWriteFailed,
              "the writer's kinds are the contract's numbers");
