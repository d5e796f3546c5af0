// Bytes in memory as a byte_source::Source, for the host's readers (the WAV reader, the MP4
// check).
// Header-only, as the readers' tests link nothing else of the support library's own.
#pragma once

#include <string.h>

#include <string>

#include "m4a_encode/byte_source.h"

namespace m4atest {

class MemorySource {
public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;

    // Valid while this object lives.
    byte_source::Source Source() { return {this, ReadAt, bytes_.size()}; }
    // A read asked for bytes past the end (and failed).
    bool ReadPastEnd() const { return readPastEnd_; }

private:
    static bool ReadAt(void* context, uint64_t offset, void* buffer, uint32_t count) {
        MemorySource* self = static_cast<MemorySource*>(context);
        const std::string& bytes = self->bytes_;
        if (offset > bytes.size() || count > bytes.size() - offset) {
            self->readPastEnd_ = true;
            return false;
        }
        memcpy(buffer, bytes.data() + offset, count);
        return true;
    }

    const std::string& bytes_;
    bool readPastEnd_ = false;
};

}  // namespace m4atest
