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

}  // namespace m4atest
