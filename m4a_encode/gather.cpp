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

std::wstring Joined(const std::wstring& folder, const wchar_t* name) {
    if (folder.empty()) return name;
    wchar_t last = folder[folder.size() - 1];
    return last == L'\\' || last == L'/' || last == L':' ? folder + name : folder + L"\\" + name;
}

// A folder's inputs in the order of their names; its subfolders are left alone.
bool ListFolder(const wchar_t* folder, std::vector<std::wstring>* names) {
    std::wstring pattern = Joined(folder, L"*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            input::IsInputName(found.cFileName))
            names->push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names->begin(), names->end(), [](const std::wstring& a, const std::wstring& b) {
        int c = _wcsicmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return true;
}

// The files named and those of the folders named, in order.
Failure Inputs(const options::Options& options, std::vector<std::wstring>* inputs) {
    for (const wchar_t* arg : options.inputs) {
        if (!own_files::IsFolder(own_files::Attributes(arg))) {
            inputs->push_back(arg);
            continue;
        }
        std::vector<std::wstring> names;
        if (!ListFolder(arg, &names))
            return Fail("cannot read the folder %s: %s", U8(arg), text::SystemText(GetLastError()));
        if (names.empty())
            console::Warn("%s: no %s files in this folder", U8(arg),
                          input::Extensions("or").c_str());
        for (const std::wstring& name : names) inputs->push_back(Joined(arg, name.c_str()));
    }
    if (inputs->empty()) return Fail("no input files");
    return Failure();
}

// The entry of `input`, its output named after it.
Failure EntryOf(const options::Options& options, const std::wstring& input, Entry* entry) {
    static wchar_t path[own_files::kPathChars];
    entry->input = input;
    if (options.output) {
        std::wstring name = own_files::NameOf(input.c_str());
        size_t dot = name.rfind(L'.');
        if (dot != std::wstring::npos && dot != 0) name.resize(dot);
        entry->output = Joined(options.output, (name + L".m4a").c_str());
    } else {
        if (!options::DefaultOutput(input.c_str(), path))
            return Fail("%s: path too long", U8(input.c_str()));
        entry->output = path;
    }
    if (!own_files::FullPath(entry->output.c_str(), path))
        return Fail("%s: path too long", U8(entry->output.c_str()));
    entry->fullOutput = path;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(input.c_str(), GetFileExInfoStandard, &data))
        entry->weight = double((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow) + 1;
    return Failure();
}

// Two entries into one file, named.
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
        if (_wcsicmp(a.fullOutput.c_str(), b.fullOutput.c_str()) == 0)
            return failure::FailWith(failure::kExitUsage,
                                     "%s and %s would both be encoded into %s; nothing was "
                                     "encoded",
                                     U8(a.input.c_str()), U8(b.input.c_str()),
                                     U8(a.output.c_str()));
    }
    return Failure();
}

}  // namespace

Failure Entries(const options::Options& options, std::vector<Entry>* entries) {
    std::vector<std::wstring> inputs;
    if (Failure failed = Inputs(options, &inputs)) return failed;
    for (const std::wstring& input : inputs) {
        Entry entry;
        if (Failure failed = EntryOf(options, input, &entry)) return failed;
        entries->push_back(entry);
    }
    return SharedOutput(*entries);
}

}  // namespace gather
