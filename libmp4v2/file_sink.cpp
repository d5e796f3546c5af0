#include "file_sink.h"

#include <stdlib.h>
#include <string.h>

namespace libmp4v2 {

mp4w::Error FileSink::Open(const char* path) {
    buffer_ = static_cast<uint8_t*>(malloc(kBufferSize));
    if (!buffer_) return mp4w::Error::kNoMemory;
    // DELETE: a file that cannot be completed is removed through this handle at close.
    file_ = CreateFileA(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        free(buffer_);
        buffer_ = nullptr;
        return mp4w::Error::kWriteFailed;
    }
    return mp4w::Error::kNone;
}

bool FileSink::Close(bool complete) {
    if (!complete) failed_ = true;
    Flush();
    if (file_ != INVALID_HANDLE_VALUE && failed_) {
        // Nobody can tell a file cut short from a whole one by its name: it goes.
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file_, FileDispositionInfo, &disposition, sizeof disposition);
    }
    if (file_ != INVALID_HANDLE_VALUE && !CloseHandle(file_)) failed_ = true;
    file_ = INVALID_HANDLE_VALUE;
    free(buffer_);
    buffer_ = nullptr;
    return !failed_;
}

void FileSink::WriteAll(const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (count > 0 && !failed_) {
        DWORD chunk = count > 0x40000000u ? 0x40000000u : DWORD(count);
        DWORD written = 0;
        // A short write on a full disk reports success with fewer bytes: that is a failure too.
        if (!WriteFile(file_, p, chunk, &written, nullptr) || written == 0) {
            failed_ = true;
            return;
        }
        p += written;
        count -= written;
    }
}

void FileSink::Flush() {
    if (failed_ || used_ == 0) return;
    WriteAll(buffer_, used_);
    bufferStart_ += used_;
    used_ = 0;
}

void FileSink::Append(const void* bytes, size_t count) {
    if (failed_) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t room = kBufferSize - used_;
    if (count <= room) {
        memcpy(buffer_ + used_, p, count);
        used_ += count;
        return;
    }
    memcpy(buffer_ + used_, p, room);
    used_ = kBufferSize;
    p += room;
    count -= room;
    Flush();
    if (count >= kBufferSize) {
        // Larger than the buffer: straight to the file, no second copy.
        WriteAll(p, count);
        if (!failed_) bufferStart_ += count;
        return;
    }
    if (failed_) return;
    memcpy(buffer_, p, count);
    used_ = count;
}

bool FileSink::Seek(uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) failed_ = true;
    return !failed_;
}

void FileSink::Patch(uint64_t offset, const void* bytes, size_t count) {
    if (failed_) return;
    if (offset >= bufferStart_ && offset + count <= Position()) {
        memcpy(buffer_ + (offset - bufferStart_), bytes, count);
        return;
    }
    // Reaches into what is already on disk: write it there, then return to the end.
    Flush();
    if (!Seek(offset)) return;
    WriteAll(bytes, count);
    Seek(bufferStart_);
}

bool FileSink::Write(uint64_t offset, const void* bytes, size_t count) {
    if (failed_) return false;
    if (offset == Position()) Append(bytes, count);
    else if (offset < Position() && count <= Position() - offset) Patch(offset, bytes, count);
    else failed_ = true;  // a gap: the writer never leaves one
    return !failed_;
}

}  // namespace libmp4v2
