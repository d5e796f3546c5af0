// What the fake companion modules and their tests agree on (see README.md here). The fakes
// read their behaviour from a control file and append what they were given to a log file;
// both paths come from the environment, so a child process that loads a fake obeys the same
// test.
#pragma once

#include <stdint.h>

// Fake AAC encoder module (enc_aac.dll).
#define FAKE_ENC_AAC_CONTROL_ENV "FAKE_ENC_AAC_CONTROL"
#define FAKE_ENC_AAC_LOG_ENV "FAKE_ENC_AAC_LOG"
// Fake MP4 library module (libmp4v2.dll).
#define FAKE_MP4_CONTROL_ENV "FAKE_MP4_CONTROL"
#define FAKE_MP4_LOG_ENV "FAKE_MP4_LOG"

// Byte `index` of the frame the fake AAC encoder hands out on its `call`-th EncodeChunk
// (counted from 0 per object) in results mode.
inline uint8_t FakeFrameByte(int32_t call, int32_t index) {
    return uint8_t(call * 37 + index * 11 + 5);
}

// FNV-1a over a sample, as the fake MP4 module logs it.
inline uint32_t FakeHash(const uint8_t* bytes, uint32_t count) {
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}
