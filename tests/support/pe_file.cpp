/*
 * Lists the exported names and imported DLLs of a 32-bit PE file by parsing its bytes, without
 * loading it as a module. ReadPeTables checks the headers, copies the section table into an Image,
 * then follows the export and import directories. These hold relative virtual addresses, so each
 * one goes through Image::Offset before Read or ReadString can use it, and the sections must be in
 * place first. ImportsBeyond then compares the DLL names with a list.
 */
#include "pe_file.h"

#include <string.h>

#include <algorithm>
#include <windows.h>

#include "test_support.h"

namespace m4atest {
namespace {

class Image {
public:
    explicit Image(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}

    template <typename T>
    bool Read(size_t offset, T* value) const {
        // Testing the offset first keeps the subtraction from going below zero, and nothing is
        // added that could wrap.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        memcpy(value, bytes_.data() + offset, sizeof(T));
        return true;
    }
    bool ReadString(size_t offset, std::string* text) const {
        if (offset >= bytes_.size()) return false;
        // The terminator must lie inside the file; text that runs to the last byte without one is
        // refused.
        auto end = std::find(bytes_.begin() + offset, bytes_.end(), '\0');
        if (end == bytes_.end()) return false;
        text->assign(bytes_.begin() + offset, end);
        return true;
    }
    // File offset of a relative virtual address, through the section table.
    bool Offset(DWORD rva, size_t* offset) const {
        for (const IMAGE_SECTION_HEADER& s : sections_) {
            // A virtual size of 0 falls back to the raw size. Example: a section at address 0x1000
            // with raw data at 0x400 maps 0x1234 to 0x634. The result is not checked against the
            // file size here; Read and ReadString do that.
            DWORD size = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) {
                *offset = rva - s.VirtualAddress + s.PointerToRawData;
                return true;
            }
        }
        return false;
    }
    // Filled by ReadPeTables; while it is empty, Offset finds nothing.
    std::vector<IMAGE_SECTION_HEADER> sections_;

private:
    std::vector<char> bytes_;
};

}  // namespace

PeTables ReadPeTables(const std::string& path) {
    PeTables tables;
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
        tables.error = "cannot read " + path;
        return tables;
    }
    Image image(bytes);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    // The Magic test turns away 64-bit images, whose optional header has another layout than the
    // 32-bit struct read here.
    if (!image.Read(0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !image.Read(dos.e_lfanew, &nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        tables.error = "not a 32-bit PE file";
        return tables;
    }
    // The sections follow the optional header, whose length the file itself states. With e_lfanew
    // 128 and a 224-byte optional header the table starts at 128 + 24 + 224 = 376.
    size_t sectionTable = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                          nt.FileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        if (!image.Read(sectionTable + i * sizeof section, &section)) {
            tables.error = "bad section table";
            return tables;
        }
        image.sections_.push_back(section);
    }

    const IMAGE_DATA_DIRECTORY& exportDir =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // An address of 0 means the module has no such directory, which is not an error: the list just
    // stays empty.
    if (exportDir.VirtualAddress) {
        size_t at;
        IMAGE_EXPORT_DIRECTORY dir;
        if (!image.Offset(exportDir.VirtualAddress, &at) || !image.Read(at, &dir)) {
            tables.error = "bad export directory";
            return tables;
        }
        // AddressOfNames leads to an array of 4-byte addresses, one per name, so each name takes
        // two translations. Functions exported by ordinal alone have no entry here.
        for (DWORD i = 0; i < dir.NumberOfNames; ++i) {
            size_t nameAt, textAt;
            DWORD nameRva;
            std::string name;
            if (!image.Offset(dir.AddressOfNames, &nameAt) ||
                !image.Read(nameAt + i * 4, &nameRva) || !image.Offset(nameRva, &textAt) ||
                !image.ReadString(textAt, &name)) {
                tables.error = "bad export name";
                return tables;
            }
            tables.exports.push_back(name);
        }
    }

    const IMAGE_DATA_DIRECTORY& importDir =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (importDir.VirtualAddress) {
        size_t at;
        if (!image.Offset(importDir.VirtualAddress, &at)) {
            tables.error = "bad import directory";
            return tables;
        }
        for (;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            IMAGE_IMPORT_DESCRIPTOR descriptor;
            if (!image.Read(at, &descriptor)) {
                tables.error = "bad import descriptor";
                return tables;
            }
            // The import table carries no count; a descriptor without a name ends it.
            if (descriptor.Name == 0) break;
            size_t nameAt;
            std::string name;
            if (!image.Offset(descriptor.Name, &nameAt) || !image.ReadString(nameAt, &name)) {
                tables.error = "bad import name";
                return tables;
            }
            tables.imports.push_back(name);
        }
    }
    // Set only after both tables were read. On an early return the lists may hold the entries read
    // so far, so test ok before using them.
    tables.ok = true;
    return tables;
}

std::vector<std::string> ImportsBeyond(const PeTables& tables,
                                       const std::vector<std::string>& allowed) {
    auto lower = [](std::string s) {
        // The cast matters: tolower is undefined for negative char values other than EOF.
        for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::vector<std::string> beyond;
    for (const std::string& dll : tables.imports) {
        bool known = false;
        for (const std::string& name : allowed) known = known || lower(name) == lower(dll);
        // The DLL keeps the spelling and order of the import table.
        if (!known) beyond.push_back(dll);
    }
    return beyond;
}

}  // namespace m4atest
