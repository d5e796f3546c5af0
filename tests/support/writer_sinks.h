// Sinks for the writer's tests (fakes: memory only, no file). Each refuses a write that is
// neither an append at the end nor an overwrite of bytes already there, so a layout fault
// that leaves a hole shows as a failed write.
#pragma once

#include <stdint.h>

#include <string>

#include "mp4writer/sink.h"

namespace mp4wtest {

// Keeps every byte, as a file would.
class MemorySink : public mp4w::Sink {
public:
    bool Write(uint64_t offset, const void* data, size_t count) override;

    std::string bytes;
    std::string error;  // the first refused write
};

// Keeps nothing but the size laid out so far, the first kHeadSize bytes (`ftyp` and the
// `mdat` header) and whatever lies from KeepFrom's offset on, so a test can walk a file past
// 4 GiB without a disk and still read its `moov`.
class CountingSink : public mp4w::Sink {
public:
    static constexpr uint64_t kHeadSize = 64;

    bool Write(uint64_t offset, const void* data, size_t count) override;
    // Keeps the bytes from `offset` (at or past the current end) on, in `tail`.
    void KeepFrom(uint64_t offset) {
        tailFrom = offset;
        tail.clear();
    }

    uint64_t size = 0;
    std::string head;
    uint64_t tailFrom = UINT64_MAX;
    std::string tail;
    std::string error;
};

// A MemorySink whose write number `failAt` (counted from 1) and every later one fail; it
// counts the writes that still reach it after the first failure.
class FailingSink : public MemorySink {
public:
    explicit FailingSink(int failAt) : failAt_(failAt) {}
    bool Write(uint64_t offset, const void* data, size_t count) override;

    bool Failed() const { return calls_ >= failAt_; }
    int Calls() const { return calls_; }
    int CallsAfterFailure() const { return Failed() ? calls_ - failAt_ : 0; }

private:
    int failAt_;
    int calls_ = 0;
};

}  // namespace mp4wtest
