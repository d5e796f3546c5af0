/*
 * Settles the full paths of one encoding and refuses a destination that could not be written at
 * the end. Resolve comes first, since CheckDestination takes the full paths it makes. The checks
 * go from the name alone to the file system, and the first that fails gives the message. They
 * describe only the moment they run, so the final rename can still fail and reports that itself.
 */
#include "m4a_encode/paths.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "m4a_encode/own_files.h"
#include "m4a_encode/text.h"

namespace paths {
namespace {

using failure::Fail;
using failure::Failure;
using own_files::Attributes;
using own_files::IsFolder;
using text::U8;

// What the name says, before the file system is asked.
Failure CheckName(const wchar_t* name, const wchar_t* path, const wchar_t* file) {
    // The whole name as given is searched, folders included.
    if (wcspbrk(name, L"*?"))
        return Fail("%s: a file name cannot hold the wildcards * or ?", U8(name));
    // The system turns a bare NUL into \\.\NUL when it makes the full path, which the prefix
    // catches; IsDeviceName adds forms with an extension, such as "aux.m4a".
    if (wcsncmp(path, L"\\\\.\\", 4) == 0 || own_files::IsDeviceName(file))
        return Fail("%s: that is the name of a device, not of a file", U8(name));
    // An empty file part means that the path ends in a separator.
    if (IsFolder(Attributes(path)) || !*file)
        return Fail("cannot replace %s: it is a folder", U8(name));
    // Both lengths count: 200 letters é are 200 characters but 400 bytes of UTF-8, and are
    // refused.
    size_t utf8 = strlen(U8(file));
    if (wcslen(file) > own_files::kFileNameChars || utf8 > own_files::kFileNameChars)
        return Fail("%s: the file name is too long (%u characters, %u bytes; at most %u)", U8(name),
                    unsigned(wcslen(file)), unsigned(utf8), unsigned(own_files::kFileNameChars));
    // A colon here would name a stream within a file. Separators cannot occur, as NameOf starts
    // after the last one.
    for (const wchar_t* c = file; *c; ++c)
        if (*c < 0x20 || wcschr(L"<>:\"|", *c))
            return Fail("%s: a file name cannot hold < > : \" | or control characters", U8(name));
    return Failure();
}

// An existing destination that is the input itself.
bool IsTheInput(const wchar_t* path, bool fromStdin, const wchar_t* inputPath) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Access 0 asks only for information about the file, so it opens even where another program
    // refuses to share reading.
    HANDLE existing = CreateFileW(path, 0, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
    bool same;
    if (fromStdin) {
        // Standard input may be redirected from the very file to be replaced. Its handle is not
        // ours to close.
        same = own_files::SameFile(GetStdHandle(STD_INPUT_HANDLE), existing);
    } else {
        HANDLE input = CreateFileW(inputPath, 0, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        // Compared while both handles are open, as a file index is only dependable that long. A
        // file that could not be opened counts as different.
        same = own_files::SameFile(input, existing);
        if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    }
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return same;
}

}  // namespace

Failure Resolve(const wchar_t* input, const wchar_t* output, bool fromStdin, wchar_t* inputPath,
                wchar_t* outputPath) {
    // Tested for stdin too, so the caller must pass some non-empty name for it.
    if (!*input) return Fail("the input file's name is empty");
    if (!*output) return Fail("the output file's name is empty");
    if (!fromStdin && !own_files::FullPath(input, inputPath))
        return Fail("%s: path too long", U8(input));
    if (!own_files::FullPath(output, outputPath)) return Fail("%s: path too long", U8(output));
    return Failure();
}

Failure CheckDestination(const wchar_t* name, const wchar_t* path, bool fromStdin,
                         const wchar_t* inputPath) {
    const wchar_t* file = own_files::NameOf(path);
    if (Failure failed = CheckName(name, path, file)) return failed;
    // Nothing is created at the destination before the end: another run may be putting its
    // output there this very moment.
    DWORD attributes = Attributes(path);
    // With nothing there to replace, only the folder has to exist, and the remaining checks do not
    // apply.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        thread_local wchar_t folder[own_files::kPathChars];
        own_files::FolderOf(path, folder);
        if (!IsFolder(Attributes(folder)))
            return Fail("cannot create %s: no such folder", U8(name));
        return Failure();
    }
    // The replacing rename would be refused on a read-only file.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return Fail("cannot replace %s: it is read-only", U8(name));
    if (IsTheInput(path, fromStdin, inputPath))
        return Fail("cannot replace %s: it is the input", U8(name));
    // The last step replaces it by a rename, which another program's open handle would refuse
    // once the encoding is done: ask as that rename will.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Asking for DELETE access removes nothing. It fails with a sharing violation when someone
    // holds the file open without delete sharing, just as the rename would.
    HANDLE existing = CreateFileW(path, DELETE, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            return Fail("cannot replace %s: another program has it open", U8(name));
        return Fail("cannot replace %s: %s", U8(name), text::SystemText(error));
    }
    CloseHandle(existing);
    return Failure();
}

}  // namespace paths
