// An MP4 file with one AAC audio track, written as the samples arrive.
//
// One opaque context per file. The bytes go to a Sink (sink.h) as they are laid out: samples
// straight into `mdat`, `moov` at close; only the sample sizes and one offset per chunk are
// kept. Failures have a kind (Error). A refused call changes nothing and the file goes on; a
// failed write, or no memory for a sample, is sticky: every later call returns false and close
// reports it. Nothing is shared between contexts, so several files can be written at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mp4w {

struct Mp4Writer;

// The only track a file has.
constexpr uint32_t kAudioTrackId = 1;

class Sink;

// Why a call failed.
enum class Error : uint8_t {
    kNone = 0,     // no call has failed
    kRefused,      // a bad call: no track, a wrong track, a value the file cannot hold
    kNoMemory,     // an allocation failed
    kWriteFailed,  // the sink did not take a write
};

// A file written to `sink`, which must outlive the writer. `creationTime` (seconds since
// 1904-01-01) goes into every header that has one. Null when there is no memory or the first
// bytes cannot be written.
Mp4Writer* Create(Sink* sink, uint64_t creationTime);

// Movie time scale (`mvhd`); 1000 until set. Used at close, so it may be set at any time.
bool SetTimeScale(Mp4Writer* writer, uint32_t scale);

// The audio track: every sample lasts `sampleDuration` ticks of `timeScale`. Returns
// kAudioTrackId, or 0 if the values cannot be stored or a track exists already.
uint32_t AddAudioTrack(Mp4Writer* writer, uint32_t timeScale, uint64_t sampleDuration,
                       uint8_t objectType);

// The audio profile byte of `iods`.
bool SetAudioProfileLevel(Mp4Writer* writer, uint8_t level);

// The DecoderSpecificInfo (AudioSpecificConfig) of the track; the bytes are copied. The sample
// entry takes the rate and channels it describes: for SBR the output's (signalled
// hierarchically or behind the LC core's fields), whatever the track's time scale.
bool SetEsConfiguration(Mp4Writer* writer, uint32_t track, const uint8_t* bytes,
                        uint32_t count);

// Appends one sample (sync, rendering offset 0, the track's fixed duration).
bool WriteSample(Mp4Writer* writer, uint32_t track, const uint8_t* bytes, uint32_t count);

// Gapless playback: the track's media starts with `primingSamples` samples to skip and holds
// `validSamples` real ones after them (track time scale). At close the file then gets an edit
// list, the `roll` sample group and an iTunSMPB tag; `tkhd` shows the valid length, `mvhd`
// the whole media (some demuxers clip at `mvhd` counted from the media's start).
// Refused (false, nothing changes) without a track, for 0 valid samples, and when priming plus
// valid samples exceed the samples written so far or leave more than 2^32-1 of padding. A later
// accepted call replaces an earlier one; if more samples are written afterwards the numbers are
// checked again at close, and the boxes are left out when they no longer fit.
bool SetGapless(Mp4Writer* writer, uint32_t primingSamples, uint64_t validSamples);

// Writes `moov`, completes the file and frees the context (also on failure). True only if
// every write since Create succeeded; `why`, when given, gets the sticky failure's kind (kNone
// on success). The sink is left as it is: its owner decides what an incomplete file becomes.
bool Close(Mp4Writer* writer, Error* why = nullptr);

// The kind of the most recent failed call, kNone while none has failed; a success does not
// clear it. Once the file has failed for good (a write, or memory for a sample) that kind
// stays, since every later call fails for the same reason. kRefused for a null writer.
Error LastError(const Mp4Writer* writer);

// Caps the heap bytes the context may hold from now on (tables, configuration; not the
// context itself): an allocation past it fails as a real shortage would. SIZE_MAX: no cap.
void SetMemoryLimit(Mp4Writer* writer, size_t bytes);

// Most heap bytes the context has held at once so far (itself, tables, configuration).
size_t PeakMemory(const Mp4Writer* writer);

}  // namespace mp4w
