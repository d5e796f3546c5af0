// The file behind one writer: appends go through a 64 KiB buffer, so the sample path is a
// copy and a system call happens only when the buffer is full. Offsets are 64-bit. The first
// failure is sticky: later writes do nothing and Failed() stays true.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "block_array.h"

namespace mp4w {

class FileSink {
public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // Creates or replaces `path`.
    bool Open(const char* path, MemoryCount* memory);
    // Flushes, closes the handle and frees the buffer; true if nothing ever failed. A file
    // with a failed write is deleted.
    bool Close(MemoryCount* memory);

    bool Failed() const { return failed_; }
    void Fail() { failed_ = true; }
    // Absolute offset of the next appended byte.
    uint64_t Position() const { return bufferStart_ + used_; }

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
    void Flush();
    void WriteAll(const void* bytes, size_t count);
    bool Seek(uint64_t offset);

    HANDLE file_ = INVALID_HANDLE_VALUE;
    uint8_t* buffer_ = nullptr;
    size_t used_ = 0;
    uint64_t bufferStart_ = 0;  // file offset of buffer_[0]; the file pointer stays here
    bool failed_ = false;
};

}  // namespace mp4w
