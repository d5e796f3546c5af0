#include "m4a_encode/gather.h"

#include <wchar.h>
#include <windows.h>

#include <algorithm>

#include "m4a_encode/console.h"
#include "m4a_encode/input.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/text.h"

namespace gather {
namespace {

using failure::Fail;
using failure::Failure;
using text::U8;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The separator the user writes in `path`: a slash when it holds slashes only.
wchar_t SeparatorOf(const std::wstring& path) {
    return path.find(L'/') != std::wstring::npos && path.find(L'\\') == std::wstring::npos
               ? L'/'
               : L'\\';
}

std::wstring Joined(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    wchar_t last = folder[folder.size() - 1];
    if (IsSeparator(last) || last == L':') return folder + name;
    return folder + SeparatorOf(folder) + name;
}

// One input found: its path as the user sees it, and its folder below the folder named
// (with a separator; "" for a loose file or the named folder itself).
struct Found {
    std::wstring path, relative, folder;
};

bool ByName(const std::wstring& a, const std::wstring& b) {
    int c = _wcsicmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

// The inputs of `folder` in the order of their names, then (with `recursive`) each
// subfolder's, in the order of theirs; `skipped` counts the subfolders left alone.
bool ListFolder(const std::wstring& folder, const std::wstring& relative, bool recursive,
                std::vector<Found>* found, unsigned* skipped) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Joined(folder, L"*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    std::vector<std::wstring> files, folders;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
                folders.push_back(data.cFileName);
        } else if (input::IsInputName(data.cFileName)) {
            files.push_back(data.cFileName);
        }
    } while (FindNextFileW(search, &data));
    FindClose(search);
    std::sort(files.begin(), files.end(), ByName);
    std::sort(folders.begin(), folders.end(), ByName);
    for (const std::wstring& name : files)
        found->push_back({Joined(folder, name), relative, folder});
    if (!recursive) {
        *skipped += unsigned(folders.size());
        return true;
    }
    const wchar_t separator = SeparatorOf(folder);
    for (const std::wstring& name : folders)
        if (!ListFolder(Joined(folder, name), relative + name + separator, true, found, skipped))
            return false;
    return true;
}

// A file named on the command line: one an input kind claims, or one that is missing (its
// encoding then says so). Anything else may be a user's file of another kind.
Failure CheckNamedFile(const wchar_t* path) {
    std::string what;
    if (own_files::Attributes(path) == INVALID_FILE_ATTRIBUTES || input::Claimed(path, &what))
        return Failure();
    return Fail("%s: %s; nothing was encoded", U8(path), what.c_str());
}

// The files named and those of the folders named, in order.
Failure Inputs(const options::Options& options, std::vector<Found>* inputs) {
    for (const wchar_t* arg : options.inputs) {
        if (!own_files::IsFolder(own_files::Attributes(arg))) {
            if (Failure failed = CheckNamedFile(arg)) return failed;
            inputs->push_back({arg, L"", L""});
            continue;
        }
        const size_t before = inputs->size();
        unsigned skipped = 0;
        if (!ListFolder(arg, L"", options.recursive, inputs, &skipped))
            return Fail("cannot read the folder %s: %s", U8(arg), text::SystemText(GetLastError()));
        if (skipped)
            console::Warn("%s: %u subfolder%s not searched (-r searches them)", U8(arg), skipped,
                          skipped == 1 ? "" : "s");
        if (inputs->size() == before)
            console::Warn("%s: no %s files in this folder", U8(arg),
                          input::Extensions("or").c_str());
    }
    if (inputs->empty()) return Fail("no input files");
    return Failure();
}

// The entry of `input`, its output named after it.
Failure EntryOf(const options::Options& options, const Found& input, Entry* entry) {
    static wchar_t path[own_files::kPathChars];
    entry->input = input.path;
    entry->album = input.folder;
    if (options.output) {
        std::wstring name = own_files::NameOf(input.path.c_str());
        size_t dot = name.rfind(L'.');
        if (dot != std::wstring::npos && dot != 0) name.resize(dot);
        std::wstring relative = input.relative;
        // The output folder's separators, as the user typed that name.
        const wchar_t separator = SeparatorOf(options.output);
        for (wchar_t& c : relative)
            if (IsSeparator(c)) c = separator;
        entry->output = Joined(options.output, relative + name + L".m4a");
    } else {
        if (!options::DefaultOutput(input.path.c_str(), path))
            return Fail("%s: path too long", U8(input.path.c_str()));
        entry->output = path;
    }
    if (!own_files::FullPath(entry->output.c_str(), path))
        return Fail("%s: path too long", U8(entry->output.c_str()));
    entry->fullOutput = path;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(input.path.c_str(), GetFileExInfoStandard, &data))
        entry->weight = double((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow) + 1;
    return Failure();
}

// Two entries into one file, or into names that differ only in case, named.
Failure SharedOutput(const std::vector<Entry>& entries) {
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int c = _wcsicmp(entries[a].fullOutput.c_str(), entries[b].fullOutput.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    for (size_t i = 1; i < order.size(); ++i) {
        const Entry& a = entries[order[i - 1]];
        const Entry& b = entries[order[i]];
        if (_wcsicmp(a.fullOutput.c_str(), b.fullOutput.c_str()) != 0) continue;
        if (a.fullOutput == b.fullOutput)
            return failure::FailWith(failure::kExitUsage,
                                     "%s and %s would both be encoded into %s; nothing was "
                                     "encoded",
                                     U8(a.input.c_str()), U8(b.input.c_str()),
                                     U8(a.output.c_str()));
        return failure::FailWith(failure::kExitUsage,
                                 "%s and %s would be encoded into %s and %s, names that differ "
                                 "only in case (one file where case is ignored); nothing was "
                                 "encoded",
                                 U8(a.input.c_str()), U8(b.input.c_str()), U8(a.output.c_str()),
                                 U8(b.output.c_str()));
    }
    return Failure();
}

// Every folder of `path` (a full path to a file) made, from the top down.
Failure MakeFolders(const std::wstring& path, const std::wstring& shown) {
    for (size_t at = path.find_first_of(L"\\/", 3); at != std::wstring::npos;
         at = path.find_first_of(L"\\/", at + 1)) {
        const std::wstring folder = path.substr(0, at);
        if (own_files::IsFolder(own_files::Attributes(folder.c_str()))) continue;
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return Fail("cannot make the folder for %s: %s", U8(shown.c_str()),
                        text::SystemText(GetLastError()));
    }
    return Failure();
}

}  // namespace

Failure Entries(const options::Options& options, std::vector<Entry>* entries) {
    std::vector<Found> inputs;
    if (Failure failed = Inputs(options, &inputs)) return failed;
    for (const Found& input : inputs) {
        Entry entry;
        if (Failure failed = EntryOf(options, input, &entry)) return failed;
        entries->push_back(entry);
    }
    if (Failure failed = SharedOutput(*entries)) return failed;
    if (options.output)
        for (const Entry& entry : *entries)
            if (Failure failed = MakeFolders(entry.fullOutput, entry.output)) return failed;
    return Failure();
}

}  // namespace gather
