// Bytes read at offsets: a file for the program, memory for the tests. The input kinds'
// sniffers, the WAV reader and the MP4 check read through one.
#pragma once

#include <stdint.h>

namespace byte_source {

// readAt reads exactly `bytes` bytes at `offset` or fails.
struct Source {
    void* context;
    bool (*readAt)(void* context, uint64_t offset, void* buffer, uint32_t bytes);
    uint64_t size;
};

}  // namespace byte_source
