// The kinds of input this program reads, as one table (kKinds in input.cpp): a file is known by
// its first bytes whatever its name says, and the row that claims it then reads both its
// samples and its tags. A new kind is a file of its own (its sniffer and its opener) and a row.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "m4a_encode/byte_source.h"
#include "m4a_encode/pcm_input.h"
#include "m4a_encode/tags.h"

namespace input {

struct Kind {
    const char* name;          // "WAV"
    const wchar_t* extension;  // ".wav": how a folder's inputs are named, in any case
    // The bytes hold this kind.
    bool (*sniff)(const byte_source::Source& bytes);
    // The samples of the file open as `file` (taken over, closed with the input) at `path`
    // (null for stdin), named `name` in messages. Null with a sentence in `*error`.
    std::unique_ptr<pcm_input::Input> (*open)(HANDLE file, const wchar_t* path,
                                              const wchar_t* name, std::string* error);
    // The tags of the file open as `file` (left open). False only when they could not be read,
    // with why in `*error`.
    bool (*readTags)(void* file, tags::TagSet* tags, std::string* error);
    // It may come on stdin, which has no name to be opened by.
    bool onStdin;
    // Its parts of the usage text: what it is, and what it holds (null: an earlier row of the
    // same kind, under another extension, or of a kind said with another, says it).
    const char* usageIs;
    const char* usageHolds;
};

// The kind whose sniffer claims `bytes` (of those that may come on stdin, for stdin); null
// when none does.
const Kind* KindOf(const byte_source::Source& bytes, bool fromStdin);

// A name this program takes as an input file: a kind's extension, in any case.
bool IsInputName(const wchar_t* path);

// The kinds' extensions as a list for a sentence: ".wav or .flac" with `conjunction` "or".
std::string Extensions(const char* conjunction);

// The usage text's paragraph on the kinds, in lines.
std::string UsageText();

// Whether an input kind claims the file at `path`; when none does, `*what` says what its
// first bytes show ("an AIFF file, which m4a-encode does not read"), or that no kind knows it.
bool Claimed(const wchar_t* path, std::string* what);

// The input file at `path` (a full path), named `name` in messages. Null with a sentence for
// the user in `*error`. A file no kind claims is named as what its first bytes say (AIFF, Ogg,
// MP3, MP4), else refused in the words of the first kind's reader ("not a RIFF/WAVE file").
std::unique_ptr<pcm_input::Input> Open(const wchar_t* path, const wchar_t* name,
                                       std::string* error);

// The name of a pipe's input kept in the run's folder.
constexpr wchar_t kKeptStdinName[] = L"stdin.wav";

// The input on stdin. A file given as stdin is read in place; a pipe cannot be read at
// offsets, so it is kept in `keepFolder` (with its separator) first, and its sizes then count
// as a file's (a length left open runs to its end). `interrupted` is asked between blocks; when
// it says yes the result is null with `*error` empty.
std::unique_ptr<pcm_input::Input> OpenStdin(const wchar_t* keepFolder, bool (*interrupted)(),
                                            std::string* error);

// Stdin is a file, which needs no folder to be kept in.
bool StdinIsFile();

// The tags of the input file at `path`, by the kind that claims it: a file of no kind, or one
// its reader cannot parse, gives an empty set. False only when it cannot be read.
bool ReadTags(const wchar_t* path, tags::TagSet* tags, std::string* error);

// The same for the input that came on stdin, open as `file` (stdin itself or the pipe's copy),
// read at offsets of its own; the handle stays open.
bool ReadStdinTags(HANDLE file, tags::TagSet* tags, std::string* error);

}  // namespace input
