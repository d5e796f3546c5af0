// FLAC files made with libFLAC's encoder for the inputs' tests, and the WAV layout the same
// samples have.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "FLAC/metadata.h"
#include "FLAC/stream_encoder.h"
#include "tests/support/test_support.h"

namespace m4atest {

constexpr uint32_t kRate = 44100;

// Interleaved samples over the whole range of `bits`, the extremes among them.
inline std::vector<int32_t> Signal(unsigned channels, unsigned bits, uint32_t frames) {
    const int64_t lowest = -(int64_t(1) << (bits - 1)), highest = (int64_t(1) << (bits - 1)) - 1;
    std::vector<int32_t> samples(size_t(frames) * channels);
    uint32_t state = 12345 + bits * 8 + channels;
    for (size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        int64_t v;
        if (i % 97 == 0) v = lowest;
        else if (i % 89 == 0) v = highest;
        else if (i / channels < frames / 3) v = int64_t(int32_t(state)) >> (32 - bits);  // noise
        else v = int64_t((i % 200) - 100) * (highest / 400);                             // a ramp
        samples[i] = int32_t(v);
    }
    return samples;
}

// What a WAV file of that depth holds: the container of whole bytes, the value at its top.
inline std::string WavBytes(const std::vector<int32_t>& samples, unsigned bits) {
    const unsigned width = (bits + 7) / 8;
    std::string out;
    for (int32_t v : samples) {
        const int64_t scaled = int64_t(v) * (int64_t(1) << (width * 8 - bits));
        if (width == 1) {
            out += char(uint8_t(scaled + 128));
        } else {
            for (unsigned b = 0; b < width; ++b) out += char(uint8_t(uint64_t(scaled) >> (8 * b)));
        }
    }
    return out;
}

struct MemoryFile {
    std::string bytes;
    size_t at = 0;
};

inline FLAC__StreamEncoderWriteStatus WriteToMemory(const FLAC__StreamEncoder*,
                                                    const FLAC__byte buffer[], size_t bytes,
                                                    uint32_t, uint32_t, void* context) {
    auto* file = static_cast<MemoryFile*>(context);
    if (file->bytes.size() < file->at + bytes) file->bytes.resize(file->at + bytes);
    file->bytes.replace(file->at, bytes, reinterpret_cast<const char*>(buffer), bytes);
    file->at += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

inline FLAC__StreamEncoderSeekStatus SeekInMemory(const FLAC__StreamEncoder*,
                                                  FLAC__uint64 offset, void* context) {
    static_cast<MemoryFile*>(context)->at = size_t(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

inline FLAC__StreamEncoderTellStatus TellInMemory(const FLAC__StreamEncoder*,
                                                  FLAC__uint64* offset, void* context) {
    *offset = static_cast<MemoryFile*>(context)->at;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// A FLAC file of the samples, with its total length and MD5 signature in STREAMINFO, in frames
// of 576 (so the samples span several frames and the last one is short), and `comments`
// ("NAME=value") in its Vorbis comment block.
inline std::string EncodeFlac(const std::vector<int32_t>& samples, unsigned channels,
                              unsigned bits, const std::vector<std::string>& comments = {}) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    EXPECT_NE(encoder, nullptr);
    if (!encoder) return "";
    FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    for (const std::string& comment : comments) {
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        entry.length = uint32_t(comment.size());
        entry.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(comment.data()));
        EXPECT_TRUE(FLAC__metadata_object_vorbiscomment_append_comment(tags, entry, true));
    }
    FLAC__stream_encoder_set_metadata(encoder, &tags, 1);
    FLAC__stream_encoder_set_channels(encoder, channels);
    FLAC__stream_encoder_set_bits_per_sample(encoder, bits);
    FLAC__stream_encoder_set_sample_rate(encoder, kRate);
    FLAC__stream_encoder_set_blocksize(encoder, 576);
    FLAC__stream_encoder_set_verify(encoder, true);
    MemoryFile file;
    EXPECT_EQ(FLAC__stream_encoder_init_stream(encoder, WriteToMemory, SeekInMemory, TellInMemory,
                                               nullptr, &file),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(encoder, samples.data(),
                                                         uint32_t(samples.size() / channels)));
    EXPECT_TRUE(FLAC__stream_encoder_finish(encoder));
    FLAC__stream_encoder_delete(encoder);
    FLAC__metadata_object_delete(tags);
    return file.bytes;
}

}  // namespace m4atest
