/*
 * Turns the command line into a filled Options record, an answer printed at once (help, version),
 * or a usage Failure saying what was wrong. Parse drives it: ReadArguments stores the raw argument
 * strings through a table of pointers into Options and a local Given, then TakePositional,
 * TakeSettings and TakeTags check those strings and convert them. The strings stay pointers into
 * argv, so argv must outlive the Options that Parse fills. An empty Failure means success at every
 * step, and the first failure ends the parse with Options only partly filled.
 */
#include "m4a_encode/options.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "contracts/config_file.h"
#include "m4a_encode/console.h"
#include "m4a_encode/input.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/resample.h"
#include "m4a_encode/text.h"
#include "m4a_version.h"

namespace options {

const char kVersion[] = M4A_VERSION_TEXT;

// Limits such as 1 to 64 jobs and modes 1 to 5 are spelled out here as text, while the checks use
// kMaxJobs and config_file::kVbrModes. A changed constant or a new table row needs this text
// changed by hand.
const char kUsageHead[] =
    "usage: m4a-encode [OPTIONS] INPUT [OUTPUT.m4a]\n"
    "       m4a-encode [OPTIONS] INPUT... [-o FOLDER]\n"
    "Examples:\n"
    "  m4a-encode song.flac                      song.m4a beside it\n"
    "  m4a-encode -b 192 song.wav out/song.m4a   one file, named\n"
    "  m4a-encode -o ~/m4a \"Some Album\"          an album folder into ~/m4a\n"
    "  m4a-encode -r -n -o ~/m4a Music           a library: Music's folders mirrored below\n"
    "                                            ~/m4a, outputs already there left alone\n"
    "  -b, --bitrate KBPS  encode this run at KBPS kbit/s (96 or 96k; the plug-in's list has 8\n"
    "                      to 320, the AAC library keeps each profile to its own range);\n"
    "                      the stored setting is not changed\n"
    "  -p, --profile P     encode this run as lc (AAC LC), he (HE-AAC), hev2 (HE-AAC v2) or\n"
    "                      auto (by the bitrate); without it the stored profile applies\n"
    "  -m, --vbr N         encode this run in the AAC library's variable mode N, from 1\n"
    "                      (smallest) to 5 (best), which sets its own bitrate; 0, or\n"
    "                      --bitrate without --vbr: constant; else the stored mode applies\n"
    "  -o, --output NAME   a file ending in .m4a, .m4b or .mp4 (one input), or a folder for\n"
    "                      the outputs (existing, ending in a separator, or without an\n"
    "                      extension; made when missing). Default: beside each input\n"
    "  -r, --recursive     take the subfolders of a folder too; with -o FOLDER the outputs\n"
    "                      keep the inputs' folders below it\n"
    "  -n, --no-overwrite  leave outputs that exist as they are (skipped); by default an\n"
    "                      existing output is replaced\n"
    "  -j, --jobs N        encode N files at once, 1 to 64 (default: one per processor)\n"
    "      --ignore-length a WAV's samples run to the end of the file, whatever its sizes say\n"
    "      --config FILE   the configuration file holding the stored bitrate (default:\n"
    "                      %APPDATA%\\m4a-encode.ini, or m4a-encode.ini beside this program\n"
    "                      when APPDATA is not set); without an entry the bitrate is 128 kbit/s;\n"
    "                      a FILE named here must exist unless --bitrate is given\n"
    "      --plugin DLL    the plug-in (default: enc_m4a.dll beside this program)\n"
    "  -q, --quiet         errors only: no progress, summary or warnings\n"
    "      --progress      progress and summary also when stderr is not a console\n"
    "      --faststart     moov before mdat (for players that start before the file's end),\n"
    "                      with 4 KiB of room for later tag edits\n"
    "      --rate HZ|keep  resample every input to HZ (very high quality); keep: no\n"
    "                      resampling. Default: above 48000 Hz to 48000 (44100 for 88200,\n"
    "                      176400...), a rate the plug-in refuses to the nearest it takes\n"
    "      --replaygain    measure each track's loudness as it is encoded and tag its gain\n"
    "                      (ReplayGain 2.0 against -18 LUFS, and Sound Check's iTunNORM)\n"
    "      --album-gain    --replaygain, and each album's gain: a folder's files (each\n"
    "                      subfolder's with -r), or the files named, together\n"
    "  -h, --help          this text\n"
    "  -V, --version       the program's version\n"
    "Tags of the track:\n"
    "      --title TEXT  --artist TEXT  --album TEXT  --album-artist TEXT  --genre TEXT\n"
    "      --date TEXT  --comment TEXT  --composer TEXT\n"
    "      --track N[/M]  --disc N[/M]  numbers from 1 to 65535\n"
    "      --cover FILE        a JPEG or PNG picture (repeatable), added to the input's\n"
    "      --pictures WHICH    the input's pictures to carry: all (default), front or none\n"
    "      --tag NAME=VALUE    an item (repeatable): a property name (LYRICS, BPM,\n"
    "                          COMPILATION, MUSICBRAINZ_TRACKID...), a four-character code\n"
    "                          (cpil=1), or any other name as a freeform item\n"
    "      --no-input-tags     leave out the tags and pictures the input carries\n"
    "Options take their value as --bitrate 96, --bitrate=96 or -b 96; -- ends the options.\n"
    "";
// Then the kinds of input (input::UsageText), then:
const char kUsageTail[] =
    "Each input has 1 to 6 or 8 channels, at any rate; the plug-in takes 8000, 11025, 12000,\n"
    "16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200 and 96000 Hz. A length left open\n"
    "by a program writing to a pipe is read to the end of the input.\n"
    "Each output carries the input's own tags (a WAV file's LIST/INFO and id3 chunks, a FLAC\n"
    "file's comments and pictures) in the items players read, with the tags given here over\n"
    "them, and an encoder item naming this program, the plug-in and the AAC library.\n"
    "With two names, the second is OUTPUT only when it ends in .m4a, .m4b or .mp4; otherwise\n"
    "both are inputs. With several inputs (or a folder) each output is named after its input,\n"
    "in FOLDER or beside the input; outputs whose names differ at most in case are refused\n"
    "before anything is encoded. A file that fails does not stop the others.\n"
    "OUTPUT.m4a is replaced only by a complete file; until then an existing one stays as it was.\n"
    "It cannot be stdout (-): an MP4 file is written with seeks, which a pipe cannot take.\n"
    "Exit status: 0 when every output is complete, 1 on any failure, 2 for a wrong command line,\n"
    "130 when interrupted (Ctrl+C, Ctrl+Break).\n";

// The three parts are joined once, on the first call, into a static string, so the returned
// pointer stays valid for later callers.
const char* UsageText() {
    static const std::string text = kUsageHead + input::UsageText() + kUsageTail;
    return text.c_str();
}

namespace {

using failure::Failure;
using text::U8;

// The attribute makes the compiler check each call's arguments against its format. %s takes narrow
// strings, so wide arguments go through U8 first.
Failure Usage(const char* format, ...) __attribute__((format(printf, 1, 2)));
Failure Usage(const char* format, ...) {
    // A message that quotes very long arguments is cut to fit this buffer; vsnprintf still ends it
    // with a null.
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return Failure(failure::kExitUsage, text);
}

// Matches exactly "-"; a name that merely starts with a dash is not stdin or stdout.
bool IsStdio(const wchar_t* name) { return wcscmp(name, L"-") == 0; }

bool IsFolderPath(const wchar_t* path) { return own_files::IsFolder(own_files::Attributes(path)); }

bool EndsWithSeparator(const wchar_t* path) {
    // The length test keeps an empty path from indexing before its first character.
    const size_t n = wcslen(path);
    return n > 0 && (path[n - 1] == L'\\' || path[n - 1] == L'/');
}

// -o as a folder: one that exists, or a name that says so (a separator at its end, or no
// extension); a missing one is made before the encoding.
bool NamesFolder(const wchar_t* path) {
    if (!*path) return false;  // an empty name is refused as the output's
    if (IsFolderPath(path) || EndsWithSeparator(path)) return true;
    // The dot is looked for in the last component, so one in a parent folder's name does not count
    // as an extension.
    const wchar_t* name = own_files::NameOf(path);
    const wchar_t* dot = wcsrchr(name, L'.');
    // For names that are not folders yet: "out" passes when nothing of that name exists,
    // "out.flac" fails for its extension, and ".music" passes because a leading dot is no
    // extension. The IsOutputName test still matters for a path like "out/.m4a", whose only dot
    // leads the name. An existing plain file without an extension fails on the attributes.
    return !IsOutputName(path) && (!dot || dot == name) &&
           own_files::Attributes(path) == INVALID_FILE_ATTRIBUTES;
}

// A whole number from `low` to `high`, decimal digits only, at most `maxDigits` of them.
bool WholeNumber(const wchar_t* text, size_t maxDigits, unsigned long low, unsigned long high,
                 unsigned long* value) {
    const size_t length = wcslen(text);
    // The digit limit is what keeps the sum below from overflowing: unsigned long has 32 bits on
    // Windows, so callers must pass at most 9. Leading zeros count as digits, so "03" fails where
    // one digit is allowed.
    if (length == 0 || length > maxDigits) return false;
    *value = 0;
    for (const wchar_t* c = text; *c; ++c) {
        // Signs, spaces and trailing text are refused here, which wcstoul would let pass.
        if (*c < L'0' || *c > L'9') return false;
        *value = *value * 10 + unsigned(*c - L'0');
    }
    // On a range failure *value already holds the number that was refused, so callers must use it
    // only after true.
    return *value >= low && *value <= high;
}

// The profile names the plug-in's "profile" item takes, in any case.
bool KnownProfile(const wchar_t* given) {
    // The names come from the configuration file's own constants, widened at compile time, so both
    // places accept the same spellings. The argument is only tested here: options->profile keeps
    // the case the user typed, and whoever reads it later has to allow for that.
    static constexpr auto kLc = text::Widen(config_file::kProfileLc);
    static constexpr auto kHe = text::Widen(config_file::kProfileHe);
    static constexpr auto kHeV2 = text::Widen(config_file::kProfileHeV2);
    static constexpr auto kAuto = text::Widen(config_file::kProfileAuto);
    for (const wchar_t* name : {kLc.text, kHe.text, kHeV2.text, kAuto.text})
        if (_wcsicmp(given, name) == 0) return true;
    return false;
}

// What the command line gives besides Options' own fields, before it is checked.
struct Given {
    // Null means the option was not given; "--output=" gives an empty string, which counts as
    // given.
    const wchar_t* output = nullptr;
    const wchar_t* jobs = nullptr;
    const wchar_t* pictures = nullptr;
    bool help = false, version = false;
    // Raw text until TakeTags converts it; null leaves the matching tag alone.
    const wchar_t *title = nullptr, *artist = nullptr, *album = nullptr, *albumArtist = nullptr,
                  *genre = nullptr, *date = nullptr, *comment = nullptr, *composer = nullptr,
                  *track = nullptr, *disc = nullptr;
    // The NAME=VALUE arguments of --tag, unsplit, in command-line order.
    std::vector<const wchar_t*> freeform;
    // Order matters: TakePositional may take the second one as the output.
    std::vector<const wchar_t*> positional;
};

// Selects which one of an Option's three pointers is used: flag, value or values. The other two
// are null in the table.
enum class Kind { Flag, Value, Repeated };

// One row of the option table. It owns nothing: its pointer is where ReadArguments writes the
// result.
struct Option {
    const wchar_t* name;
    wchar_t letter;  // 0: long form only
    Kind kind;
    // Overwritten each time the option appears, so the last value on the command line wins.
    const wchar_t** value;
    bool* flag;
    // Appended to each time, so every value is kept in order.
    std::vector<const wchar_t*>* values;
};
// Must equal the number of rows in MakeTable; a new option changes both.
constexpr size_t kOptionCount = 32;

// The options by name, each with where its value goes.
void MakeTable(Options* o, Given* g, Option (&table)[kOptionCount]) {
    // The array takes its size from its rows, so the assertion below catches a missing row as well
    // as an extra one. Declared with kOptionCount, it would be padded with rows whose name is
    // null, and Find would hand those to wcscmp.
    const Option made[] = {
        {L"bitrate", L'b', Kind::Value, &o->bitrate, nullptr, nullptr},
        {L"profile", L'p', Kind::Value, &o->profile, nullptr, nullptr},
        {L"vbr", L'm', Kind::Value, &o->vbr, nullptr, nullptr},
        {L"output", L'o', Kind::Value, &g->output, nullptr, nullptr},
        {L"jobs", L'j', Kind::Value, &g->jobs, nullptr, nullptr},
        {L"config", 0, Kind::Value, &o->config, nullptr, nullptr},
        {L"plugin", 0, Kind::Value, &o->plugin, nullptr, nullptr},
        {L"recursive", L'r', Kind::Flag, nullptr, &o->recursive, nullptr},
        {L"no-overwrite", L'n', Kind::Flag, nullptr, &o->noOverwrite, nullptr},
        {L"ignore-length", 0, Kind::Flag, nullptr, &o->ignoreLength, nullptr},
        {L"quiet", L'q', Kind::Flag, nullptr, &o->quiet, nullptr},
        {L"progress", 0, Kind::Flag, nullptr, &o->progress, nullptr},
        {L"help", L'h', Kind::Flag, nullptr, &g->help, nullptr},
        {L"version", L'V', Kind::Flag, nullptr, &g->version, nullptr},
        {L"title", 0, Kind::Value, &g->title, nullptr, nullptr},
        {L"artist", 0, Kind::Value, &g->artist, nullptr, nullptr},
        {L"album", 0, Kind::Value, &g->album, nullptr, nullptr},
        {L"album-artist", 0, Kind::Value, &g->albumArtist, nullptr, nullptr},
        {L"genre", 0, Kind::Value, &g->genre, nullptr, nullptr},
        {L"date", 0, Kind::Value, &g->date, nullptr, nullptr},
        {L"comment", 0, Kind::Value, &g->comment, nullptr, nullptr},
        {L"composer", 0, Kind::Value, &g->composer, nullptr, nullptr},
        {L"track", 0, Kind::Value, &g->track, nullptr, nullptr},
        {L"disc", 0, Kind::Value, &g->disc, nullptr, nullptr},
        {L"cover", 0, Kind::Repeated, nullptr, nullptr, &o->covers},
        {L"tag", 0, Kind::Repeated, nullptr, nullptr, &g->freeform},
        {L"no-input-tags", 0, Kind::Flag, nullptr, &o->noInputTags, nullptr},
        {L"pictures", 0, Kind::Value, &g->pictures, nullptr, nullptr},
        {L"faststart", 0, Kind::Flag, nullptr, &o->faststart, nullptr},
        {L"rate", 0, Kind::Value, &o->rate, nullptr, nullptr},
        {L"replaygain", 0, Kind::Flag, nullptr, &o->replaygain, nullptr},
        {L"album-gain", 0, Kind::Flag, nullptr, &o->albumGain, nullptr},
    };
    static_assert(sizeof made / sizeof made[0] == kOptionCount, "every option in the table");
    // The rows hold addresses inside *o and *g, so both must stay in place for as long as the
    // table is used.
    std::copy(made, made + kOptionCount, table);
}

// The option `arg` names (--name, --name=value, -x, -xvalue): its entry, or null for none;
// `name` gets its name as typed, `attached` the value that comes with it.
const Option* Find(const Option (&table)[kOptionCount], const wchar_t* arg, wchar_t (&name)[64],
                   const wchar_t** attached) {
    *attached = nullptr;
    // The caller has already taken out "-" and "--", so there is at least one character after the
    // first dash.
    const bool isLong = arg[1] == L'-';
    if (isLong) {
        // "--bitrate=96" gives the name "--bitrate" and the attached value "96". The first equals
        // sign splits, so a value may hold more of them, as in "--tag=LYRICS=a=b".
        const wchar_t* equals = wcschr(arg + 2, L'=');
        size_t n = equals ? size_t(equals - arg) : wcslen(arg);
        // Leaves room for the terminator in the 64-character buffer. A name cut this way matches
        // no row, because the table's names are all far shorter.
        if (n >= 64) n = 63;  // no option is named so long
        wmemcpy(name, arg, n);
        name[n] = L'\0';
        if (equals) *attached = equals + 1;
    } else {
        name[0] = L'-';
        name[1] = arg[1];
        name[2] = L'\0';
        // Everything after the letter is its value: "-b96" gives "96", and "-b=96" gives "=96",
        // which the number check then refuses. Flags therefore cannot be bundled: "-rn" is -r with
        // the value "n" and fails as a flag given a value.
        if (arg[2]) *attached = arg + 2;
    }
    // Names and letters are compared with case, so -V is the version and -v is unknown. The test
    // on option.letter keeps rows that have only a long form out of the short comparison. The
    // result points into the caller's table.
    for (const Option& option : table)
        if (isLong ? wcscmp(name + 2, option.name) == 0 : name[1] == option.letter && option.letter)
            return &option;
    return nullptr;
}

// Every argument to its option or to the positional ones.
Failure ReadArguments(int argc, wchar_t** argv, Options* options, Given* given) {
    Option table[kOptionCount];
    MakeTable(options, given, table);
    bool optionsEnded = false;
    // Starts at 1, past the program's name.
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        // A lone "-" is a positional name, standing for stdin, and so is an empty argument. After
        // "--" everything lands here, including names that start with a dash and a second "--".
        if (optionsEnded || arg[0] != L'-' || arg[1] == L'\0') {
            given->positional.push_back(arg);
            continue;
        }
        if (wcscmp(arg, L"--") == 0) {
            optionsEnded = true;
            continue;
        }
        wchar_t name[64];
        const wchar_t* attached;
        const Option* option = Find(table, arg, name, &attached);
        if (!option) {
            // A long name past the buffer is named whole, value and all.
            const bool past = arg[1] == L'-' && 2 + wcscspn(arg + 2, L"=") >= 64;
            return Usage("unknown option %s", U8(past ? arg : name));
        }
        if (option->kind == Kind::Flag) {
            // Catches "--quiet=1" as well as letters run together.
            if (attached) return Usage("%s takes no value", U8(name));
            *option->flag = true;
            continue;
        }
        if (!attached) {
            // The next argument is taken whatever it looks like, which is how "-o -" reaches the
            // output checks; it also means "--title --quiet" sets the title to "--quiet".
            // Advancing i here keeps the loop from reading the value again as an argument.
            if (++i == argc) return Usage("%s needs a value", U8(name));
            attached = argv[i];
        }
        if (option->kind == Kind::Repeated) option->values->push_back(attached);
        else *option->value = attached;
    }
    return Failure();
}

const char kOutputNames[] = "an output file's name ends in .m4a, .m4b or .mp4";

// IN [OUT.m4a]: one file, and a second name that is an output's (the same name twice is this
// form too, refused later as writing over its input).
Failure TakeOneInput(const Given& given, Options* options) {
    // Expects one or two names; TakePositional lets a second one through only when it is an
    // output's name or "-".
    const std::vector<const wchar_t*>& positional = given.positional;
    options->inputs.push_back(positional[0]);
    options->output = positional.size() == 2 ? positional[1] : nullptr;
    // Refused even when both names are the same, since either could have been meant.
    if (given.output && options->output)
        return Usage("two outputs: %s and -o %s", U8(options->output), U8(given.output));
    if (given.output) options->output = given.output;
    options->fromStdin = IsStdio(options->inputs[0]);
    // Tested before the extension, because "-" would otherwise get the less helpful message about
    // file names.
    if (options->output && IsStdio(options->output))
        return Usage(
            "the output cannot be stdout (-): an MP4 file is written with seeks, which "
            "a pipe cannot take; name a file");
    // A folder given with -o for a single named file never arrives here, as TakePositional makes
    // that a batch. With stdin it does arrive and is refused, because there is no input name to
    // build an output's from.
    if (options->output && *options->output && !IsOutputName(options->output))
        return Usage("-o %s: %s, or it names a folder", U8(options->output), kOutputNames);
    if (!options->output && options->fromStdin)
        return Usage("reading stdin, an output file is needed (-o FILE.m4a)");
    if (!options->output) {
        // Static because options->output keeps pointing at it after the return. A later parse that
        // needs a default name overwrites it, so two results cannot be held at once.
        static wchar_t made[own_files::kPathChars];
        if (!DefaultOutput(options->inputs[0], made))
            return Usage("%s: path too long", U8(options->inputs[0]));
        options->output = made;
    }
    return Failure();
}

// Every positional name is an input: a file of any name (what it holds decides), or a folder.
Failure TakeInputs(const Given& given, Options* options) {
    // Tells the rest of the program that output, when set, is a folder rather than a file.
    options->batch = true;
    for (const wchar_t* arg : given.positional) {
        if (IsStdio(arg)) return Usage("stdin (-) can only be the one input of a run");
        // Stops a line like "a.wav b.wav c.m4a", where the last name was probably meant as the
        // output, from treating c.m4a as an input. An existing folder whose name happens to end in
        // .m4a is still accepted.
        if (IsOutputName(arg) && !IsFolderPath(arg))
            return Usage(
                "too many arguments (%s): with several inputs each name is an input, and "
                "the output folder is named with -o",
                U8(arg));
        options->inputs.push_back(arg);
    }
    // Without -o the output stays null, and each result goes beside its input.
    if (given.output) {
        if (IsStdio(given.output)) return Usage("the output cannot be stdout (-); name a folder");
        // Only the name is judged here; a folder that does not exist yet is not created at this
        // point.
        if (!NamesFolder(given.output))
            return Usage(
                "with several inputs -o names the folder for the outputs: %s is not a "
                "folder",
                U8(given.output));
        options->output = given.output;
    }
    return Failure();
}

// Chooses between the two command forms; needs at least one positional name, which Parse checks
// first. "a.wav" and "a.wav b.m4a" are one input, "a.wav b.wav" is a batch, and so is a folder
// alone or "a.wav -o out" when out is a folder or does not exist.
Failure TakePositional(const Given& given, Options* options) {
    const std::vector<const wchar_t*>& positional = given.positional;
    const size_t n = positional.size();
    // True for whatever is not an existing folder, so a missing file and "-" count as files and
    // are reported later by whoever opens them.
    const bool file = !IsFolderPath(positional[0]);
    // -o naming a folder makes even one input a batch of one: a glob matching one file
    // behaves as one matching several.
    const bool intoFolder = n == 1 && given.output && !IsStdio(positional[0]) &&
                            NamesFolder(given.output);
    // A second name "-" is refused as an output: stdout cannot take an MP4 file.
    const bool oneInput = file && !intoFolder &&
                          (n == 1 || (n == 2 && (IsOutputName(positional[1]) ||
                                                 IsStdio(positional[1]))));
    return oneInput ? TakeOneInput(given, options) : TakeInputs(given, options);
}

Failure TakeSettings(const Given& given, Options* options) {
    // Reused by each number below, so each result must be copied out before the next check.
    // Starting at 0 makes kbps 0 when --bitrate is absent.
    unsigned long value = 0;
    // "96k" as other encoders take it.
    std::wstring bitrate = options->bitrate ? options->bitrate : L"";
    // One trailing k is dropped: "96k" becomes "96". A bare "k" becomes empty and is refused by
    // WholeNumber, because the test below looks at the original argument and not at this copy.
    if (!bitrate.empty() && (bitrate.back() == L'k' || bitrate.back() == L'K')) bitrate.pop_back();
    // At the upper limit, 2147483 kbit/s is 2147483000 bit/s, which still fits a signed 32-bit
    // number (2147483647); one more would not. What a profile really supports is not checked here.
    if (options->bitrate && !WholeNumber(bitrate.c_str(), 7, 1, 2147483, &value))
        return Usage("--bitrate wants a whole number of kbit/s from 1 to 2147483, not \"%s\"",
                     U8(options->bitrate));
    options->kbps = long(value);
    if (options->profile && !KnownProfile(options->profile))
        return Usage("--profile wants lc, he, hev2 or auto, not \"%s\"", U8(options->profile));
    // One digit is allowed, so kVbrModes must stay below 10 unless this limit is raised too.
    if (options->vbr && !WholeNumber(options->vbr, 1, 0, config_file::kVbrModes, &value))
        return Usage("--vbr wants a mode from 0 to %d, not \"%s\"", config_file::kVbrModes,
                     U8(options->vbr));
    // Written only when --vbr was given, so an explicit 0 replaces the initial value while an
    // absent option leaves it.
    if (options->vbr) options->vbrMode = int(value);
    // Album gain builds on the track measurement, so it switches that on as well; code that only
    // needs track gains can test replaygain alone.
    if (options->albumGain) options->replaygain = true;
    if (options->rate && _wcsicmp(options->rate, L"keep") == 0) {
        options->keepRate = true;
    } else if (options->rate) {
        // The number check comes first, so resample::Accepted sees only a value that was parsed.
        // The limit of 999999 merely bounds the digits; Accepted decides which rates are valid.
        if (!WholeNumber(options->rate, 6, 1, 999999, &value) || !resample::Accepted(value))
            return Usage("--rate wants keep or a rate the plug-in takes (8000 to 96000 Hz, as "
                         "listed below), not \"%s\"",
                         U8(options->rate));
        options->rateHz = uint32_t(value);
    }
    if (given.jobs && !WholeNumber(given.jobs, 6, 1, kMaxJobs, &value))
        return Usage("--jobs wants a whole number from 1 to %u, not \"%s\"", kMaxJobs,
                     U8(given.jobs));
    // Left at its initial value without --jobs, so the default is chosen elsewhere.
    if (given.jobs) options->jobs = unsigned(value);
    if (given.pictures) {
        // The words are compared without case; without --pictures the initial choice stands.
        if (_wcsicmp(given.pictures, L"all") == 0) options->pictures = Options::Pictures::All;
        else if (_wcsicmp(given.pictures, L"front") == 0)
            options->pictures = Options::Pictures::Front;
        else if (_wcsicmp(given.pictures, L"none") == 0)
            options->pictures = Options::Pictures::None;
        else return Usage("--pictures wants all, front or none, not \"%s\"", U8(given.pictures));
    }
    return Failure();
}

// "N" or "N/M" of the trkn and disk items.
bool NumberPair(const wchar_t* given, unsigned* number, unsigned* total) {
    // Only converts the text; the form and the range are judged by the tags module's own parser.
    return tags::ParseNumberPair(text::Utf8(given), number, total);
}

Failure TakeTags(const Given& given, Options* options) {
    tags::TagSet& t = options->tags;
    // Pairs each plain text option with the tag it fills, so a new one needs one more row here
    // besides its Given field and its table entry.
    const struct {
        const wchar_t* given;
        std::string* item;
    } texts[] = {{given.title, &t.title},     {given.artist, &t.artist},
                 {given.album, &t.album},     {given.albumArtist, &t.albumArtist},
                 {given.genre, &t.genre},     {given.date, &t.date},
                 {given.comment, &t.comment}, {given.composer, &t.composer}};
    // "--title=" is given though empty, so it stores an empty string; an option that is absent
    // leaves the tag untouched.
    for (const auto& item : texts)
        if (item.given) *item.item = text::Utf8(item.given);
    if (given.track && !NumberPair(given.track, &t.track, &t.trackTotal))
        return Usage("--track wants N or N/M, numbers from 1 to 65535, not \"%s\"",
                     U8(given.track));
    if (given.disc && !NumberPair(given.disc, &t.disc, &t.discTotal))
        return Usage("--disc wants N or N/M, numbers from 1 to 65535, not \"%s\"", U8(given.disc));
    for (const wchar_t* item : given.freeform) {
        const wchar_t* equals = wcschr(item, L'=');
        // The first equals sign ends the name, so "LYRICS=a=b" has the value "a=b". "=x" has no
        // name and is refused, while an empty value goes on to WritableItem.
        if (!equals || equals == item) return Usage("--tag wants NAME=VALUE, not \"%s\"", U8(item));
        // The copy is needed because the name inside the argument has no terminator of its own.
        const std::string name = text::Utf8(std::wstring(item, size_t(equals - item)).c_str());
        const std::string value = text::Utf8(equals + 1);
        std::string why;
        // Asked now, so that an item that cannot be written stops the run before any encoding,
        // with the reason in the message.
        if (!tags::WritableItem(name, value, &why))
            return Usage("--tag %s: %s", name.c_str(), why.c_str());
        // The same name given twice is added twice, in order.
        t.freeform.emplace_back(name, value);
    }
    // Only an empty name is caught here; the picture is not opened.
    for (const wchar_t* cover : options->covers)
        if (!*cover) return Usage("--cover wants a file name");
    return Failure();
}

}  // namespace

bool IsOutputName(const wchar_t* path) {
    const size_t n = wcslen(path);
    // Asks for at least one character before the four of the extension, so ".m4a" alone is not an
    // output name. It also keeps path + n - 4 inside the string.
    if (n < 5) return false;
    for (const wchar_t* extension : {L".m4a", L".m4b", L".mp4"})
        if (_wcsicmp(path + n - 4, extension) == 0) return true;
    return false;
}

// Replaces the input's extension with .m4a in a buffer of own_files::kPathChars characters that
// the caller provides. "music/a.flac" has its dot at index 7, so 7 characters are kept and the
// result is "music/a.m4a"; "song" becomes "song.m4a". On false the buffer is untouched.
bool DefaultOutput(const wchar_t* input, wchar_t* output) {
    const wchar_t* name = own_files::NameOf(input);
    const wchar_t* dot = wcsrchr(name, L'.');
    // A leading dot names a file, not an extension.
    size_t keep = dot && dot != name ? size_t(dot - input) : wcslen(input);
    // The 5 is ".m4a" and its terminator.
    if (keep + 5 > own_files::kPathChars) return false;
    wmemcpy(output, input, keep);
    wcscpy(output + keep, L".m4a");
    return true;
}

// Fills *options from the arguments. When answered is set on success, the request has been served
// and inputs stays unfilled, so the caller must test it before encoding.
Failure Parse(int argc, wchar_t** argv, Options* options) {
    Given given;
    if (Failure failed = ReadArguments(argc, argv, options, &given)) return failed;
    // Set as soon as the flags are known, ahead of the remaining checks.
    console::SetQuiet(options->quiet);
    // Comes before the test for an input, so "-h" works alone and next to names that would be
    // refused. An unknown option still fails first, in ReadArguments. With both flags given, help
    // wins.
    if (given.help || given.version) {
        char version[64];
        snprintf(version, sizeof version, "m4a-encode %s\n", kVersion);
        console::WriteOut(given.help ? UsageText() : version);
        options->answered = true;
        return Failure();
    }
    // TakePositional reads the first name without checking, so this has to come before it.
    if (given.positional.empty()) return Usage("an input file is needed");
    // The three steps do not use each other's results; their order decides which mistake is
    // reported when there are several.
    if (Failure failed = TakePositional(given, options)) return failed;
    if (Failure failed = TakeSettings(given, options)) return failed;
    return TakeTags(given, options);
}

}  // namespace options
