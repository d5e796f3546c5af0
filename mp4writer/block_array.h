// A growable table in fixed-size blocks: appending never moves what is stored (no realloc of
// a large array, no doubling of the peak), and a failed allocation is a false result.
#pragma once

#include <stdint.h>
#include <stdlib.h>

namespace mp4w {

// Heap bytes held by one writer, for its peak-memory figure, under an optional cap.
struct MemoryCount {
    size_t now = 0;
    size_t peak = 0;
    size_t limit = SIZE_MAX;

    // Testing now against limit first keeps the subtraction from wrapping. With limit 100 and now
    // 90, 10 more bytes fit and 11 do not.
    bool Fits(size_t more) const { return now <= limit && more <= limit - now; }
    void* Allocate(size_t bytes) {
        void* p = Fits(bytes) ? malloc(bytes) : nullptr;
        if (p) {
            now += bytes;
            if (now > peak) peak = now;
        }
        return p;
    }
    // Only growth is checked against the cap. On failure null is returned, and the old block stays
    // valid and counted.
    void* Reallocate(void* old, size_t oldBytes, size_t bytes) {
        bool fits = bytes <= oldBytes || Fits(bytes - oldBytes);
        void* p = fits ? realloc(old, bytes) : nullptr;
        if (p) {
            // When shrinking, the unsigned difference wraps, but the sum still comes out right:
            // now 100, resized from 40 to 10, gives 70.
            now += bytes - oldBytes;
            if (now > peak) peak = now;
        }
        return p;
    }
    // The size must match what was allocated, or the running total drifts.
    void Release(void* p, size_t bytes) {
        if (!p) return;
        free(p);
        now -= bytes;
    }
};

template <typename T, uint32_t kBlockSize>
class BlockArray {
public:
    uint32_t Count() const { return count_; }

    bool Append(T value, MemoryCount* memory) {
        if (count_ == UINT32_MAX) return false;
        uint32_t slot = count_ % kBlockSize;
        // Slot 0 means no block has room yet. With blocks of 4, the fifth value has count_ 4 and
        // needs block 1. A failure leaves count_ unchanged.
        if (slot == 0 && !AddBlock(memory)) return false;
        blocks_[count_ / kBlockSize][slot] = value;
        ++count_;
        return true;
    }

    // There is no range check: index must be below Count().
    T Get(uint32_t index) const { return blocks_[index / kBlockSize][index % kBlockSize]; }

    // Frees the blocks before the table that points to them, then resets to empty so that
    // appending can start again.
    void Release(MemoryCount* memory) {
        for (uint32_t i = 0; i < blockCount_; ++i) memory->Release(blocks_[i], BlockBytes());
        memory->Release(blocks_, blockCapacity_ * sizeof(T*));
        blocks_ = nullptr;
        blockCount_ = blockCapacity_ = count_ = 0;
    }

private:
    static constexpr size_t BlockBytes() { return size_t(kBlockSize) * sizeof(T); }

    bool AddBlock(MemoryCount* memory) {
        if (blockCount_ == blockCapacity_) {
            // Table capacity goes 16, 32, 64; only the block pointers may move, not the values.
            uint32_t capacity = blockCapacity_ ? blockCapacity_ * 2 : 16;
            void* grown = memory->Reallocate(blocks_, blockCapacity_ * sizeof(T*),
                                             capacity * sizeof(T*));
            if (!grown) return false;
            blocks_ = static_cast<T**>(grown);
            blockCapacity_ = capacity;
        }
        T* block = static_cast<T*>(memory->Allocate(BlockBytes()));
        if (!block) return false;
        blocks_[blockCount_++] = block;
        return true;
    }

    T** blocks_ = nullptr;
    uint32_t blockCount_ = 0;
    uint32_t blockCapacity_ = 0;
    uint32_t count_ = 0;
};

}  // namespace mp4w
