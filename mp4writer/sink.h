// Where a writer's bytes go, in the manner of a pwrite callback: the layout code says where
// each byte belongs, so the same writer fills a file, memory in a test, or a sink that only
// counts. The writer asks for two kinds of write only: at the end of what it has written so
// far, and over bytes it wrote before (box sizes, the `mdat` header).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mp4w {

class Sink {
public:
    // Puts `count` bytes at `offset`. False when they did not get there; the writer then
    // stops writing to this sink and reports Error::kWriteFailed from then on.
    virtual bool Write(uint64_t offset, const void* bytes, size_t count) = 0;

protected:
    // Owned by whoever made it; the writer never deletes a sink.
    ~Sink() = default;
};

}  // namespace mp4w
