// The MP4 library module ("libmp4v2.dll", beside the plug-in) as the plug-in calls it: its
// export "getMP4Lib" returns an object whose first field points to a table of 47 operations
// laid out the way an MSVC-built module presents virtual functions (thiscall: the object in
// ECX, callee pops). Only entries 6 and 41-46 are called; the argument types below are exact,
// because with callee-pop a wrong size (a 32-bit duration, a missing argument) corrupts the
// caller's stack. A file handle is the module's own, valid from create until close.
//
// The contract in one rule: whatever the module could not complete is not left on disk. Close
// has no result, so a module that cannot make the whole file (a write failed at any time,
// `moov` could not be written) removes it at close; a caller that finds no file after close
// knows the output failed.
#pragma once

#include <stdint.h>

#include "contracts/calling_convention.h"

constexpr char kMp4LibraryFile[] = "libmp4v2.dll";
constexpr char kGetMp4LibExport[] = "getMP4Lib";
constexpr char kSetMp4GaplessExport[] = "setMP4Gapless";

struct Mp4LibraryInterface;
using Mp4FileHandle = void*;  // 0 = no file
using Mp4TrackId = uint32_t;

// Entries nobody calls: they do nothing and report failure.
using Mp4UnusedOp = int32_t(M4A_THISCALL*)(Mp4LibraryInterface* self);

// 6, close: writes the file's index (`moov`), closes it and ends the handle, also after a
// failure; a file that is not complete and whole is deleted, not left behind (see above).
using Mp4CloseOp = void(M4A_THISCALL*)(Mp4LibraryInterface* self, Mp4FileHandle file);
// 41, write sample: appends `count` bytes as the track's next sample (one AAC frame, without
// its ADTS header); false when it is not stored. Errors are sticky: after the first failure
// every later call on the file returns false and close removes the file.
using Mp4WriteSampleOp = bool(M4A_THISCALL*)(Mp4LibraryInterface* self, Mp4FileHandle file,
                                             Mp4TrackId track, const uint8_t* bytes,
                                             uint32_t count);
// 42, create: a new file at `path` (8-bit system code page), replacing one that is there; the
// handle, or 0 when the file cannot be made, and then no file is left.
using Mp4CreateOp = Mp4FileHandle(M4A_THISCALL*)(Mp4LibraryInterface* self, const char* path);
// 43, set time scale: the movie's ticks per second (the plug-in asks for 90000); false when
// not stored.
using Mp4SetTimeScaleOp = bool(M4A_THISCALL*)(Mp4LibraryInterface* self, Mp4FileHandle file,
                                              uint32_t scale);
// 44, add audio track: the file's one track, at `timeScale` ticks per second, every sample
// `sampleDuration` ticks long, of MPEG-4 object type `audioType` (0x40, MPEG-4 audio); its id,
// or 0 when refused (values it cannot hold, a track already there).
using Mp4AddAudioTrackOp = Mp4TrackId(M4A_THISCALL*)(Mp4LibraryInterface* self,
                                                     Mp4FileHandle file, uint32_t timeScale,
                                                     uint64_t sampleDuration, uint8_t audioType);
// 45, set audio profile level: the audio profile byte the file declares for its audio (the
// plug-in gives 0x0F); false when not stored.
using Mp4SetAudioProfileLevelOp = bool(M4A_THISCALL*)(Mp4LibraryInterface* self,
                                                      Mp4FileHandle file, uint8_t level);
// 46, set ES configuration: the track's decoder configuration (the AudioSpecificConfig), its
// `count` bytes copied; false when not stored.
using Mp4SetTrackEsConfigurationOp = bool(M4A_THISCALL*)(Mp4LibraryInterface* self,
                                                         Mp4FileHandle file, Mp4TrackId track,
                                                         const uint8_t* bytes, uint32_t count);

// The bool results arrive in AL only (an MSVC-built module leaves the rest of EAX as it was);
// bool as the return type makes the caller read just that byte.
struct Mp4LibraryTable {
    Mp4UnusedOp unused0to5[6];
    Mp4CloseOp close;                                         // 6
    Mp4UnusedOp unused7to40[34];
    Mp4WriteSampleOp writeSample;                             // 41
    Mp4CreateOp create;                                       // 42
    Mp4SetTimeScaleOp setTimeScale;                           // 43
    Mp4AddAudioTrackOp addAudioTrack;                         // 44
    Mp4SetAudioProfileLevelOp setAudioProfileLevel;           // 45
    Mp4SetTrackEsConfigurationOp setTrackEsConfiguration;     // 46
};
static_assert(sizeof(Mp4LibraryTable) == 47 * sizeof(void*), "47 entries");

struct Mp4LibraryInterface {
    const Mp4LibraryTable* table;
};

// "getMP4Lib": cdecl, no arguments; the interface, or null.
using GetMp4LibFn = Mp4LibraryInterface*(M4A_CDECL*)();

// Optional export "setMP4Gapless" beside "getMP4Lib" (cdecl): the file's audio starts with
// `primingSamples` samples to skip and holds `validSamples` real ones (both in the track's time
// scale); called once, after the last sample and before close. At close the module then writes
// the edit list, the `roll` sample group and the iTunSMPB tag; `tkhd` and the edit show the
// valid length, `mvhd` spans the whole media (a player that counts `mvhd` from the media's
// start would otherwise drop the last frames). Returns 1 when stored, 0 when refused (no file,
// no track, 0 valid samples, priming plus valid samples beyond the samples written, or more
// than 2^32-1 samples of padding); a refused or never-made call leaves the file exactly as
// without it. A module without the export writes no gapless information.
using SetMp4GaplessFn = int32_t(M4A_CDECL*)(Mp4FileHandle file, uint32_t primingSamples,
                                          uint64_t validSamples);

// Optional export "getMP4LastError" (cdecl): why the file's most recent failed call failed, one
// of the numbers below, valid from create until close. A success does not clear it, and a
// failed write or no memory for a sample stays, since every later call on that file then fails
// for the same reason. For a null file: the kind of the latest failed call on any file in the
// process, a failed create or close included, which is what a caller that holds no handle (a
// host, after the plug-in has closed the file) can ask; kMp4ErrorNone while none has failed.
// A module without this export says nothing about its failures.
constexpr char kGetMp4LastErrorExport[] = "getMP4LastError";
enum : int32_t {
    kMp4ErrorNone = 0,         // no call has failed
    kMp4ErrorRefused = 1,      // a bad call (no or wrong track, a value refused); the file goes on
    kMp4ErrorNoMemory = 2,     // an allocation failed
    kMp4ErrorWriteFailed = 3,  // the file could not be written (e.g. a full disk)
};
using GetMp4LastErrorFn = int32_t(M4A_CDECL*)(Mp4FileHandle file);
