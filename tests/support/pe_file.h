// Reads the export and import tables of a PE file, so tests can check a module's face.
#pragma once

#include <string>
#include <vector>

namespace m4atest {

struct PeTables {
    bool ok = false;
    std::string error;
    std::vector<std::string> exports;  // export names, in table order
    std::vector<std::string> imports;  // imported DLL names, as written
};

PeTables ReadPeTables(const std::string& path);

// The imported DLLs that are not in `allowed` (compared without regard to case); empty when the
// module needs nothing else.
std::vector<std::string> ImportsBeyond(const PeTables& tables,
                                       const std::vector<std::string>& allowed);

}  // namespace m4atest
