/*
 * Decides what kind of audio an input is from its bytes and hands it to that kind's reader.
 * Everything turns on the table kKinds: KindOf returns the first row whose sniffer accepts the
 * bytes, and that row's functions then read the samples or the tags. Open and OpenStdin both end
 * in OpenAs, which gives the handle away to the row's opener or closes it with a refusal; ReadTags
 * and ReadStdinTags share TagsOf, which leaves the handle open. Claimed does a trial opening
 * without keeping the result. The usage text and the refusals are built from the same table, so a
 * new row shows up in them too.
 */
#include "m4a_encode/input.h"

#include <ctype.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

#include "m4a_encode/text.h"
#include "m4a_encode/flac_input.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/sndfile_input.h"
#include "m4a_encode/wav_input.h"
#include "m4a_encode/wav_reader.h"

namespace input {
namespace {

using text::SystemText;
using text::U8;

// W64 and CAF files carry no tags this program takes over.
bool NoTags(void*, tags::TagSet* tags, std::string*) {
    *tags = tags::TagSet();
    // An empty set counts as success; false would be reported as tags that could not be read.
    return true;
}

// Every kind, in the order the usage text names them. The first one's reader also refuses
// what no kind claims.
constexpr Kind kKinds[] = {
    {"WAV", L".wav", wav_reader::Sniff, wav_input::Open, tags::FromWav, true,
     "a WAV file (RIFF or RF64)",
     "a WAV file holds PCM samples of 8, 16, 24 or 32 bits, or IEEE floating point of 32 or "
     "64 bits (converted to 32-bit integers, clipped at full scale)"},
    {"FLAC", L".flac", flac_input::Sniff, flac_input::Open, tags::FromFlac, true, "a FLAC file",
     "a FLAC file holds samples of 4 to 32 bits (its MD5 signature checked)"},
    // libsndfile reads these through the handle; stdin stays WAV's.
    {"AIFF", L".aiff", sndfile_input::SniffAiff, sndfile_input::Open, tags::FromAiff, false,
     "an AIFF or AIFF-C file (.aiff, .aif, .aifc)",
     "an AIFF or AIFF-C file (none, sowt, fl32, fl64) holds PCM of 8 to 32 bits or IEEE "
     "floating point, and its tags in an ID3 chunk or NAME, AUTH, ANNO and (c) chunks"},
    {"AIFF", L".aif", sndfile_input::SniffAiff, sndfile_input::Open, tags::FromAiff, false,
     nullptr, nullptr},
    {"AIFF-C", L".aifc", sndfile_input::SniffAiff, sndfile_input::Open, tags::FromAiff, false,
     nullptr, nullptr},
    {"W64", L".w64", sndfile_input::SniffW64, sndfile_input::Open, NoTags, false, "a W64 file",
     "a W64 or CAF file holds PCM of 8 to 32 bits or IEEE floating point"},
    {"CAF", L".caf", sndfile_input::SniffCaf, sndfile_input::Open, NoTags, false, "a CAF file",
     nullptr},
};

// Formats others write, known by their first bytes, so that a file of one is named as what
// it is rather than as a damaged WAV.
struct Foreign {
    const char* name;
    // Where the magic starts, counted from the first byte of the file.
    uint32_t offset;
    const char* magic;
};
constexpr Foreign kForeign[] = {
    {"an AIFF file", 8, "AIFF"}, {"an AIFF-C file", 8, "AIFC"}, {"an Ogg file", 0, "OggS"},
    {"an MP4 file", 4, "ftyp"},  {"a CAF file", 0, "caff"},
};

// What the first bytes of a file no kind claims say it is; null when they say nothing. An ID3
// tag says nothing: a FLAC file may lie behind it.
const char* ForeignKind(const byte_source::Source& bytes) {
    // Sixteen bytes cover the table: its furthest entry ends at 8 + 4 = 12.
    uint8_t head[16] = {};
    // A shorter file is read only to its end. With 10 bytes, n is 10 and the entries at offset 8
    // are passed over, since they need 12.
    const uint32_t n = bytes.size < sizeof head ? uint32_t(bytes.size) : uint32_t(sizeof head);
    if (n == 0 || !bytes.readAt(bytes.context, 0, head, n)) return nullptr;
    for (const Foreign& f : kForeign) {
        const size_t length = strlen(f.magic);
        if (f.offset + length <= n && memcmp(head + f.offset, f.magic, length) == 0) return f.name;
    }
    // An MPEG audio frame's sync word (11 bits) with layer III.
    if (n >= 2 && head[0] == 0xFF && (head[1] & 0xE6) == 0xE2) return "an MP3 file";
    // The mask drops the bits that vary between layer III frames: 0xFB & 0xE6 is 0xE2, a match,
    // while 0xF1 & 0xE6 is 0xE0 and ends up here.
    return nullptr;
}

// "WAV or FLAC": the kinds by name.
std::string KindNames() {
    // Rows that share a name are named once, so the two AIFF rows give a single "AIFF". The search
    // is linear and keeps the table's order.
    std::vector<std::string> names;
    for (const Kind& kind : kKinds)
        if (std::find(names.begin(), names.end(), kind.name) == names.end())
            names.push_back(kind.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

std::string NotRead(const char* kind) {
    return std::string(kind) + ", which m4a-encode does not read (it reads " + KindNames() + ")";
}

// The usage text's width.
constexpr size_t kUsageColumns = 92;

// The extension must be shorter than the path: that keeps `path + n - e` inside the string, and a
// path that is nothing but ".wav" does not match.
bool EndsWith(const wchar_t* path, const wchar_t* extension) {
    size_t n = wcslen(path), e = wcslen(extension);
    return n > e && _wcsicmp(path + n - e, extension) == 0;
}

// `text` in lines of at most `columns`, broken between words.
std::string Wrapped(const std::string& text, size_t columns) {
    // Fills each line greedily. A word longer than `columns` is not split but gets a line to
    // itself, and an empty text gives one bare line break.
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word. At 92 columns, a line of 80 takes a word of 11 (92)
        // but not one of 12 (93).
        if (!line.empty() && line.size() + 1 + word.size() > columns) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // After the last word `end` is the text's size, so `at` passes it and the loop ends.
        at = end + 1;
    }
    return out + line + "\n";
}

// The file open as `file` as its sniffers read it; a size that cannot be had is none.
byte_source::Source BytesOf(HANDLE file) {
    // The source only borrows the handle, so it must not be used once the file is closed. Size 0
    // makes ForeignKind answer null without reading.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
    return {file, own_files::ReadFileAt, uint64_t(size.QuadPart)};
}

// The samples of the file open as `file` (taken over), by the kind that claims it.
std::unique_ptr<pcm_input::Input> OpenAs(HANDLE file, const wchar_t* path, const wchar_t* name,
                                         std::string* error) {
    const byte_source::Source bytes = BytesOf(file);
    // A null path stands for stdin, which narrows the choice to rows with onStdin set.
    const Kind* kind = KindOf(bytes, path == nullptr);
    if (!kind) {
        // Asked before ForeignKind, so a file with a late FLAC marker is reported for that,
        // whatever its first bytes look like.
        uint64_t marker = 0;
        if (flac_input::MarkerAfterJunk(bytes, &marker)) {
            CloseHandle(file);
            *error = std::string(U8(name)) + ": " + std::to_string(marker) +
                     " bytes of something else come before its FLAC stream marker";
            return nullptr;
        }
        if (const char* foreign = ForeignKind(bytes)) {
            *error = std::string(U8(name)) + ": " + NotRead(foreign);
            CloseHandle(file);
            return nullptr;
        }
    }
    // From here the handle is the opener's, also when it fails; closing it here as well would
    // close it twice.
    return (kind ? kind : &kKinds[0])->open(file, path, name, error);
}

bool TagsOf(HANDLE file, const wchar_t* name, bool fromStdin, tags::TagSet* tags,
            std::string* error) {
    *tags = tags::TagSet();
    // The handle is the caller's throughout: no path through here closes it.
    const Kind* kind = KindOf(BytesOf(file), fromStdin);
    // No kind means no tags, which is not an error: the set stays empty.
    if (!kind) return true;
    std::string why;
    if (kind->readTags(file, tags, &why)) return true;
    *error = std::string("cannot read the tags of ") + U8(name) + ": " + why;
    return false;
}

}  // namespace

// The order of rows decides when sniffers overlap. The three AIFF rows share one sniffer, so an
// AIFF-C file yields the first of them; their openers and tag readers are the same. The pointer
// leads into the constant table and stays valid.
const Kind* KindOf(const byte_source::Source& bytes, bool fromStdin) {
    for (const Kind& kind : kKinds)
        if ((kind.onStdin || !fromStdin) && kind.sniff(bytes)) return &kind;
    return nullptr;
}

// Goes by the name alone and opens nothing; the contents are judged later by KindOf.
bool IsInputName(const wchar_t* path) {
    for (const Kind& kind : kKinds)
        if (EndsWith(path, kind.extension)) return true;
    return false;
}

std::string Extensions(const char* conjunction) {
    std::string list;
    const size_t count = sizeof kKinds / sizeof kKinds[0];
    for (size_t i = 0; i < count; ++i) {
        // The conjunction replaces the comma before the last entry: with "and" the list ends in
        // ".w64 and .caf".
        if (i > 0) list += i + 1 == count ? std::string(" ") + conjunction + " " : ", ";
        list += U8(kKinds[i].extension);
    }
    return list;
}

std::string UsageText() {
    std::string is, holds, onStdin;
    for (const Kind& kind : kKinds) {
        // A kind of several extensions says it once.
        if (kind.usageIs) is += std::string(kind.usageIs) + ", ";
        if (kind.usageHolds) holds += (holds.empty() ? "" : "; ") + std::string(kind.usageHolds);
        if (kind.onStdin) onStdin += (onStdin.empty() ? "" : " or ") + std::string(kind.name);
    }
    // Needs a non-empty `holds`, which the first row's usageHolds provides. The cast is there
    // because toupper is undefined for negative char values.
    holds[0] = char(toupper(static_cast<unsigned char>(holds[0])));
    return Wrapped("INPUT is " + is + "- (a " + onStdin +
                       " file on stdin; then OUTPUT is needed), or a folder, whose " +
                       Extensions("and") +
                       " files are taken in the order of their names. " + holds + ".",
                   kUsageColumns);
}

std::unique_ptr<pcm_input::Input> Open(const wchar_t* path, const wchar_t* name,
                                       std::string* error) {
    // Sharing for reading only means that nobody can open the file for writing while it is being
    // encoded, and that this fails if someone already has.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Fetched before anything else, as later calls may overwrite the thread's last error.
        DWORD why = GetLastError();
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND)
            *error = std::string(U8(name)) + ": no such file";
        else
            *error = std::string("cannot open ") + U8(name) + ": " + SystemText(why);
        return nullptr;
    }
    return OpenAs(file, path, name, error);
}

bool Claimed(const wchar_t* path, std::string* what) {
    // Unlike Open, this shares writing too, so a file that another program is writing can still be
    // looked at.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // One that cannot be opened is its encoding's to tell.
    if (file == INVALID_HANDLE_VALUE) return true;
    const byte_source::Source bytes = BytesOf(file);
    const Kind* kind = KindOf(bytes, false);
    if (!kind) {
        const char* foreign = ForeignKind(bytes);
        *what = foreign ? NotRead(foreign) : "not a " + KindNames() + " file";
        CloseHandle(file);
        return false;
    }
    // Claimed, and it must open as that kind: a damaged one is refused before any output.
    std::string error;
    // The opener takes the handle over, so there is no CloseHandle from here on; `opened` closes
    // it when it goes out of scope. The path also serves as the name, which is why the message may
    // start with it.
    std::unique_ptr<pcm_input::Input> opened = kind->open(file, path, path, &error);
    if (opened) return true;
    // Turns the opener's sentence into a phrase like the other answers: "C:\a.wav: too short."
    // becomes "too short".
    const std::string prefix = std::string(U8(path)) + ": ";
    *what = error.compare(0, prefix.size(), prefix) == 0 ? error.substr(prefix.size()) : error;
    if (!what->empty() && what->back() == '.') what->pop_back();
    return false;
}

bool StdinIsFile() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // GetStdHandle gives null when the process has no stdin and INVALID_HANDLE_VALUE when it
    // fails, so both are ruled out.
    return in && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_DISK;
}

std::unique_ptr<pcm_input::Input> OpenStdin(const wchar_t* keepFolder, bool (*interrupted)(),
                                            std::string* error) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!in || in == INVALID_HANDLE_VALUE) {
        *error = "stdin is not open";
        return nullptr;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (GetFileType(in) == FILE_TYPE_DISK) {
        // The opener closes the handle it is given, so it gets a duplicate and the process's own
        // stdin stays open.
        if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &file, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            *error = std::string("cannot read stdin: ") + SystemText(GetLastError());
            return nullptr;
        }
        return OpenAs(file, nullptr, L"stdin", error);
    }
    // Static to keep large buffers off the stack, as with `block` below; two threads must
    // therefore not run this function at once.
    static wchar_t kept[own_files::kPathChars];
    _snwprintf(kept, own_files::kPathChars, L"%ls%ls", keepFolder, kKeptStdinName);
    // CREATE_NEW refuses a file that already exists. Delete-on-close has the system remove the
    // copy once its last handle is closed, so each CloseHandle below also discards it, even if the
    // process is killed.
    file = CreateFileW(kept, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                       nullptr);
    // Takes the error code as an argument so that it is read before the message is built.
    auto cannotKeep = [keepFolder](DWORD why) {
        return std::string("cannot keep stdin in the temporary folder ") + U8(keepFolder) +
               ": " + SystemText(why);
    };
    if (file == INVALID_HANDLE_VALUE) {
        *error = cannotKeep(GetLastError());
        return nullptr;
    }
    static uint8_t block[65536];
    for (;;) {
        if (interrupted()) {
            // The empty error is how the caller tells an interruption from a failure.
            error->clear();
            CloseHandle(file);
            return nullptr;
        }
        DWORD got = 0;
        if (!ReadFile(in, block, sizeof block, &got, nullptr)) {
            DWORD why = GetLastError();
            // The writer closed its end: the end of the input.
            if (why == ERROR_BROKEN_PIPE || why == ERROR_HANDLE_EOF) break;
            *error = std::string("cannot read stdin: ") + SystemText(why);
            CloseHandle(file);
            return nullptr;
        }
        // A successful read of no bytes is the end of the input too.
        if (got == 0) break;
        if (!own_files::WriteAll(file, block, got)) {
            *error = cannotKeep(GetLastError());
            CloseHandle(file);
            return nullptr;
        }
    }
    // Only now is the copy complete, and OpenAs takes its size from the file. The position left at
    // the end by the writing does not matter to BytesOf, whose reads give their own offsets.
    return OpenAs(file, nullptr, L"stdin", error);
}

bool ReadTags(const wchar_t* path, tags::TagSet* tags, std::string* error) {
    *tags = tags::TagSet();
    // Read-only: the input is never written, nor held open for writing.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        *error = std::string("cannot read the tags of ") + U8(path) + ": " + SystemText(why);
        return false;
    }
    bool read = TagsOf(file, path, false, tags, error);
    // TagsOf leaves the file open, so it is closed here whether or not the tags were read.
    CloseHandle(file);
    return read;
}

bool ReadStdinTags(HANDLE file, tags::TagSet* tags, std::string* error) {
    // Passing true applies the same narrowing as OpenStdin, so the row that read the samples also
    // reads the tags.
    return TagsOf(file, L"stdin", true, tags, error);
}

}  // namespace input
