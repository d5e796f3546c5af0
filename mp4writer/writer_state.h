// The context behind an Mp4Writer handle, shared by the sample path and the code that writes
// `moov` at close.
#pragma once

#include <stdint.h>

#include "block_array.h"
#include "mp4_writer.h"
#include "sink.h"

namespace mp4w {

// The writer's side of its sink: the offset of the next byte, big-endian fields, and the
// first failure, after which nothing more reaches the sink.
class Output {
public:
    void Attach(Sink* sink) { sink_ = sink; }
    bool Failed() const { return error_ != Error::kNone; }
    Error Failure() const { return error_; }
    // Sticky: the first kind stays.
    void Fail(Error kind) {
        if (!Failed()) error_ = kind;
    }
    uint64_t Position() const { return position_; }

    void Append(const void* bytes, size_t count);
    void U8(uint8_t v) { Append(&v, 1); }
    void U16(uint16_t v);
    void U24(uint32_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void Type(const char* fourCc) { Append(fourCc, 4); }
    void Zeros(size_t count);

    // Overwrites bytes written earlier (box sizes, the `mdat` header).
    void Patch(uint64_t offset, const void* bytes, size_t count);
    void PatchU32(uint64_t offset, uint32_t v);

private:
    Sink* sink_ = nullptr;
    uint64_t position_ = 0;
    Error error_ = Error::kNone;
};

// Sizes: 4 bytes a sample; 16384 of them (64 KiB) per block.
using SizeTable = BlockArray<uint32_t, 16384>;
// One offset per chunk (about a second each): 8 bytes, 4096 per block.
using ChunkTable = BlockArray<uint64_t, 4096>;

struct Mp4Writer {
    MemoryCount memory;
    Output out;
    Error refusal = Error::kNone;  // the latest failure of a call that left the file usable
    uint64_t reservedOffset = 0;  // 8 bytes before the `mdat` header, for a 64-bit size
    uint64_t creationTime = 0;    // seconds since 1904-01-01, as given at creation

    uint32_t movieTimeScale = 1000;
    uint8_t audioProfileLevel = 0xFF;

    bool hasTrack = false;
    uint32_t mediaTimeScale = 0;
    uint32_t sampleDuration = 0;
    uint32_t samplesPerChunk = 0;
    uint8_t objectType = 0;
    uint8_t* esConfig = nullptr;
    uint32_t esConfigSize = 0;

    // Samples. While every size is equal only the one size is kept; the table is filled in
    // at the first different size.
    uint32_t sampleCount = 0;
    uint32_t commonSize = 0;
    bool sizesDiffer = false;
    SizeTable sizes;
    uint32_t largestSample = 0;
    uint64_t totalBytes = 0;

    ChunkTable chunks;
    uint32_t chunkFill = 0;  // samples in the open chunk

    // Gapless playback: the first `primingSamples` of the media are the encoder's delay and
    // `validSamples` after them are real (media time scale). Only set by an accepted call.
    bool gapless = false;
    uint32_t primingSamples = 0;
    uint64_t validSamples = 0;

    uint32_t SampleSize(uint32_t index) const {
        return sizesDiffer ? sizes.Get(index) : commonSize;
    }
    uint64_t MediaDuration() const { return uint64_t(sampleCount) * sampleDuration; }
    // End padding, when the gapless numbers fit the media written so far; false otherwise.
    bool GaplessPadding(uint64_t* padding) const {
        uint64_t media = MediaDuration();
        if (!gapless || validSamples == 0 || primingSamples > media ||
            validSamples > media - primingSamples)
            return false;
        *padding = media - primingSamples - validSamples;
        return *padding <= UINT32_MAX;
    }
    uint32_t ChunkSamples(uint32_t chunk) const {
        uint32_t last = chunks.Count() - 1;
        return chunk < last ? samplesPerChunk : sampleCount - last * samplesPerChunk;
    }
};

// Writes `moov` at the end of the file and patches the `mdat` header.
void WriteMovie(Mp4Writer* w);

// a * b / c rounded up, in full 128-bit precision; UINT64_MAX if the result does not fit.
uint64_t MulDivCeil(uint64_t a, uint64_t b, uint64_t c);

// What `mp4a` needs from an AudioSpecificConfig.
struct AudioFormat {
    uint16_t channels;
    uint32_t sampleRate;
};
// Falls back to `fallback` for anything the bytes do not say.
AudioFormat ReadAudioFormat(const uint8_t* config, uint32_t size, AudioFormat fallback);

}  // namespace mp4w
