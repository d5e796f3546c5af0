/*
 * Builds the encoder text from the program's version and the version resources of two binaries.
 * EncoderText calls Describe for each path; Describe loads the resource and has Value look up one
 * string at a time. Where the resource or a string is missing, that binary's part becomes its
 * generic name with "(version unknown)".
 */
#include "m4a_encode/version_info.h"

#include <windows.h>

#include <vector>

#include "m4a_encode/text.h"

namespace version_info {
namespace {

// A string of the resource's first language block; "" when absent.
std::string Value(const std::vector<uint8_t>& block, const wchar_t* key) {
    struct Translation {
        WORD language, codePage;
    }* translations = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &size) ||
        size < sizeof(Translation))
        return std::string();
    wchar_t query[96];
    // The block is named by language and code page, four hex digits each: 0x0409 and 0x04b0 give
    // 040904b0.
    _snwprintf(query, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
               translations[0].codePage, key);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&value), &size) || !size)
        return std::string();
    // `value` points into `block`, so the text has to be copied out while the block is alive.
    return text::Utf8(value);
}

}  // namespace

std::string Describe(const wchar_t* path, const char* name, bool productFirst) {
    DWORD ignored = 0;
    DWORD bytes = GetFileVersionInfoSizeW(path, &ignored);
    std::vector<uint8_t> block(bytes);
    if (bytes && GetFileVersionInfoW(path, 0, bytes, block.data())) {
        // Name and number come from the same pair of keys; if either is empty, the other pair is
        // not tried.
        std::string what = Value(block, productFirst ? L"ProductName" : L"FileDescription");
        std::string number = Value(block, productFirst ? L"ProductVersion" : L"FileVersion");
        if (!what.empty() && !number.empty()) return what + " " + number;
    }
    return std::string(name) + " (version unknown)";
}

std::string EncoderText(const char* programVersion, const wchar_t* pluginPath,
                        const wchar_t* aacModulePath) {
    return std::string("m4a-encode ") + programVersion + ", " +
           Describe(pluginPath, "the plug-in", false) + ", " +
           Describe(aacModulePath, "the AAC module", true);
}

}  // namespace version_info
