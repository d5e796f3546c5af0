// The file behind one of the module's writers: appends go through a 64 KiB buffer, so the
// sample path is a copy and a system call happens only when the buffer is full. Offsets are
// 64-bit. The first failure is sticky: every later write returns false at once.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "mp4writer/mp4_writer.h"
#include "mp4writer/sink.h"

namespace libmp4v2 {

class FileSink final : public mp4w::Sink {
public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // Creates or replaces `path`: kNone, kNoMemory (no buffer) or kWriteFailed (no file).
    mp4w::Error Open(const char* path);
    // Flushes, closes the handle and frees the buffer; true if the file is `complete` and no
    // write failed. Any other file is deleted.
    bool Close(bool complete);

    bool Write(uint64_t offset, const void* bytes, size_t count) override;

private:
    // Absolute offset of the next appended byte.
    uint64_t Position() const { return bufferStart_ + used_; }
    void Append(const void* bytes, size_t count);
    // Overwrites bytes written earlier.
    void Patch(uint64_t offset, const void* bytes, size_t count);
    void Flush();
    void WriteAll(const void* bytes, size_t count);
    bool Seek(uint64_t offset);

    HANDLE file_ = INVALID_HANDLE_VALUE;
    uint8_t* buffer_ = nullptr;
    size_t used_ = 0;
    uint64_t bufferStart_ = 0;  // file offset of buffer_[0]; the file pointer stays here
    bool failed_ = false;
};

}  // namespace libmp4v2
