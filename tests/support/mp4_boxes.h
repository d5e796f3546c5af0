// Box headers over bytes in memory, for the writer's tests and the reader of whole files: enough
// to find a field by its box's path and to check that every box fits its parent exactly.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace m4atest {

struct Box {
    std::string type;
    uint64_t offset = 0;  // of the header, in the string
    uint64_t size = 0;
    uint32_t header = 0;  // 8, or 16 for the 64-bit size form
    uint64_t Payload() const { return offset + header; }
    uint64_t End() const { return offset + size; }
};

uint32_t ReadU32(const std::string& bytes, uint64_t at);
uint64_t ReadU64(const std::string& bytes, uint64_t at);

// The boxes that fill [begin, end) of `bytes` exactly; false with `error` when they do not (a
// size of 0, "to the end", is refused: nothing here writes it).
bool ReadBoxes(const uint8_t* bytes, uint64_t begin, uint64_t end, std::vector<Box>* boxes,
               std::string* error);
bool ReadBoxes(const std::string& bytes, uint64_t begin, uint64_t end, std::vector<Box>* boxes,
               std::string* error);

// The box at `path` ("moov/trak/mdia/mdhd") among the boxes of [begin, end), looking into the
// containers this writer makes; false when it is not there.
bool FindBox(const std::string& bytes, uint64_t begin, uint64_t end, const std::string& path,
             Box* found);

// Every container walked down to its leaves: "" when each box fits its parent exactly, else
// the first misfit. `types` gets every box type in file order, indented by depth.
std::string WalkAll(const std::string& bytes, uint64_t begin, uint64_t end, std::string* types);

}  // namespace m4atest
