// The calls on one file: create, track set-up, the sample path, close.
#include "mp4_writer.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "writer_state.h"

namespace mp4w {
namespace {

bool Usable(const Mp4Writer* w) { return w && !w->out.Failed(); }

// A call that fails and leaves the file as it was; false, for the caller's return.
bool Refuse(Mp4Writer* w, Error kind = Error::kRefused) {
    w->refusal = kind;
    return false;
}

// A failure the file does not recover from; false, for the caller's return.
bool Stop(Mp4Writer* w, Error kind) {
    w->out.Fail(kind);
    return false;
}

// The context lives in malloc'd memory: no operator new, whose failure would abort the host.
Mp4Writer* NewWriter() {
    void* place = malloc(sizeof(Mp4Writer));
    return place ? new (place) Mp4Writer : nullptr;
}

void Destroy(Mp4Writer* w) {
    w->sizes.Release(&w->memory);
    w->chunks.Release(&w->memory);
    w->memory.Release(w->esConfig, w->esConfigSize);
    w->~Mp4Writer();
    free(w);
}

bool Begin(Mp4Writer* w, Sink* sink, uint64_t creationTime) {
    w->out.Attach(sink);
    w->creationTime = creationTime;
    Output& s = w->out;
    s.U32(28);
    s.Type("ftyp");
    s.Type("M4A ");  // major brand
    s.U32(0);        // minor version
    s.Type("M4A ");
    s.Type("mp42");
    s.Type("isom");
    // Room for a 64-bit `mdat` size, so a file past 4 GiB needs no data moved at close.
    w->reservedOffset = s.Position();
    s.U32(8);
    s.Type("free");
    s.U32(0);  // `mdat` size, patched at close; 0 = "to the end of the file" until then
    s.Type("mdat");
    return !s.Failed();
}

}  // namespace

Mp4Writer* Create(Sink* sink, uint64_t creationTime) {
    if (!sink) return nullptr;
    Mp4Writer* w = NewWriter();
    if (w && !Begin(w, sink, creationTime)) {
        Destroy(w);
        return nullptr;
    }
    return w;
}

bool SetTimeScale(Mp4Writer* w, uint32_t scale) {
    if (!Usable(w)) return false;
    if (scale == 0) return Refuse(w);
    w->movieTimeScale = scale;
    return true;
}

uint32_t AddAudioTrack(Mp4Writer* w, uint32_t timeScale, uint64_t sampleDuration,
                       uint8_t objectType) {
    if (!Usable(w)) return 0;
    // `stts` holds 32-bit durations; a zero time scale has no meaning.
    if (w->hasTrack || timeScale == 0 || sampleDuration == 0 || sampleDuration > UINT32_MAX) {
        Refuse(w);
        return 0;
    }
    w->hasTrack = true;
    w->mediaTimeScale = timeScale;
    w->sampleDuration = uint32_t(sampleDuration);
    w->objectType = objectType;
    // A chunk closes once its duration reaches one second.
    w->samplesPerChunk = uint32_t((uint64_t(timeScale) + sampleDuration - 1) / sampleDuration);
    return kAudioTrackId;
}

bool SetAudioProfileLevel(Mp4Writer* w, uint8_t level) {
    if (!Usable(w)) return false;
    w->audioProfileLevel = level;
    return true;
}

bool SetEsConfiguration(Mp4Writer* w, uint32_t track, const uint8_t* bytes, uint32_t count) {
    if (!Usable(w)) return false;
    // The descriptor sits in a 24-bit-length-limited `esds`; keep it far below that.
    if (!w->hasTrack || track != kAudioTrackId || (count && !bytes) || count > 0xFFFF)
        return Refuse(w);
    uint8_t* copy = nullptr;
    if (count) {
        copy = static_cast<uint8_t*>(w->memory.Allocate(count));
        if (!copy) return Refuse(w, Error::kNoMemory);  // the earlier configuration stays
        memcpy(copy, bytes, count);
    }
    w->memory.Release(w->esConfig, w->esConfigSize);
    w->esConfig = copy;
    w->esConfigSize = count;
    return true;
}

bool WriteSample(Mp4Writer* w, uint32_t track, const uint8_t* bytes, uint32_t count) {
    if (!Usable(w)) return false;
    if (!w->hasTrack || track != kAudioTrackId || (count && !bytes)) return Refuse(w);
    // `stsz` counts in 32 bits: the file cannot take another sample.
    if (w->sampleCount == UINT32_MAX) return Stop(w, Error::kRefused);
    if (w->chunkFill == 0 && !w->chunks.Append(w->out.Position(), &w->memory))
        return Stop(w, Error::kNoMemory);
    if (w->sampleCount == 0) {
        w->commonSize = count;
    } else if (!w->sizesDiffer && count != w->commonSize) {
        for (uint32_t i = 0; i < w->sampleCount; ++i)
            if (!w->sizes.Append(w->commonSize, &w->memory)) return Stop(w, Error::kNoMemory);
        w->sizesDiffer = true;
    }
    if (w->sizesDiffer && !w->sizes.Append(count, &w->memory)) return Stop(w, Error::kNoMemory);

    w->out.Append(bytes, count);
    ++w->sampleCount;
    w->totalBytes += count;
    if (count > w->largestSample) w->largestSample = count;
    if (++w->chunkFill == w->samplesPerChunk) w->chunkFill = 0;
    return !w->out.Failed();
}

bool SetGapless(Mp4Writer* w, uint32_t primingSamples, uint64_t validSamples) {
    if (!Usable(w)) return false;
    if (!w->hasTrack) return Refuse(w);
    bool was = w->gapless;
    uint32_t wasPriming = w->primingSamples;
    uint64_t wasValid = w->validSamples;
    w->gapless = true;
    w->primingSamples = primingSamples;
    w->validSamples = validSamples;
    uint64_t padding;
    if (w->GaplessPadding(&padding)) return true;
    // Refused: whatever was accepted before stays.
    w->gapless = was;
    w->primingSamples = wasPriming;
    w->validSamples = wasValid;
    return Refuse(w);
}

bool Close(Mp4Writer* w, Error* why) {
    if (!w) {
        if (why) *why = Error::kRefused;
        return false;
    }
    if (!w->out.Failed()) WriteMovie(w);
    if (why) *why = w->out.Failure();
    bool ok = !w->out.Failed();
    Destroy(w);
    return ok;
}

Error LastError(const Mp4Writer* w) {
    if (!w) return Error::kRefused;
    return w->out.Failed() ? w->out.Failure() : w->refusal;
}

void SetMemoryLimit(Mp4Writer* w, size_t bytes) {
    if (w) w->memory.limit = bytes;
}

size_t PeakMemory(const Mp4Writer* w) { return w ? sizeof(Mp4Writer) + w->memory.peak : 0; }

}  // namespace mp4w
