#include "m4a_encode/track_tags.h"

#include <windows.h>

#include "contracts/aac_module_interface.h"
#include "m4a_encode/console.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/text.h"
#include "m4a_encode/version_info.h"
#include "m4a_encode/input.h"

namespace track_tags {
namespace {

using failure::Fail;
using failure::Failure;
using text::U8;

// The input's own tags (the kept copy of a pipe is still open for the samples, so it is shared
// for writing too).
bool ReadInputTags(const Input& input, tags::TagSet* tags, std::string* error) {
    if (!input.fromStdin) return input::ReadTags(input.path, tags, error);
    if (input::StdinIsFile())
        return input::ReadStdinTags(GetStdHandle(STD_INPUT_HANDLE), tags, error);
    wchar_t kept[own_files::kPathChars];
    _snwprintf(kept, own_files::kPathChars, L"%ls%ls", input.runFolder, input::kKeptStdinName);
    HANDLE file = CreateFileW(kept, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = text::SystemText(GetLastError());
        return false;
    }
    bool read = input::ReadStdinTags(file, tags, error);
    CloseHandle(file);
    return read;
}

}  // namespace

Failure Prepare(const options::Options& options, const wchar_t* pluginPath, RunTags* run) {
    run->command = options.tags;
    for (const wchar_t* path : options.covers) {
        tags::Picture picture;
        std::string error;
        if (!tags::LoadCover(path, &picture, &error)) return Fail("%s", error.c_str());
        run->command.covers.push_back(std::move(picture));
    }
    // The AAC module the plug-in loads: the one in its own folder.
    constexpr auto kModuleFile = text::Widen(kAacModuleFile);
    wchar_t module[own_files::kPathChars] = L"";
    if (!own_files::Beside(pluginPath, kModuleFile.text, module)) wcscpy(module, pluginPath);
    run->encoder = version_info::EncoderText(options::kVersion, pluginPath, module);
    return Failure();
}

Failure Write(const wchar_t* ownPath, const wchar_t* output, const Input& input, bool withInputTags,
              options::Options::Pictures pictures, const RunTags& run,
              const std::vector<std::pair<std::string, std::string>>& measured) {
    tags::TagSet tags;
    std::string error;
    if (withInputTags && !ReadInputTags(input, &tags, &error))
        console::Warn(
            "%s: its tags cannot be read (%s); the output gets only the command "
            "line's",
            U8(input.name), error.c_str());
    // A file too long for TagLib keeps its audio rather than fail for its tags.
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExW(ownPath, GetFileExInfoStandard, &attributes) &&
        (int64_t(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow) >
            tags::kLargestTaggable) {
        console::Warn("%s: past 1.75 GiB, it is left untagged", U8(output));
        return Failure();
    }
    std::vector<std::string> dropped;
    tags::DropUnwritable(&tags, &dropped);
    if (!dropped.empty()) {
        std::string names;
        for (const std::string& name : dropped) names += (names.empty() ? "" : ", ") + name;
        console::Warn("%s: %s with no MP4 form left out: %s", U8(input.name),
                      dropped.size() == 1 ? "a tag" : "tags", names.c_str());
    }
    if (pictures != options::Options::Pictures::All) {
        auto& covers = tags.covers;
        for (auto p = covers.begin(); p != covers.end();)
            p = pictures == options::Options::Pictures::None || !p->front ? covers.erase(p)
                                                                           : p + 1;
    }
    // One file is tagged at a time: each job's items hold a copy of the run's covers, and
    // TagLib several more while it saves, so jobs tagging side by side would each add them (a
    // 64 MiB cover at -j 15 is past a 32-bit process's room).
    static SRWLOCK oneAtATime = SRWLOCK_INIT;
    AcquireSRWLockExclusive(&oneAtATime);
    tags::Overlay(&tags, run.command);
    // Under their own names: an input's item of the same name in another case goes.
    for (const auto& item : measured) {
        auto& items = tags.freeform;
        for (auto same = items.begin(); same != items.end();)
            same = _stricmp(same->first.c_str(), item.first.c_str()) == 0 ? items.erase(same)
                                                                           : same + 1;
        items.push_back(item);
    }
    const bool written = tags::WriteToMp4(ownPath, tags, run.encoder, &error);
    tags = tags::TagSet();
    ReleaseSRWLockExclusive(&oneAtATime);
    if (!written) return Fail("cannot tag %s: %s", U8(output), error.c_str());
    return Failure();
}

}  // namespace track_tags
