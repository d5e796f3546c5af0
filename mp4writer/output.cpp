/*
 * Lays out big-endian integers and raw bytes through the sink, either at the running end of the
 * file or over earlier bytes; the first failed write silences both paths, so callers can check
 * once after many calls.
 */
#include "writer_state.h"

namespace mp4w {

void Output::Append(const void* bytes, size_t count) {
    if (Failed()) return;
    if (!sink_->Write(position_, bytes, count)) error_ = Error::kWriteFailed;
    position_ += count;
}

void Output::U16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Append(b, 2);
}

void Output::U24(uint32_t v) {
    uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Append(b, 3);
}

void Output::U32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Append(b, 4);
}

void Output::U64(uint64_t v) {
    U32(uint32_t(v >> 32));
    U32(uint32_t(v));
}

// Goes out in pieces of at most 16 bytes: 24 becomes 16 then 8, and 0 writes nothing.
void Output::Zeros(size_t count) {
    static const uint8_t kZeros[16] = {};
    while (count > 0) {
        size_t n = count < sizeof kZeros ? count : sizeof kZeros;
        Append(kZeros, n);
        count -= n;
    }
}

// Leaves position_ alone, so the next Append still lands at the end.
void Output::Patch(uint64_t offset, const void* bytes, size_t count) {
    if (Failed()) return;
    if (!sink_->Write(offset, bytes, count)) error_ = Error::kWriteFailed;
}

void Output::PatchU32(uint64_t offset, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Patch(offset, b, 4);
}

}  // namespace mp4w
