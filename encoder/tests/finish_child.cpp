// A small host for tests that need a Wine process of their own (e.g. one that is not root):
//   finish_child PLUGIN_DLL TEMP_FOLDER DESTINATION FRAME_LENGTHS
// Sets TMP, encodes frames of the given lengths (comma-separated, from the fake AAC module),
// finishes onto DESTINATION and destroys the encoder. Prints one line per message box
// ("box|caption|text|type|owner") and the temporary folder's files before and after destroy.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/support/import_patch.h"
#include "tests/support/plugin_exports.h"

namespace {

int WINAPI PrintBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    printf("box|%s|%s|%u|%p\n", caption, text, type, static_cast<void*>(owner));
    return IDOK;
}

void PrintTempFiles(const char* when, const char* folder) {
    char pattern[MAX_PATH];
    wsprintfA(pattern, "%s*", folder);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            printf("temp|%s|%s|%lu\n", when, data.cFileName, data.nFileSizeLow);
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: finish_child PLUGIN_DLL TEMP_FOLDER DESTINATION LENGTHS\n");
        return 2;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    _setmode(_fileno(stdout), _O_BINARY);  // plain \n lines for the test to read
    SetEnvironmentVariableA("TMP", argv[2]);
    SetEnvironmentVariableA("TEMP", argv[2]);
    HMODULE plugin = LoadLibraryA(argv[1]);
    if (!plugin) {
        printf("error|cannot load %s (%lu)\n", argv[1], GetLastError());
        return 2;
    }
    m4atest::PatchImport(plugin, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&PrintBox));
    auto create = m4atest::Export<CreateAudio3Fn>(plugin, "CreateAudio3");
    auto finish = m4atest::Export<FinishAudio3Fn>(plugin, "FinishAudio3");
    uint32_t format = kFormatM4a;
    AudioEncoder* encoder = create(2, 44100, 16, kFormatPcm, &format, nullptr);
    if (!encoder) {
        printf("error|no encoder\n");
        return 2;
    }
    static char output[65536];
    int32_t used;
    for (char* at = argv[4]; *at;) {
        char* end;
        strtol(at, &end, 10);
        if (end == at) break;
        printf("frame|%d\n", encoder->EncodeChunk(0, output, 0, &used, output, sizeof output));
        at = end + (*end == ',');
    }
    finish(argv[3], encoder);
    PrintTempFiles("finished", argv[2]);
    TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    PrintTempFiles("destroyed", argv[2]);
    fflush(stdout);
    return 0;
}
