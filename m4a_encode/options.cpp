#include "m4a_encode/options.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <string>

#include "m4a_encode/console.h"
#include "m4a_encode/input.h"
#include "m4a_encode/own_files.h"

namespace options {

const char kVersion[] = "1.0";

namespace {

using console::U8;

const char kUsage[] =
    "usage: m4a-encode [OPTIONS] INPUT [OUTPUT.m4a]\n"
    "       m4a-encode [OPTIONS] INPUT... [-o FOLDER]\n"
    "  -b, --bitrate KBPS  encode this run at KBPS kbit/s; the stored setting is not changed\n"
    "  -p, --profile P     encode this run as lc (AAC LC), he (HE-AAC), hev2 (HE-AAC v2) or\n"
    "                      auto (by the bitrate); without it the stored profile applies\n"
    "  -o, --output FILE   the output (default: INPUT with the extension .m4a, beside it);\n"
    "                      with several inputs, the folder for all outputs\n"
    "  -j, --jobs N        encode N files at once (default: one per processor)\n"
    "      --config FILE   the configuration file holding the stored bitrate (default:\n"
    "                      %APPDATA%\\m4a-encode.ini, or m4a-encode.ini beside this program\n"
    "                      when APPDATA is not set); without an entry the bitrate is 128 kbit/s;\n"
    "                      a FILE named here must exist unless --bitrate is given\n"
    "      --plugin DLL    the plug-in (default: enc_m4a.dll beside this program)\n"
    "  -q, --quiet         errors only: no progress, summary or warnings\n"
    "      --progress      progress and summary also when stderr is not a console\n"
    "      --faststart     moov before mdat (players start before the end is read), with 4 KiB\n"
    "                      of room for later tag edits; the samples are moved once, after tagging\n"
    "  -h, --help          this text\n"
    "  -V, --version       the program's version\n"
    "Tags of the track:\n"
    "      --title TEXT  --artist TEXT  --album TEXT  --album-artist TEXT  --genre TEXT\n"
    "      --date TEXT  --comment TEXT  --composer TEXT\n"
    "      --track N[/M]  --disc N[/M]  numbers from 1 to 65535\n"
    "      --cover FILE        a JPEG or PNG picture (repeatable)\n"
    "      --tag NAME=VALUE    a freeform item (repeatable)\n"
    "      --no-input-tags     leave out the tags the input carries\n"
    "Options take their value as --bitrate 96, --bitrate=96 or -b 96; -- ends the options.\n"
    "INPUT is a WAV file (RIFF or RF64; - reads it from stdin, then OUTPUT is needed), a FLAC\n"
    "file, or a folder, whose .wav and .flac files are taken in the order of their names. A WAV\n"
    "file holds PCM samples of 8, 16, 24 or 32 bits, or IEEE floating point of 32 or 64 bits\n"
    "(converted to 32-bit integers, clipped at full scale); a FLAC file samples of 4 to 32 bits\n"
    "(its MD5 signature checked). Either has 1 to 6 or 8 channels, at 8000, 11025, 12000, 16000,\n"
    "22050, 24000, 32000, 44100, 48000, 64000, 88200 or 96000 Hz. A length left open by a\n"
    "program writing to a pipe is read to the end of the input.\n"
    "Each output carries the input's own tags (a WAV file's LIST/INFO and id3 chunks, a FLAC\n"
    "file's comments and pictures) with the tags given here over them, and an encoder item\n"
    "naming this program, the plug-in and the AAC library with their versions.\n"
    "With two names, the second is OUTPUT unless it is a .wav or .flac file. With several\n"
    "inputs (or a folder) each positional argument is an input, and each output is\n"
    "named after its input, in FOLDER or beside the input; two inputs giving one output name\n"
    "are refused before anything is encoded. A file that fails does not stop the others.\n"
    "OUTPUT.m4a is replaced only by a complete file; until then an existing one stays as it was.\n"
    "It cannot be stdout (-): an MP4 file is written with seeks, which a pipe cannot take.\n"
    "Exit status: 0 when every output is complete, 1 on any failure, 2 for a wrong command line,\n"
    "130 when interrupted (Ctrl+C, Ctrl+Break).\n";

constexpr unsigned kMaxJobs = 64;  // threads one wait can watch

int Usage(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return console::Usage(kUsage, "%s", text);
}

bool IsStdio(const wchar_t* name) { return wcscmp(name, L"-") == 0; }

bool IsFolderPath(const wchar_t* path) { return files::IsFolder(files::Attributes(path)); }

// A positional argument that can only be an input.
bool NamesInput(const wchar_t* arg) { return input::IsInputName(arg) || IsFolderPath(arg); }

bool SamePath(const wchar_t* a, const wchar_t* b) {
    static wchar_t fa[files::kPathChars], fb[files::kPathChars];
    if (!files::FullPath(a, fa) || !files::FullPath(b, fb)) return wcscmp(a, b) == 0;
    return _wcsicmp(fa, fb) == 0;
}

// The kbit/s value as SetConfigItem reads it, limited so that times 1000 fits 32 bits.
bool ValidBitrate(const wchar_t* text, long* value) {
    if (!*text || wcslen(text) > 7) return false;
    *value = 0;
    for (const wchar_t* c = text; *c; ++c) {
        if (*c < L'0' || *c > L'9') return false;
        *value = *value * 10 + (*c - L'0');
    }
    return *value >= 1 && *value <= 2147483;
}

// A whole number from `low` to `high`, digits only.
bool Number(const wchar_t* text, size_t length, unsigned low, unsigned high, unsigned* value) {
    if (length == 0 || length > 6) return false;
    *value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
        *value = *value * 10 + unsigned(text[i] - L'0');
    }
    return *value >= low && *value <= high;
}

// "N" or "N/M" as the trkn and disk items hold them.
bool NumberPair(const wchar_t* text, unsigned* number, unsigned* total) {
    const wchar_t* slash = wcschr(text, L'/');
    *total = 0;
    if (!slash) return Number(text, wcslen(text), 1, 65535, number);
    return Number(text, size_t(slash - text), 1, 65535, number) &&
           Number(slash + 1, wcslen(slash + 1), 1, 65535, total);
}

std::string Utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

// The profile names the plug-in's "profile" item takes, in any case.
bool KnownProfile(const wchar_t* text) {
    static const wchar_t* const kNames[] = {L"lc", L"he", L"hev2", L"auto"};
    for (const wchar_t* name : kNames)
        if (_wcsicmp(text, name) == 0) return true;
    return false;
}

enum class Kind { Flag, Value, Repeated };

}  // namespace

bool DefaultOutput(const wchar_t* input, wchar_t* output) {
    const wchar_t* name = input;
    for (const wchar_t* c = input; *c; ++c)
        if (*c == L'\\' || *c == L'/' || *c == L':') name = c + 1;
    const wchar_t* dot = wcsrchr(name, L'.');
    // A leading dot names a file, not an extension.
    size_t keep = dot && dot != name ? size_t(dot - input) : wcslen(input);
    if (keep + 5 > files::kPathChars) return false;
    wmemcpy(output, input, keep);
    wcscpy(output + keep, L".m4a");
    return true;
}

int Parse(int argc, wchar_t** argv, Options* options) {
    const wchar_t* outputOption = nullptr;
    const wchar_t* jobs = nullptr;
    bool help = false, version = false;
    // Tag texts as given, turned into the tag set once all are read.
    const wchar_t *title = nullptr, *artist = nullptr, *album = nullptr,
                  *albumArtist = nullptr, *genre = nullptr, *date = nullptr,
                  *comment = nullptr, *composer = nullptr, *track = nullptr, *disc = nullptr;
    std::vector<const wchar_t*> freeform;
    const struct {
        const wchar_t* name;
        wchar_t letter;  // 0: long form only
        Kind kind;
        const wchar_t** value;
        bool* flag;
        std::vector<const wchar_t*>* values;
    } kOptions[] = {
        {L"bitrate", L'b', Kind::Value, &options->bitrate, nullptr, nullptr},
        {L"profile", L'p', Kind::Value, &options->profile, nullptr, nullptr},
        {L"output", L'o', Kind::Value, &outputOption, nullptr, nullptr},
        {L"jobs", L'j', Kind::Value, &jobs, nullptr, nullptr},
        {L"config", 0, Kind::Value, &options->config, nullptr, nullptr},
        {L"plugin", 0, Kind::Value, &options->plugin, nullptr, nullptr},
        {L"quiet", L'q', Kind::Flag, nullptr, &options->quiet, nullptr},
        {L"progress", 0, Kind::Flag, nullptr, &options->progress, nullptr},
        {L"help", L'h', Kind::Flag, nullptr, &help, nullptr},
        {L"version", L'V', Kind::Flag, nullptr, &version, nullptr},
        {L"title", 0, Kind::Value, &title, nullptr, nullptr},
        {L"artist", 0, Kind::Value, &artist, nullptr, nullptr},
        {L"album", 0, Kind::Value, &album, nullptr, nullptr},
        {L"album-artist", 0, Kind::Value, &albumArtist, nullptr, nullptr},
        {L"genre", 0, Kind::Value, &genre, nullptr, nullptr},
        {L"date", 0, Kind::Value, &date, nullptr, nullptr},
        {L"comment", 0, Kind::Value, &comment, nullptr, nullptr},
        {L"composer", 0, Kind::Value, &composer, nullptr, nullptr},
        {L"track", 0, Kind::Value, &track, nullptr, nullptr},
        {L"disc", 0, Kind::Value, &disc, nullptr, nullptr},
        {L"cover", 0, Kind::Repeated, nullptr, nullptr, &options->covers},
        {L"tag", 0, Kind::Repeated, nullptr, nullptr, &freeform},
        {L"no-input-tags", 0, Kind::Flag, nullptr, &options->noInputTags, nullptr},
        {L"faststart", 0, Kind::Flag, nullptr, &options->faststart, nullptr},
    };
    std::vector<const wchar_t*> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        if (optionsEnded || arg[0] != L'-' || arg[1] == L'\0') {
            positional.push_back(arg);
            continue;
        }
        if (wcscmp(arg, L"--") == 0) {
            optionsEnded = true;
            continue;
        }
        // --name, --name=value, -x, -xvalue
        static wchar_t name[64];
        const wchar_t* attached = nullptr;
        bool isLong = arg[1] == L'-';
        if (isLong) {
            const wchar_t* equals = wcschr(arg + 2, L'=');
            size_t n = equals ? size_t(equals - arg) : wcslen(arg);
            if (n >= 64) return Usage("unknown option %s", U8(arg));
            wmemcpy(name, arg, n);
            name[n] = L'\0';
            if (equals) attached = equals + 1;
        } else {
            name[0] = L'-';
            name[1] = arg[1];
            name[2] = L'\0';
            if (arg[2]) attached = arg + 2;
        }
        const auto* option = &kOptions[0];
        const auto* last = option + sizeof kOptions / sizeof kOptions[0];
        for (; option != last; ++option)
            if (isLong ? wcscmp(name + 2, option->name) == 0
                       : name[1] == option->letter && option->letter)
                break;
        if (option == last) return Usage("unknown option %s", U8(name));
        if (option->kind == Kind::Flag) {
            if (attached) return Usage("%s takes no value", U8(name));
            *option->flag = true;
            continue;
        }
        if (!attached) {
            if (++i == argc) return Usage("%s needs a value", U8(name));
            attached = argv[i];
        }
        if (option->kind == Kind::Repeated) option->values->push_back(attached);
        else *option->value = attached;
    }
    console::SetQuiet(options->quiet);
    if (help) {
        fputs(kUsage, stdout);
        return -1;
    }
    if (version) {
        printf("m4a-encode %s\n", kVersion);
        return -1;
    }
    if (positional.empty()) return Usage("an input file is needed");

    // IN [OUT]: one file, and a second name that is not a .wav or .flac file (a folder there
    // is refused as an output, as it always was; the same name twice is this form too, refused
    // later as writing over its input). Anything else is a list of inputs.
    const size_t n = positional.size();
    bool oneInput = n == 1 ? !IsFolderPath(positional[0])
                           : n == 2 && !IsFolderPath(positional[0]) &&
                                 (!input::IsInputName(positional[1]) ||
                                  SamePath(positional[0], positional[1]));
    if (oneInput) {
        options->inputs.push_back(positional[0]);
        options->output = n == 2 ? positional[1] : nullptr;
        if (outputOption && options->output)
            return Usage("two outputs: %s and -o %s", U8(options->output), U8(outputOption));
        if (outputOption) options->output = outputOption;
        options->fromStdin = IsStdio(options->inputs[0]);
        if (options->output && IsStdio(options->output))
            return Usage(
                "the output cannot be stdout (-): an MP4 file is written with seeks, which "
                "a pipe cannot take; name a file");
        if (!options->output && options->fromStdin)
            return Usage("reading stdin, an output file is needed (-o FILE)");
        if (!options->output) {
            static wchar_t made[files::kPathChars];
            if (!DefaultOutput(options->inputs[0], made))
                return Usage("%s: path too long", U8(options->inputs[0]));
            options->output = made;
        }
    } else {
        options->batch = true;
        for (const wchar_t* arg : positional) {
            if (IsStdio(arg)) return Usage("stdin (-) can only be the one input of a run");
            if (!NamesInput(arg))
                return Usage("too many arguments (%s): with several inputs each one is a .wav "
                             "or .flac file or a folder, and the output folder is named with -o",
                             U8(arg));
            options->inputs.push_back(arg);
        }
        if (outputOption) {
            if (IsStdio(outputOption))
                return Usage("the output cannot be stdout (-); name a folder");
            if (!IsFolderPath(outputOption))
                return Usage("with several inputs -o names the folder for the outputs: %s is "
                             "not a folder", U8(outputOption));
            options->output = outputOption;
        }
    }
    if (options->bitrate && !ValidBitrate(options->bitrate, &options->kbps))
        return Usage("--bitrate wants a whole number of kbit/s from 1 to 2147483, not \"%s\"",
                     U8(options->bitrate));
    if (options->profile && !KnownProfile(options->profile))
        return Usage("--profile wants lc, he, hev2 or auto, not \"%s\"", U8(options->profile));
    if (jobs && !Number(jobs, wcslen(jobs), 1, kMaxJobs, &options->jobs))
        return Usage("--jobs wants a whole number from 1 to %u, not \"%s\"", kMaxJobs, U8(jobs));

    tags::TagSet& t = options->tags;
    const struct {
        const wchar_t* given;
        std::string* item;
    } texts[] = {{title, &t.title},   {artist, &t.artist},   {album, &t.album},
                 {albumArtist, &t.albumArtist}, {genre, &t.genre}, {date, &t.date},
                 {comment, &t.comment}, {composer, &t.composer}};
    for (const auto& text : texts)
        if (text.given) *text.item = Utf8(text.given);
    if (track && !NumberPair(track, &t.track, &t.trackTotal))
        return Usage("--track wants N or N/M, numbers from 1 to 65535, not \"%s\"", U8(track));
    if (disc && !NumberPair(disc, &t.disc, &t.discTotal))
        return Usage("--disc wants N or N/M, numbers from 1 to 65535, not \"%s\"", U8(disc));
    for (const wchar_t* item : freeform) {
        const wchar_t* equals = wcschr(item, L'=');
        if (!equals || equals == item)
            return Usage("--tag wants NAME=VALUE, not \"%s\"", U8(item));
        std::wstring name(item, size_t(equals - item));
        // A colon would end the name where the file keeps it; iTunSMPB holds the gapless numbers.
        if (name.find(L':') != std::wstring::npos || _wcsicmp(name.c_str(), L"iTunSMPB") == 0)
            return Usage("--tag %s: the name cannot hold a colon nor be iTunSMPB", U8(name.c_str()));
        t.freeform.emplace_back(Utf8(name.c_str()), Utf8(equals + 1));
    }
    for (const wchar_t* cover : options->covers)
        if (!*cover) return Usage("--cover wants a file name");
    return 0;
}

}  // namespace options
