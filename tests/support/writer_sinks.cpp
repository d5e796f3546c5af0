/*
 * Takes a writer's output in memory, either whole or as a running size with a head and a tail. An
 * append extends what is kept, an overwrite patches it in place, and other writes return false,
 * with the first refusal described in the error text. The failing variant passes calls on to the
 * whole-file sink until its chosen one.
 */
#include "tests/support/writer_sinks.h"

#include <string.h>

namespace mp4wtest {
namespace {

std::string Refused(uint64_t offset, size_t count, uint64_t size) {
    return "write of " + std::to_string(count) + " bytes at " + std::to_string(offset) +
           " with " + std::to_string(size) + " written";
}

// Copies the part of [offset, offset + count) that falls on `kept`, which starts at `from`.
void Overlay(std::string* kept, uint64_t from, uint64_t offset, const void* data, size_t count) {
    uint64_t begin = offset > from ? offset : from;
    uint64_t end = offset + count;
    uint64_t keptEnd = from + kept->size();
    if (end > keptEnd) end = keptEnd;
    if (begin >= end) return;
    memcpy(&(*kept)[size_t(begin - from)], static_cast<const char*>(data) + (begin - offset),
           size_t(end - begin));
}

}  // namespace

bool MemorySink::Write(uint64_t offset, const void* data, size_t count) {
    if (offset == bytes.size()) {
        bytes.append(static_cast<const char*>(data), count);
        return true;
    }
    // Comparing with the space left, not with offset + count, keeps a huge count from wrapping
    // around.
    if (offset < bytes.size() && count <= bytes.size() - offset) {
        memcpy(&bytes[size_t(offset)], data, count);
        return true;
    }
    if (error.empty()) error = Refused(offset, count, bytes.size());
    return false;
}

bool CountingSink::Write(uint64_t offset, const void* data, size_t count) {
    if (offset == size) {
        size += count;
        if (head.size() < kHeadSize) {
            size_t room = size_t(kHeadSize) - head.size();
            head.append(static_cast<const char*>(data), count < room ? count : room);
        }
        if (size > tailFrom) {
            // Only the part at or past tailFrom.
            uint64_t skip = tailFrom > offset ? tailFrom - offset : 0;
            // With tailFrom 100, a write of 30 bytes at 90 skips 10 and keeps 20.
            tail.append(static_cast<const char*>(data) + skip, size_t(count - skip));
        }
        return true;
    }
    if (offset > size || count > size - offset) {
        if (error.empty()) error = Refused(offset, count, size);
        return false;
    }
    // Head and tail may each hold only part of the overwritten range, or none of it.
    Overlay(&head, 0, offset, data, count);
    if (tailFrom != UINT64_MAX) Overlay(&tail, tailFrom, offset, data, count);
    return true;
}

bool FailingSink::Write(uint64_t offset, const void* data, size_t count) {
    // Returns before the base class sees the write, so a planned failure leaves error untouched.
    if (++calls_ >= failAt_) return false;
    return MemorySink::Write(offset, data, count);
}

}  // namespace mp4wtest
