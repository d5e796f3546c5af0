// What the installed files answer a Windows program, for install_test.py:
//   release_probe plugin DLL    the plug-in loaded as a host loads it: GetAudioTypes3's answers
//   release_probe version FILE  the file's version resource, as Explorer shows it
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/plugin_exports.h"

namespace {

// Loads a plug-in and prints its answers for index 0 and 1, or prints a file's version numbers and
// strings, as the first argument chooses. Results go to stdout as one line per fact. The exit code
// is 0 on success, 1 when the file cannot be loaded or read as needed, and 2 for wrong usage.
int Plugin(const char* path) {
    m4atest::PluginExports p = m4atest::LoadPlugin(path);
    if (!p.module) {
        fprintf(stderr, "release_probe: cannot load %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    if (!p.Complete()) {
        fprintf(stderr, "release_probe: %s lacks one of the five exports\n", path);
        return 1;
    }
    char description[1024] = "";
    uint32_t format = p.getAudioTypes3(0, description);
    char none[1024] = "";
    uint32_t beyond = p.getAudioTypes3(1, none);
    // The precision in %.4s matters because the code has no terminating zero: 0x2041344D prints as
    // its four bytes in memory order, "M4A ".
    printf("format %.4s\ndescription %s\nindex 1 %08x\n", reinterpret_cast<char*>(&format),
           description, static_cast<unsigned>(beyond));
    return 0;
}

int Version(const char* path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    // Holds at least one byte; a size of 0 is turned away before the block is used.
    std::vector<char> block(size ? size : 1);
    if (!size || !GetFileVersionInfoA(path, 0, size, block.data())) {
        fprintf(stderr, "release_probe: %s has no version resource\n", path);
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // VerQueryValueA returns pointers into the block, so the block must outlive them.
    if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(*fixed))
        return 1;
    // Each 32-bit half packs two 16-bit parts: 0x00010002 prints as 1.2.
    printf("fixed %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
           (unsigned)LOWORD(fixed->dwFileVersionLS));
    for (const char* key : {"FileVersion", "FileDescription", "ProductVersion"}) {
        char* text = nullptr;
        // Only the string table for US English in Unicode (0409, 04b0) is read. A missing or empty
        // string is left out and does not fail the run.
        std::string query = std::string("\\StringFileInfo\\040904b0\\") + key;
        if (VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&text),
                           &length) &&
            length)
            printf("%s %s\n", key, text);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !strcmp(argv[1], "plugin")) return Plugin(argv[2]);
    if (argc == 3 && !strcmp(argv[1], "version")) return Version(argv[2]);
    fprintf(stderr, "usage: release_probe plugin DLL | version FILE\n");
    return 2;
}
