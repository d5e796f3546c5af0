// m4a-encode: encodes a WAV file into an .m4a file with the "M4A " plug-in, driving the plug-in
// exactly as an audio host built with MSVC does (exports by name, the encoder through its two
// table slots).
//
// The user's files are named with the wide API, so any name works; the plug-in, whose names
// are 8-bit, only sees files of ours with ASCII names. The output is written into a new file
// beside the destination, and the destination is replaced in one step only once that file is
// checked to be a whole MP4 file: a failed, interrupted or killed run leaves the old output as
// it was. Every file of a run lives in its run folders (run_folder.h), which is how the next
// run tells a killed run's leftovers from a live run's files.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "components/aac_constants.h"
#include "components/aac_module_interface.h"
#include "components/module_export.h"
#include "components/mp4_library_interface.h"
#include "components/temp_file_name.h"
#include "host/box_catcher.h"
#include "host/mp4_check.h"
#include "host/run_folder.h"
#include "host/wav_reader.h"
#include "plugin/audio_plugin.h"

namespace {

const char kVersion[] = "1.0";

const char kUsage[] =
    "usage: m4a-encode [OPTIONS] INPUT.wav [OUTPUT.m4a]\n"
    "  -b, --bitrate KBPS  encode this run at KBPS kbit/s; the stored setting is not changed\n"
    "  -p, --profile P     encode this run as lc (AAC LC), he (HE-AAC), hev2 (HE-AAC v2) or\n"
    "                      auto (by the bitrate); without it the stored profile applies\n"
    "  -o, --output FILE   the output (default: INPUT with the extension .m4a, beside it)\n"
    "      --config FILE   the configuration file holding the stored bitrate (default:\n"
    "                      %APPDATA%\\m4a-encode.ini, or m4a-encode.ini beside this program\n"
    "                      when APPDATA is not set); without an entry the bitrate is 128 kbit/s;\n"
    "                      a FILE named here must exist unless --bitrate is given\n"
    "      --plugin DLL    the plug-in (default: enc_m4a.dll beside this program)\n"
    "  -q, --quiet         errors only: no progress, summary or warnings\n"
    "      --progress      progress and summary also when stderr is not a console\n"
    "  -h, --help          this text\n"
    "  -V, --version       the program's version\n"
    "Options take their value as --bitrate 96, --bitrate=96 or -b 96; -- ends the options.\n"
    "INPUT.wav (RIFF or RF64; - reads it from stdin, then OUTPUT is needed) holds PCM samples of\n"
    "8, 16, 24 or 32 bits, or IEEE floating point of 32 or 64 bits (converted to 32-bit\n"
    "integers, clipped at full scale), 1 to 6 or 8 channels, at 8000, 11025, 12000, 16000,\n"
    "22050, 24000, 32000, 44100, 48000, 64000, 88200 or 96000 Hz. A length left open by a\n"
    "program writing to a pipe is read to the end of the input.\n"
    "OUTPUT.m4a is replaced only by a complete file; until then an existing one stays as it was.\n"
    "It cannot be stdout (-): an MP4 file is written with seeks, which a pipe cannot take.\n"
    "Exit status: 0 when OUTPUT.m4a is complete, 1 on any failure, 2 for a wrong command line,\n"
    "130 when interrupted (Ctrl+C, Ctrl+Break).\n";

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Plenty for one frame: an ADTS frame is at most 8191 bytes.
constexpr int32_t kFrameCapacity = 65536;
constexpr uint32_t kReadBytes = 65536;
// A module that keeps handing out frames after the input ended is broken; about six hours of
// audio at 48 kHz.
constexpr uint32_t kMaxFlushCalls = 1u << 20;
constexpr uint32_t kProgressMinSeconds = 10;
// Long paths: the wide API takes them; the plug-in's names stay below MAX_PATH.
constexpr DWORD kPathChars = runfolder::kPathChars;
// The longest name the plug-in's 8-bit file functions take (MAX_PATH less the zero), and the
// longest path of its own module it takes (a wide buffer of 520).
constexpr size_t kPluginNameChars = MAX_PATH - 1;
constexpr size_t kPluginModuleChars = 520 - 1;
// A file name has at most 255 characters (and 255 bytes of UTF-8 where Linux holds it).
constexpr size_t kFileNameChars = 255;
// Below this the temporary folder counts as full when the plug-in could not write.
constexpr uint64_t kFullBytes = 1024 * 1024;

// The companions the plug-in loads from its own folder, in its order, each with an export it
// looks up.
const struct {
    const wchar_t* file;
    const char* exports[2];
} kCompanions[] = {
    {L"libmp4v2.dll", {kGetMp4LibExport, nullptr}},
    {L"enc_aac.dll", {kAacCreateAudio3Export, kGetDestChannelInfoExport}},
};

uint8_t inputBlock[kReadBytes];
// Floating-point input as the plug-in is given it; at most as many samples as 32-bit floats
// fit in a block.
int32_t convertedBlock[kReadBytes / 4];
uint8_t frame[kFrameCapacity];
// Frames for our file gather here: one WriteFile per 64 KiB rather than one per frame.
constexpr uint32_t kOutputBufferBytes = 65536;
uint8_t outputBuffer[kOutputBufferBytes];
uint32_t outputBuffered = 0;

// What must be undone when the run fails, also from the crash handler.
HANDLE outputFile = INVALID_HANDLE_VALUE;
wchar_t ownPath[kPathChars];    // our file beside the destination, in outputRun; "" when none
wchar_t runConfig[kPathChars];  // this run's configuration file, in tempRun; "" when none
runfolder::Folder tempRun;      // in the temporary folder: the plug-in's TMP for this run
runfolder::Folder outputRun;    // beside the destination: our file
bool progressShown = false;
bool quiet = false;  // -q: errors only

// Set by the console control handler; the encoding stops at the next chunk.
volatile LONG interruptedBy = -1;
HANDLE cleanedUp;  // signalled once the files of ours are gone

// ---- Messages ------------------------------------------------------------------------

// UTF-8 for files and pipes; wide text for a console, which shows every name.
void WriteErr(const char* text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (err && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
        static wchar_t wide[8192];
        int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 8192);
        DWORD written;
        if (n > 1) WriteConsoleW(err, wide, DWORD(n - 1), &written, nullptr);
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

void EndProgressLine() {
    if (progressShown) WriteErr("\n");
    progressShown = false;
}

void Say(const char* format, va_list args) {
    EndProgressLine();
    char line[8192];
    int n = snprintf(line, sizeof line, "m4a-encode: ");
    vsnprintf(line + n, sizeof line - size_t(n) - 2, format, args);
    strcat(line, "\n");
    WriteErr(line);
}

void Warn(const char* format, ...) {
    if (quiet) return;
    va_list args;
    va_start(args, format);
    Say(format, args);
    va_end(args);
}

int Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Say(format, args);
    va_end(args);
    return kExitFailed;
}

int Usage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Say(format, args);
    va_end(args);
    WriteErr(kUsage);
    return kExitUsage;
}

// A name for a message (UTF-8). Rotates through a few buffers so one message can hold several.
const char* U8(const wchar_t* text) {
    static char buffers[4][8192];
    static int next;
    char* out = buffers[next++ % 4];
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof buffers[0], nullptr, nullptr))
        strcpy(out, "?");
    return out;
}

// The system's own words for an error, e.g. "There is not enough space on the disk."
const char* SystemText(DWORD error) {
    static char text[1024];
    wchar_t wide[600];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, wide, 512, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' '))
        wide[--n] = L'\0';
    if (n == 0) {
        snprintf(text, sizeof text, "system error %lu", error);
        return text;
    }
    // Some texts name the file as an insert ("Bad EXE format for %1."); the message names it.
    if (wchar_t* insert = wcsstr(wide, L"%1")) {
        wchar_t rest[512];
        wcscpy(rest, insert + 2);
        *insert = L'\0';
        wcscat(wide, L"the file");
        wcscat(wide, rest);
    }
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    return text;
}

// ---- Files of ours -------------------------------------------------------------------

// Everything of this run's goes with its two folders. A file that vanished with its folder
// is gone, not a failure.
void RemoveOwnFiles(bool quiet) {
    if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    outputBuffered = 0;
    static wchar_t failed[kPathChars];
    runfolder::Folder* folders[] = {&outputRun, &tempRun};
    for (runfolder::Folder* folder : folders)
        if (!runfolder::Remove(folder, failed) && !quiet)
            Fail("could not remove %s: %s", U8(failed), SystemText(GetLastError()));
    ownPath[0] = L'\0';
    runConfig[0] = L'\0';
}

// A crash in the plug-in (or here) ends the run like any other failure, without a debugger or
// a crash dialog waiting for a person.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    Fail("crashed (exception 0x%08lX at %p)", info->ExceptionRecord->ExceptionCode,
         info->ExceptionRecord->ExceptionAddress);
    RemoveOwnFiles(true);
    ExitProcess(kExitFailed);
}

// Ctrl+C and Ctrl+Break stop the encoding at the next chunk; for a closing console the
// system ends the process once this returns, so it waits for the clean-up first.
BOOL WINAPI OnControl(DWORD event) {
    InterlockedCompareExchange(&interruptedBy, LONG(event), -1);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    if (cleanedUp) WaitForSingleObject(cleanedUp, 4000);
    return TRUE;
}

bool Interrupted() { return interruptedBy >= 0; }

int ReportInterrupt() {
    LONG event = interruptedBy;
    const char* what = event == CTRL_C_EVENT       ? "Ctrl+C"
                       : event == CTRL_BREAK_EVENT ? "Ctrl+Break"
                       : event == CTRL_CLOSE_EVENT ? "the console was closed"
                                                   : "the session is ending";
    Fail("interrupted (%s); the output was not changed", what);
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? kExitInterrupted : kExitFailed;
}

// The 8-bit name the plug-in can be given for `wide`: exactly the same file, never a
// look-alike. Falls back to the short name of the folder.
bool ToAnsiExactly(const wchar_t* wide, char* ansi, int size) {
    bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, ansi, size,
                                nullptr, utf8 ? nullptr : &lossy);
    if (n <= 0 || lossy) return false;
    static wchar_t back[kPathChars];
    if (!MultiByteToWideChar(CP_ACP, 0, ansi, -1, back, kPathChars)) return false;
    return wcscmp(back, wide) == 0;
}

bool Ascii(const wchar_t* text) {
    for (; *text; ++text)
        if (*text < 0x20 || *text > 0x7E) return false;
    return true;
}

// How the plug-in can be given a name: in 8 bits exactly, else by its folder's short form,
// which must be ASCII (as the plug-in itself falls back to it); `ansi` holds kPathChars.
enum class Naming { Ok, NotExpressible, TooLong };

Naming PluginNameFor(const wchar_t* path, char* ansi, size_t limit) {
    if (!ToAnsiExactly(path, ansi, int(kPathChars))) {
        static wchar_t folder[kPathChars], shortened[kPathChars];
        wcscpy(folder, path);
        wchar_t* slash = wcsrchr(folder, L'\\');
        if (!slash) return Naming::NotExpressible;
        slash[1] = L'\0';
        // The file name (ours) is ASCII; the folder's short form must be too.
        const wchar_t* name = path + (slash + 1 - folder);
        DWORD n = GetShortPathNameW(folder, shortened, kPathChars);
        if (n == 0 || n + wcslen(name) >= kPathChars || !Ascii(shortened) || !Ascii(name))
            return Naming::NotExpressible;
        wcscat(shortened, name);
        if (!ToAnsiExactly(shortened, ansi, int(kPathChars))) return Naming::NotExpressible;
    }
    return strlen(ansi) > limit ? Naming::TooLong : Naming::Ok;
}

bool FullPath(const wchar_t* path, wchar_t* full) {
    DWORD n = GetFullPathNameW(path, kPathChars, full, nullptr);
    return n > 0 && n < kPathChars;
}

// The folder part of a full path, with its separator.
void FolderOf(const wchar_t* path, wchar_t* folder) {
    wcscpy(folder, path);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (slash) slash[1] = L'\0';
    else folder[0] = L'\0';
}

// `name` in this program's folder.
bool BesideProgram(const wchar_t* name, wchar_t* path) {
    DWORD n = GetModuleFileNameW(nullptr, path, kPathChars);
    if (n == 0 || n >= kPathChars) return false;
    wchar_t* slash = wcsrchr(path, L'\\');
    size_t folder = slash ? size_t(slash - path + 1) : 0;
    if (folder + wcslen(name) >= kPathChars) return false;
    wcscpy(path + folder, name);
    return true;
}

bool DefaultConfig(wchar_t* path) {
    wchar_t appData[kPathChars];
    DWORD n = GetEnvironmentVariableW(L"APPDATA", appData, kPathChars);
    if (n == 0 || n >= kPathChars) return BesideProgram(L"m4a-encode.ini", path);
    return _snwprintf(path, kPathChars, L"%ls\\m4a-encode.ini", appData) > 0;
}

DWORD Attributes(const wchar_t* path) { return GetFileAttributesW(path); }

// The system's temporary folder, with its separator; false when the system cannot say.
bool TempFolder(wchar_t* folder) {
    DWORD n = GetTempPathW(kPathChars, folder);
    return n > 0 && n < kPathChars;
}

// Free bytes on the drive of `folder`; ~0 when unknown.
uint64_t FreeBytes(const wchar_t* folder) {
    ULARGE_INTEGER free;
    return GetDiskFreeSpaceExW(folder, &free, nullptr, nullptr) ? free.QuadPart : ~uint64_t(0);
}
bool IsFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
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

// Reads exactly `bytes`; on a short file sets ERROR_HANDLE_EOF.
bool ReadFileAt(void* context, uint64_t offset, void* buffer, uint32_t bytes) {
    HANDLE file = static_cast<HANDLE>(context);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    for (uint8_t* to = static_cast<uint8_t*>(buffer); bytes > 0;) {
        DWORD got = 0;
        if (!ReadFile(file, to, bytes, &got, nullptr)) return false;
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        to += got;
        bytes -= got;
    }
    return true;
}

bool WriteAll(HANDLE file, const void* bytes, uint32_t count) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, count, &written, nullptr)) return false;
    // A short write on a full disk reports success with fewer bytes.
    if (written != count) SetLastError(ERROR_DISK_FULL);
    return written == count;
}

// Writes what outputBuffer holds to our file. False with the cause in GetLastError.
bool FlushOutput() {
    const uint32_t n = outputBuffered;
    outputBuffered = 0;
    return n == 0 || WriteAll(outputFile, outputBuffer, n);
}

// A frame for our file, through outputBuffer. False with the cause in GetLastError.
bool WriteOutput(const uint8_t* bytes, uint32_t count) {
    static_assert(kFrameCapacity <= kOutputBufferBytes, "a frame fits the buffer");
    if (count > kOutputBufferBytes - outputBuffered && !FlushOutput()) return false;
    memcpy(outputBuffer + outputBuffered, bytes, count);
    outputBuffered += count;
    return true;
}

bool StderrIsInteractive() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    return err && err != INVALID_HANDLE_VALUE &&
           (GetConsoleMode(err, &mode) || GetFileType(err) == FILE_TYPE_CHAR);
}

// Reports the boxes the plug-in showed since the last check; true when there were any.
bool PluginShowedBoxes() {
    const char* caught = msgbox::TakeCaught();
    if (!*caught) return false;
    for (const char* line = caught; *line;) {
        const char* end = strchr(line, '\n');
        Fail("the plug-in showed a message box: %.*s", int(end - line), line);
        line = end + 1;
    }
    return true;
}

template <typename Fn>
bool Export(HMODULE module, const char* name, Fn* fn) {
    *fn = ModuleExport<Fn>(module, name);
    return *fn != nullptr;
}

// Why the MP4 module the plug-in loaded failed last (a kMp4Error kind), or -1 when it cannot
// say: a module without "getMP4LastError", or none loaded.
int32_t Mp4Failure() {
    HMODULE module = GetModuleHandleA(kMp4LibraryFile);
    GetMp4LastErrorFn lastError = nullptr;
    if (!module || !Export(module, kGetMp4LastErrorExport, &lastError)) return -1;
    return lastError(nullptr);
}

// ---- Command line --------------------------------------------------------------------

struct Options {
    const wchar_t* bitrate = nullptr;
    long kbps = 0;
    const wchar_t* profile = nullptr;  // lc, he, hev2 or auto, checked
    const wchar_t* config = nullptr;
    const wchar_t* plugin = nullptr;
    const wchar_t* input = nullptr;
    const wchar_t* output = nullptr;
    bool fromStdin = false;
    bool progress = false;  // also when stderr is not a console
};

bool IsStdio(const wchar_t* name) { return wcscmp(name, L"-") == 0; }

// INPUT with its extension (if any) replaced by .m4a, in the same folder.
const wchar_t* DefaultOutput(const wchar_t* input) {
    static wchar_t output[kPathChars];
    const wchar_t* name = input;
    for (const wchar_t* c = input; *c; ++c)
        if (*c == L'\\' || *c == L'/' || *c == L':') name = c + 1;
    const wchar_t* dot = wcsrchr(name, L'.');
    // A leading dot names a file, not an extension.
    size_t keep = dot && dot != name ? size_t(dot - input) : wcslen(input);
    if (keep + 5 > kPathChars) return nullptr;
    wmemcpy(output, input, keep);
    wcscpy(output + keep, L".m4a");
    return output;
}

enum class Kind { Flag, Value };

// The profile names the plug-in's "profile" item takes, in any case.
bool KnownProfile(const wchar_t* text) {
    static const wchar_t* const kNames[] = {L"lc", L"he", L"hev2", L"auto"};
    for (const wchar_t* name : kNames)
        if (_wcsicmp(text, name) == 0) return true;
    return false;
}

// 0 when the options are complete, -1 after --help or --version, else the exit status.
int ParseCommandLine(int argc, wchar_t** argv, Options* options) {
    const wchar_t* outputOption = nullptr;
    bool help = false, version = false;
    const struct {
        const wchar_t* name;
        wchar_t letter;  // 0: long form only
        Kind kind;
        const wchar_t** value;
        bool* flag;
    } kOptions[] = {
        {L"bitrate", L'b', Kind::Value, &options->bitrate, nullptr},
        {L"profile", L'p', Kind::Value, &options->profile, nullptr},
        {L"output", L'o', Kind::Value, &outputOption, nullptr},
        {L"config", 0, Kind::Value, &options->config, nullptr},
        {L"plugin", 0, Kind::Value, &options->plugin, nullptr},
        {L"quiet", L'q', Kind::Flag, nullptr, &quiet},
        {L"progress", 0, Kind::Flag, nullptr, &options->progress},
        {L"help", L'h', Kind::Flag, nullptr, &help},
        {L"version", L'V', Kind::Flag, nullptr, &version},
    };
    const wchar_t* positional[3] = {};
    int positionals = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        if (optionsEnded || arg[0] != L'-' || arg[1] == L'\0') {
            if (positionals == 2) return Usage("too many arguments (%s)", U8(arg));
            positional[positionals++] = arg;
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
        *option->value = attached;
    }
    if (help) {
        fputs(kUsage, stdout);
        return -1;
    }
    if (version) {
        printf("m4a-encode %s\n", kVersion);
        return -1;
    }
    if (positionals == 0) return Usage("an input file is needed");
    options->input = positional[0];
    options->output = positional[1];
    if (outputOption && options->output)
        return Usage("two outputs: %s and -o %s", U8(options->output), U8(outputOption));
    if (outputOption) options->output = outputOption;
    options->fromStdin = IsStdio(options->input);
    if (options->output && IsStdio(options->output))
        return Usage(
            "the output cannot be stdout (-): an MP4 file is written with seeks, which "
            "a pipe cannot take; name a file");
    if (!options->output) {
        if (options->fromStdin) return Usage("reading stdin, an output file is needed (-o FILE)");
        options->output = DefaultOutput(options->input);
        if (!options->output) return Usage("%s: path too long", U8(options->input));
    }
    if (options->bitrate && !ValidBitrate(options->bitrate, &options->kbps))
        return Usage("--bitrate wants a whole number of kbit/s from 1 to 2147483, not \"%s\"",
                     U8(options->bitrate));
    if (options->profile && !KnownProfile(options->profile))
        return Usage("--profile wants lc, he, hev2 or auto, not \"%s\"", U8(options->profile));
    return 0;
}

// ---- The plug-in ---------------------------------------------------------------------

struct Plugin {
    HMODULE module = nullptr;
    GetAudioTypes3Fn getAudioTypes3 = nullptr;
    CreateAudio3Fn createAudio3 = nullptr;
    FinishAudio3Fn finishAudio3 = nullptr;
    ConfigAudio3Fn configAudio3 = nullptr;
    SetConfigItemFn setConfigItem = nullptr;
};

int LoadPlugin(const wchar_t* path, Plugin* plugin) {
    plugin->module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!plugin->module) {
        DWORD error = GetLastError();
        DWORD attributes = Attributes(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes))
            return Fail("no plug-in at %s", U8(path));
        return Fail("cannot load the plug-in %s: %s", U8(path), SystemText(error));
    }
    const char* missing = !Export(plugin->module, "GetAudioTypes3", &plugin->getAudioTypes3)
                              ? "GetAudioTypes3"
                          : !Export(plugin->module, "CreateAudio3", &plugin->createAudio3)
                              ? "CreateAudio3"
                          : !Export(plugin->module, "FinishAudio3", &plugin->finishAudio3)
                              ? "FinishAudio3"
                          : !Export(plugin->module, "ConfigAudio3", &plugin->configAudio3)
                              ? "ConfigAudio3"
                          : !Export(plugin->module, "SetConfigItem", &plugin->setConfigItem)
                              ? "SetConfigItem"
                              : nullptr;
    if (missing) return Fail("%s is not an encoder plug-in (no export %s)", U8(path), missing);

    // As a host learns the formats: indices from 0 until the answer is 0. The description
    // copy is unbounded, hence the generous buffer.
    char description[1024];
    bool offered = false;
    for (int32_t index = 0; index < 256; ++index) {
        uint32_t format = plugin->getAudioTypes3(index, description);
        if (format == 0) break;
        if (format == kFormatM4a) offered = true;
    }
    if (!offered) return Fail("the plug-in %s offers no \"M4A \" format", U8(path));
    return 0;
}

// The plug-in's folder, as its module file names it, without the last separator.
void PluginFolderOf(const wchar_t* pluginPath, wchar_t* folder) {
    FolderOf(pluginPath, folder);
    size_t n = wcslen(folder);
    if (n > 0) folder[n - 1] = L'\0';
}

// Why a companion cannot serve the plug-in, or nullptr. Loaded the way the plug-in loads it,
// so the system says what it says to the plug-in.
const char* CompanionProblem(const wchar_t* path, const char* const* exports) {
    static char problem[1024];
    DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes)) return "is missing beside it";
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        snprintf(problem, sizeof problem, "cannot be loaded: %s", SystemText(GetLastError()));
        return problem;
    }
    const char* missing = nullptr;
    for (int i = 0; i < 2 && exports[i] && !missing; ++i)
        if (!GetProcAddress(module, exports[i])) missing = exports[i];
    FreeLibrary(module);
    if (!missing) return nullptr;
    snprintf(problem, sizeof problem, "is not the module the plug-in needs (no export %s)",
             missing);
    return problem;
}

// Why CreateAudio3 gave no encoder, as far as this side can tell: this run's temporary folder
// (checked before, but it may have gone since), the plug-in's folder, each companion, and only
// then the input.
int SetupFailed(const wchar_t* pluginPath, const wav::Format& format) {
    if (!IsFolder(Attributes(tempRun.path)))
        return Fail("the plug-in cannot encode: this run's temporary folder %s was removed",
                    U8(tempRun.path));
    wchar_t probe[kPathChars];
    _snwprintf(probe, kPathChars, L"%lsprobe.tmp", tempRun.path);
    HANDLE file = CreateFileW(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("the plug-in cannot encode: the temporary folder %s is not writable: %s",
                    U8(tempRun.path), SystemText(GetLastError()));
    CloseHandle(file);

    // The plug-in takes its own path and its companions' by their wide names, into a buffer
    // of 520 characters.
    static wchar_t folder[kPathChars], companion[kPathChars];
    if (wcslen(pluginPath) > kPluginModuleChars)
        return Fail("the plug-in cannot encode: its path is too long (%u characters; its "
                    "buffer holds %u)", unsigned(wcslen(pluginPath)), unsigned(kPluginModuleChars));
    PluginFolderOf(pluginPath, folder);
    for (const auto& c : kCompanions) {
        _snwprintf(companion, kPathChars, L"%ls\\%ls", folder, c.file);
        if (const char* problem = CompanionProblem(companion, c.exports))
            return Fail("the plug-in cannot encode: %s %s", U8(c.file), problem);
    }
    return Fail("the encoder refused the input (%lu Hz, %u channels, %u bits)",
                static_cast<unsigned long>(format.sampleRate), format.channels,
                format.bitsPerSample);
}

// ---- Encoding ------------------------------------------------------------------------

// The input's length in seconds of audio.
double AudioSeconds(const wav::Format& format) {
    return double(format.dataBytes / format.blockAlign) / format.sampleRate;
}

double Seconds() {
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

// "m:ss" or "h:mm:ss", with `decimals` of a second.
const char* Clock(double seconds, int decimals) {
    static char buffers[2][32];
    static int next;
    char* out = buffers[next++ % 2];
    if (seconds < 0) seconds = 0;
    double scale = decimals ? 10.0 : 1.0;
    double rounded = double(uint64_t(seconds * scale + 0.5)) / scale;
    unsigned hours = unsigned(rounded / 3600);
    unsigned minutes = unsigned(rounded / 60) % 60;
    double rest = rounded - 60.0 * (hours * 60 + minutes);
    int width = decimals ? 3 + decimals : 2;
    if (hours) snprintf(out, 32, "%u:%02u:%0*.*f", hours, minutes, width, decimals, rest);
    else snprintf(out, 32, "%u:%0*.*f", minutes, width, decimals, rest);
    return out;
}

struct Progress {
    bool shown = false;  // the line is drawn at all
    double start = 0;    // when the encoding started (Seconds)
    int lastPercent = -1;
    double audioSeconds = 0;  // of the whole input
};

void ShowProgress(uint64_t done, uint64_t total, Progress* progress) {
    int percent = total ? int(done * 100 / total) : 100;
    if (percent == progress->lastPercent) return;
    progress->lastPercent = percent;
    double elapsed = Seconds() - progress->start;
    double audio = total ? progress->audioSeconds * double(done) / double(total) : 0;
    char speed[24] = "     -", left[24] = "-";
    if (elapsed > 0 && audio > 0) {
        double x = audio / elapsed;
        snprintf(speed, sizeof speed, "%6.1fx", x);
        snprintf(left, sizeof left, "%s", Clock((progress->audioSeconds - audio) / x, 0));
    }
    // One write per update: a console draws every separate write. Padded, so a shorter
    // line leaves nothing of the one before.
    char line[96];
    snprintf(line, sizeof line, "\rencoding %3d%%  %s realtime  %s left    ", percent, speed, left);
    WriteErr(line);
    progressShown = true;
}

// What the encoding has done so far.
struct Encoding {
    AudioEncoder* encoder = nullptr;
    uint32_t frames = 0;  // frames of 8 bytes or more: each one is a sample in the MP4 file
    int32_t failedWith = 0;  // a negative EncodeChunk result: the encoder gave up
    // Free bytes in the temporary folder when it gave up, while its partial file still took
    // its room, and why the MP4 module failed (Mp4Failure).
    uint64_t tempFreeAtFailure = ~uint64_t(0);
    int32_t mp4Failure = -1;
    uint64_t clipped = 0;  // floating-point samples beyond full scale
    Progress progress;
};

// One EncodeChunk call through slot 0, checked against the convention; the frame it returns
// goes to our output file. Returns the result (>= 0), or -1 after reporting a failure.
int32_t EncodeOnce(Encoding* run, void* input, int32_t bytes, int32_t* used) {
    *used = 0;
    // hostArg: this host needs no value of its own handed back.
    int32_t result = TableOf(run->encoder)->encodeChunk(run->encoder, 0, input, bytes, used,
                                                        frame, kFrameCapacity);
    if (PluginShowedBoxes()) return -1;
    if (result < 0) {
        // Reported once the plug-in has had its say in FinishAudio3.
        run->failedWith = result;
        run->tempFreeAtFailure = FreeBytes(tempRun.path);
        run->mp4Failure = Mp4Failure();
    } else if (result > kFrameCapacity) {
        Fail("the encoder returned %d bytes, more than the %d-byte buffer", result,
             kFrameCapacity);
    } else if (*used < 0 || *used > bytes) {
        Fail("the encoder reported taking %d of %d input bytes", *used, bytes);
    } else if (result > 0 && !WriteOutput(frame, uint32_t(result))) {
        Fail("cannot write %s: %s", U8(ownPath), SystemText(GetLastError()));
    } else {
        if (result >= 8) ++run->frames;
        return result;
    }
    return -1;
}

// Feeds all samples, then flushes. False after reporting a failure or on an interrupt
// (reported by the caller).
bool EncodeAll(Encoding* run, HANDLE input, const wav::Format& format) {
    const bool progress = run->progress.shown;
    run->progress.start = Seconds();
    const uint32_t blockBytes = kReadBytes / format.blockAlign * format.blockAlign;
    const uint16_t sampleBytes = format.bitsPerSample / 8;
    uint64_t done = 0;
    while (done < format.dataBytes) {
        if (Interrupted()) return false;
        uint32_t bytes = uint32_t(format.dataBytes - done < blockBytes ? format.dataBytes - done
                                                                        : blockBytes);
        if (!ReadFileAt(input, format.dataOffset + done, inputBlock, bytes)) {
            DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF)
                Fail("the input ended early, %llu of %llu sample bytes in: it became shorter "
                     "while it was read",
                     static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(format.dataBytes));
            else
                Fail("cannot read the input: %s", SystemText(error));
            return false;
        }
        uint8_t* samples = inputBlock;
        uint32_t sampleBytesFed = bytes;
        if (format.isFloat) {
            uint32_t count = bytes / sampleBytes;
            run->clipped += wav::FloatToInt32(inputBlock, format.bitsPerSample, count,
                                              convertedBlock);
            samples = reinterpret_cast<uint8_t*>(convertedBlock);
            sampleBytesFed = count * 4;
        }
        for (uint32_t at = 0; at < sampleBytesFed;) {
            int32_t used;
            int32_t result = EncodeOnce(run, samples + at, int32_t(sampleBytesFed - at), &used);
            if (result < 0) return false;
            if (used == 0 && result == 0) {
                Fail("the encoder took no input and gave no frame");
                return false;
            }
            at += uint32_t(used);
        }
        done += bytes;
        if (progress) ShowProgress(done, format.dataBytes, &run->progress);
    }
    // End of input: calls with no input until no frame comes back.
    for (uint32_t call = 0;; ++call) {
        if (Interrupted()) return false;
        if (call == kMaxFlushCalls) {
            Fail("the encoder kept returning frames after the end of the input");
            return false;
        }
        int32_t used;
        int32_t result = EncodeOnce(run, inputBlock, 0, &used);
        if (result < 0) return false;
        if (result == 0) break;
    }
    EndProgressLine();
    if (!FlushOutput()) {
        Fail("cannot write %s: %s", U8(ownPath), SystemText(GetLastError()));
        return false;
    }
    return true;
}

// What the plug-in put at our file: a whole MP4 file holding every frame it was handed.
int CheckOutput(const Encoding& run) {
    HANDLE file = CreateFileW(ownPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("the plug-in left no MP4 file (%s)", SystemText(GetLastError()));
    LARGE_INTEGER size;
    mp4check::Result checked;
    if (!GetFileSizeEx(file, &size)) {
        checked.problem = "it cannot be read";
    } else {
        wav::Source source = {file, ReadFileAt, uint64_t(size.QuadPart)};
        checked = mp4check::Check(source);
    }
    CloseHandle(file);
    if (checked.problem) return Fail("the plug-in left no complete MP4 file: %s", checked.problem);
    if (checked.samples != run.frames)
        return Fail("the plug-in's MP4 file holds %u samples, not the %u frames encoded",
                    checked.samples, run.frames);
    return 0;
}

// The plug-in keeps the bitrate as a profile record (with its checksum); a value written by
// hand, or damaged, is not one, and the plug-in then uses its default without a word.
void WarnUnreadableRecord(const wchar_t* config) {
    wchar_t text[64];
    GetPrivateProfileStringW(L"audio_mp4", L"conf", L"", text, 64, config);
    int32_t record;
    if (!text[0] || GetPrivateProfileStructW(L"audio_mp4", L"conf", &record, sizeof record, config))
        return;
    Warn(
        "%s: the stored bitrate (conf=%s) is not a record this system reads; the default, %d "
        "kbit/s, applies",
        U8(config), U8(text), int(aac::kDefaultBitrate / 1000));
}

// This run's configuration file: the bitrate asked for or the stored record as it is, and the
// profile asked for or the stored one, each set through the plug-in's named items as a host
// sets them.
int MakeRunConfig(const Options& options, const Plugin& plugin, const wchar_t* stored,
                  char* ansiConfig) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (_snwprintf(runConfig, kPathChars, L"%lsbitrate.ini", tempRun.path) > 0)
        file = CreateFileW(runConfig, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("cannot create this run's configuration file in the temporary folder %s: %s",
                    U8(tempRun.path), SystemText(GetLastError()));
    CloseHandle(file);
    // The folder's name was checked with room for the plug-in's longer names.
    if (PluginNameFor(runConfig, ansiConfig, kPluginNameChars) != Naming::Ok)
        return Fail("the temporary folder's name %s cannot be handed to the plug-in",
                    U8(tempRun.path));
    if (options.bitrate) {
        char kbps[16];
        snprintf(kbps, sizeof kbps, "%ld", options.kbps);
        // As a host sets it: the named item, in kbit/s.
        if (!plugin.setConfigItem(kFormatM4a, "bitrate", kbps, ansiConfig))
            return Fail("the plug-in did not take the bitrate");
        int32_t storedValue = 0;
        if (!GetPrivateProfileStructA("audio_mp4", "conf", &storedValue, sizeof storedValue,
                                      ansiConfig) ||
            storedValue != int32_t(options.kbps * 1000))
            return Fail("the plug-in did not store the bitrate in %s", U8(runConfig));
    } else {
        int32_t record = 0;
        if (GetPrivateProfileStructW(L"audio_mp4", L"conf", &record, sizeof record, stored) &&
            !WritePrivateProfileStructW(L"audio_mp4", L"conf", &record, sizeof record, runConfig))
            return Fail("cannot write this run's configuration file %s: %s", U8(runConfig),
                        SystemText(GetLastError()));
    }
    // Without --profile the stored one holds, so --bitrate alone does not turn HE into LC.
    wchar_t profile[16] = L"";
    if (options.profile)
        lstrcpynW(profile, options.profile, 16);
    else
        GetPrivateProfileStringW(L"audio_mp4", L"profile", L"", profile, 16, stored);
    if (!profile[0]) return 0;
    char text[16];
    if (!WideCharToMultiByte(CP_ACP, 0, profile, -1, text, sizeof text, nullptr, nullptr))
        text[0] = '\0';  // not a profile name: the plug-in takes it as AAC LC
    if (!plugin.setConfigItem(kFormatM4a, "profile", text, ansiConfig))
        return Fail("the plug-in did not take the profile");
    return 0;
}

// The configuration file the plug-in is given: the stored one, or, with --bitrate or
// --profile, one made for this run from it, so the stored setting stays as it was. 0, or the
// exit status.
int PrepareConfig(const Options& options, const Plugin& plugin, char* ansiConfig) {
    static wchar_t stored[kPathChars];
    // The profile functions put a file named without a folder into the Windows folder.
    if (options.config ? !FullPath(options.config, stored) : !DefaultConfig(stored))
        return Fail("the configuration file's path is too long");
    if (!options.bitrate) {
        DWORD attributes = Attributes(stored);
        DWORD missing = GetLastError();
        if (IsFolder(attributes))
            return Fail("the configuration file %s is a folder", U8(stored));
        // A file named on the command line is meant to be read: without it the run would
        // quietly take the default instead of the setting the user asked for.
        if (attributes == INVALID_FILE_ATTRIBUTES && options.config)
            return Fail("cannot read the configuration file %s: %s", U8(stored),
                        SystemText(missing));
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            HANDLE file = CreateFileW(stored, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                return Fail("cannot read the configuration file %s: %s", U8(stored),
                            SystemText(GetLastError()));
            CloseHandle(file);
            WarnUnreadableRecord(stored);
        }
        if (options.profile) return MakeRunConfig(options, plugin, stored, ansiConfig);
        Naming naming = PluginNameFor(stored, ansiConfig, kPluginNameChars);
        if (naming == Naming::NotExpressible)
            return Fail("the configuration file's name %s cannot be handed to the plug-in "
                        "(characters outside the system code page)", U8(stored));
        if (naming == Naming::TooLong)
            return Fail("the configuration file's path %s is too long for the plug-in (%u "
                        "characters; at most %u)", U8(stored), unsigned(strlen(ansiConfig)),
                        unsigned(kPluginNameChars));
        return 0;
    }
    return MakeRunConfig(options, plugin, stored, ansiConfig);
}

// ---- The run, step by step -----------------------------------------------------------

// Everything one run holds; wmain releases what is left of it, whatever step failed.
struct Run {
    const Options* options = nullptr;
    Plugin plugin;
    wchar_t inputPath[kPathChars], outputPath[kPathChars], pluginPath[kPathChars],
        outputFolder[kPathChars];
    HANDLE input = INVALID_HANDLE_VALUE;
    wav::Format format;
    wchar_t systemTemp[kPathChars];  // the temporary folder as the system has it
    char ansiConfig[kPathChars];  // the configuration file the plug-in is given
    char ansiOwn[kPathChars];     // our file beside the destination, as the plug-in names it
    Encoding encoding;
};

int ResolvePaths(Run* run) {
    const Options& options = *run->options;
    if (!*options.input) return Fail("the input file's name is empty");
    if (!*options.output) return Fail("the output file's name is empty");
    if (!options.fromStdin && !FullPath(options.input, run->inputPath))
        return Fail("%s: path too long", U8(options.input));
    if (!FullPath(options.output, run->outputPath))
        return Fail("%s: path too long", U8(options.output));
    if (options.plugin ? !FullPath(options.plugin, run->pluginPath)
                       : !BesideProgram(L"enc_m4a.dll", run->pluginPath))
        return Fail("the plug-in's path is too long");
    return 0;
}

// The WAV layout of run->input, named `name` in messages.
int ParseInput(Run* run, const wchar_t* name) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(run->input, &size))
        return Fail("cannot read %s: %s", U8(name), SystemText(GetLastError()));
    wav::Source source = {run->input, ReadFileAt, uint64_t(size.QuadPart)};
    wav::Error error = wav::Read(source, &run->format);
    if (error == wav::Error::ReadFailed)
        return Fail("%s: %s", U8(name), SystemText(GetLastError()));
    if (error != wav::Error::None) return Fail("%s: %s", U8(name), wav::Describe(error));
    return 0;
}

int ReadInput(Run* run) {
    if (run->options->fromStdin) {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (!in || in == INVALID_HANDLE_VALUE) return Fail("stdin is not open");
        // A file given as stdin is read in place; anything else is kept first (ReadStdin).
        if (GetFileType(in) != FILE_TYPE_DISK) return 0;
        if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &run->input, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return Fail("cannot read stdin: %s", SystemText(GetLastError()));
        return ParseInput(run, L"stdin");
    }
    const wchar_t* name = run->options->input;
    run->input = CreateFileW(run->inputPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (run->input == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Fail("%s: no such file", U8(name));
        return Fail("cannot open %s: %s", U8(name), SystemText(error));
    }
    return ParseInput(run, name);
}

// A pipe on stdin cannot be read at offsets: it is kept in this run's temporary folder first,
// and its sizes then count as a file's (a length left open runs to its end).
int ReadStdin(Run* run) {
    if (!run->options->fromStdin || run->input != INVALID_HANDLE_VALUE) return 0;
    static wchar_t kept[kPathChars];
    _snwprintf(kept, kPathChars, L"%lsstdin.wav", tempRun.path);
    run->input = CreateFileW(kept, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (run->input == INVALID_HANDLE_VALUE)
        return Fail("cannot keep stdin in the temporary folder %s: %s", U8(tempRun.path),
                    SystemText(GetLastError()));
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        if (Interrupted()) return ReportInterrupt();
        DWORD got = 0;
        if (!ReadFile(in, inputBlock, kReadBytes, &got, nullptr)) {
            DWORD error = GetLastError();
            // The writer closed its end: the end of the input.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            return Fail("cannot read stdin: %s", SystemText(error));
        }
        if (got == 0) break;
        if (!WriteAll(run->input, inputBlock, got))
            return Fail("cannot keep stdin in the temporary folder %s: %s", U8(tempRun.path),
                        SystemText(GetLastError()));
    }
    return ParseInput(run, L"stdin");
}

// The reserved device names, also with an extension ("aux.m4a") or trailing spaces.
bool IsDeviceName(const wchar_t* name) {
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$",
                                              L"CONOUT$", L"COM", L"LPT"};
    size_t base = wcscspn(name, L".");
    while (base > 0 && name[base - 1] == L' ') --base;
    for (const wchar_t* device : kDevices) {
        size_t n = wcslen(device);
        if (_wcsnicmp(name, device, n) != 0) continue;
        bool numbered = wcscmp(device, L"COM") == 0 || wcscmp(device, L"LPT") == 0;
        if (!numbered && base == n) return true;
        if (numbered && base == n + 1 && name[n] >= L'1' && name[n] <= L'9') return true;
    }
    return false;
}

// The destination's name, before any encoding: it must name a file we may replace (or
// create), and not the input. Nothing here changes an existing file.
int CheckDestination(Run* run) {
    const wchar_t* name = run->options->output;
    const wchar_t* path = run->outputPath;
    if (wcspbrk(name, L"*?"))
        return Fail("%s: a file name cannot hold the wildcards * or ?", U8(name));
    const wchar_t* slash = wcsrchr(path, L'\\');
    const wchar_t* file = slash ? slash + 1 : path;
    if (wcsncmp(path, L"\\\\.\\", 4) == 0 || IsDeviceName(file))
        return Fail("%s: that is the name of a device, not of a file", U8(name));
    DWORD attributes = Attributes(path);
    if (IsFolder(attributes) || !*file)
        return Fail("cannot replace %s: it is a folder", U8(name));
    size_t utf8 = strlen(U8(file));
    if (wcslen(file) > kFileNameChars || utf8 > kFileNameChars)
        return Fail("%s: the file name is too long (%u characters, %u bytes; at most %u)",
                    U8(name), unsigned(wcslen(file)), unsigned(utf8), unsigned(kFileNameChars));
    for (const wchar_t* c = file; *c; ++c)
        if (*c < 0x20 || wcschr(L"<>:\"|", *c))
            return Fail("%s: a file name cannot hold < > : \" | or control characters", U8(name));
    // Nothing is created at the destination before the end: another run may be putting its
    // output there this very moment.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        static wchar_t folder[kPathChars];
        FolderOf(path, folder);
        if (!IsFolder(Attributes(folder)))
            return Fail("cannot create %s: no such folder", U8(name));
        return 0;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return Fail("cannot replace %s: it is read-only", U8(name));
    HANDLE existing = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = existing != INVALID_HANDLE_VALUE &&
                GetFileInformationByHandle(run->input, &a) &&
                GetFileInformationByHandle(existing, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    if (same) return Fail("cannot replace %s: it is the input", U8(name));
    // The last step replaces it by a rename, which another program's open handle would refuse
    // once the encoding is done: ask as that rename will.
    existing = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            return Fail("cannot replace %s: another program has it open", U8(name));
        return Fail("cannot replace %s: %s", U8(name), SystemText(error));
    }
    CloseHandle(existing);
    return 0;
}

int StartPlugin(Run* run) {
    // Before the plug-in is loaded: its module entry may show a box already.
    msgbox::CatchOnThisThread();
    return LoadPlugin(run->pluginPath, &run->plugin);
}

// This run's folder in the temporary folder, which the plug-in is given as its TMP, so that
// its temporary file is this run's too. Its name must reach the plug-in exactly, with room for
// the plug-in's file name; where it does not, no encoding could work.
int MakeTempFolder(Run* run) {
    if (!TempFolder(run->systemTemp)) return Fail("the temporary folder is not known");
    const wchar_t* temp = run->systemTemp;
    runfolder::Sweep(temp);
    if (!runfolder::Create(temp, &tempRun)) {
        DWORD error = GetLastError();
        if (!IsFolder(Attributes(temp)))
            return Fail("the temporary folder %s does not exist", U8(temp));
        return Fail("the temporary folder %s is not writable: %s", U8(temp), SystemText(error));
    }
    // The plug-in's name for its file there (the first of this process), as it formats it.
    char file[64];
    int fileChars =
        snprintf(file, sizeof file, M4A_TEMP_FILE_FORMAT, GetCurrentProcessId(), 1ul);
    static wchar_t probe[kPathChars];
    static char ansi[kPathChars];
    _snwprintf(probe, kPathChars, L"%ls%hs", tempRun.path, file);
    switch (PluginNameFor(probe, ansi, kPluginNameChars)) {
    case Naming::NotExpressible:
        return Fail("the temporary folder's name %s has characters outside the system code "
                    "page and no short form without them: the plug-in cannot use it", U8(temp));
    case Naming::TooLong:
        return Fail("the temporary folder's path %s is too long for the plug-in (its file "
                    "there would be named with %u characters; at most %u)",
                    U8(temp), unsigned(strlen(ansi)), unsigned(kPluginNameChars));
    case Naming::Ok:
        break;
    }
    ansi[strlen(ansi) - size_t(fileChars)] = '\0';
    static wchar_t forPlugin[kPathChars];
    MultiByteToWideChar(CP_ACP, 0, ansi, -1, forPlugin, kPathChars);
    if (!SetEnvironmentVariableW(L"TMP", forPlugin))
        return Fail("cannot set the plug-in's temporary folder: %s", SystemText(GetLastError()));
    return 0;
}

int Configure(Run* run) { return PrepareConfig(*run->options, run->plugin, run->ansiConfig); }

// Our file beside the destination (in a run folder there), so that the last step is one
// rename on one drive.
int CreateOwnOutput(Run* run) {
    FolderOf(run->outputPath, run->outputFolder);
    runfolder::Sweep(run->outputFolder);
    if (!runfolder::Create(run->outputFolder, &outputRun)) {
        DWORD why = GetLastError();
        if (why == ERROR_PATH_NOT_FOUND)
            return Fail("cannot create %s: no such folder", U8(run->options->output));
        return Fail("cannot create a file in %s: %s", U8(run->outputFolder), SystemText(why));
    }
    _snwprintf(ownPath, kPathChars, L"%lsoutput.tmp", outputRun.path);
    outputFile = CreateFileW(ownPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outputFile == INVALID_HANDLE_VALUE)
        return Fail("cannot create a file in %s: %s", U8(run->outputFolder),
                    SystemText(GetLastError()));
    switch (PluginNameFor(ownPath, run->ansiOwn, kPluginNameChars)) {
    case Naming::NotExpressible:
        return Fail("the output folder's name %s cannot be handed to the plug-in (characters "
                    "outside the system code page)", U8(run->outputFolder));
    case Naming::TooLong:
        return Fail("the output folder's path %s is too long for the plug-in (its file there "
                    "is named with %u characters; at most %u)", U8(run->outputFolder),
                    unsigned(strlen(run->ansiOwn)), unsigned(kPluginNameChars));
    case Naming::Ok:
        break;
    }
    return 0;
}

// Floating-point samples reach the plug-in as 32-bit integers.
int32_t PluginBits(const wav::Format& format) { return format.isFloat ? 32 : format.bitsPerSample; }

int CreateEncoder(Run* run) {
    const wav::Format& format = run->format;
    uint32_t outputFormat = kFormatM4a;
    run->encoding.encoder = run->plugin.createAudio3(format.channels, int32_t(format.sampleRate),
                                                     PluginBits(format), kFormatPcm, &outputFormat,
                                                     run->ansiConfig);
    if (PluginShowedBoxes()) return kExitFailed;
    if (!run->encoding.encoder) return SetupFailed(run->pluginPath, format);
    return 0;
}

// What the MP4 module says about its failure (Mp4Failure), with `tempFree` bytes left in the
// temporary folder at the time (~0: not known). A module that cannot say leaves only the room
// to go by.
void ReportMp4Failure(int32_t kind, uint64_t tempFree, const Run* run) {
    const char* temp = U8(run->systemTemp);
    if (kind == kMp4ErrorNoMemory)
        Fail("the MP4 module ran out of memory");
    else if (kind == kMp4ErrorRefused)
        Fail("the MP4 module refused a call of the plug-in");
    else if ((kind == kMp4ErrorWriteFailed || kind == -1) && tempFree < kFullBytes)
        Fail("the temporary folder %s is full (%llu bytes free)", temp,
             static_cast<unsigned long long>(tempFree));
    else if (kind == kMp4ErrorWriteFailed)
        Fail("the MP4 module could not write its file in the temporary folder %s", temp);
}

// As a host does when the encoder stops: finish, so the plug-in can say why (and clear up);
// what it leaves in our file is discarded.
int ReportEncoderFailure(Run* run) {
    // Our file as it would be unbuffered; the encoder's failure is what gets reported.
    FlushOutput();
    CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    run->plugin.finishAudio3(run->ansiOwn, run->encoding.encoder);
    if (!PluginShowedBoxes())
        return Fail("the encoder failed (EncodeChunk returned %d)", run->encoding.failedWith);
    ReportMp4Failure(run->encoding.mp4Failure, run->encoding.tempFreeAtFailure, run);
    return kExitFailed;
}

int EncodeInput(Run* run) {
    const wav::Format& format = run->format;
    Progress& progress = run->encoding.progress;
    progress.audioSeconds = AudioSeconds(format);
    progress.shown = !quiet &&
                     (run->options->progress ||
                      (StderrIsInteractive() && progress.audioSeconds >= kProgressMinSeconds));
    if (EncodeAll(&run->encoding, run->input, format)) {
        if (run->encoding.clipped)
            Warn("%llu of %llu samples were beyond full scale and clipped",
                 static_cast<unsigned long long>(run->encoding.clipped),
                 static_cast<unsigned long long>(format.dataBytes / (format.bitsPerSample / 8)));
        return 0;
    }
    if (Interrupted()) return ReportInterrupt();
    if (run->encoding.failedWith == 0) return kExitFailed;
    return ReportEncoderFailure(run);
}

// The plug-in could not finish (it said so in a box). With no file of its left, the MP4 module
// could not complete it: as the module tells. Else the file could not be put in place of ours:
// why, as far as the drive tells; then the file goes, which would otherwise hold a whole MP4
// file nobody asked for.
int ReportFailedFinish(Run* run) {
    static wchar_t pattern[kPathChars], left[kPathChars];
    _snwprintf(pattern, kPathChars, L"%ls" M4A_TEMP_FILE_PATTERN, tempRun.path);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        // The module removed what it had written: the room now free says nothing.
        ReportMp4Failure(Mp4Failure(), ~uint64_t(0), run);
        return kExitFailed;
    }
    FindClose(search);
    _snwprintf(left, kPathChars, L"%ls%ls", tempRun.path, found.cFileName);
    unsigned long long size =
        (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    const char* output = U8(run->options->output);
    uint64_t free = FreeBytes(run->outputFolder);
    if (!IsFolder(Attributes(run->outputFolder)))
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s: its folder "
             "was removed during the encoding", size, output);
    else if (!IsFolder(Attributes(outputRun.path)))
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s: this run's "
             "folder beside it was removed during the encoding", size, output);
    else if (free < size)
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s: its drive is "
             "full (%llu bytes free)", size, output, static_cast<unsigned long long>(free));
    else
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s", size, output);
    if (!DeleteFileW(left) && GetLastError() != ERROR_FILE_NOT_FOUND)
        Fail("could not remove the plug-in's temporary file %s: %s", U8(left),
             SystemText(GetLastError()));
    return kExitFailed;
}

int FinishOutput(Run* run) {
    CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    if (Interrupted()) return ReportInterrupt();
    run->plugin.finishAudio3(run->ansiOwn, run->encoding.encoder);
    if (PluginShowedBoxes()) return ReportFailedFinish(run);
    // Released as an MSVC-built host's `delete encoder` does: slot 1 with flags 1.
    AudioEncoder* encoder = run->encoding.encoder;
    run->encoding.encoder = nullptr;
    TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    return 0;
}

int CheckOwnOutput(Run* run) { return CheckOutput(run->encoding); }

// The one step that changes the destination.
int ReplaceDestination(Run* run) {
    if (!MoveFileExW(ownPath, run->outputPath,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Fail("cannot replace %s: %s", U8(run->options->output),
                    SystemText(GetLastError()));
    ownPath[0] = L'\0';
    return 0;
}

// The run as the data goes: input, plug-in, encoding, our file, destination. Each step
// reports its own failure; a box the plug-in showed fails the step it showed in.
using Step = int (*)(Run*);
constexpr Step kSteps[] = {ResolvePaths,      ReadInput,   CheckDestination, StartPlugin,
                           MakeTempFolder,    ReadStdin,   Configure,        CreateOwnOutput,
                           CreateEncoder,     EncodeInput, FinishOutput,     CheckOwnOutput,
                           ReplaceDestination};

// After a complete run, on a console (or with --progress): how long the audio is, how long
// the run took, and the speed.
void ShowSummary(const Run& run, double startedAt) {
    if (quiet || !(run.options->progress || StderrIsInteractive())) return;
    double audio = AudioSeconds(run.format);
    double wall = Seconds() - startedAt;
    char speed[32] = "";
    if (wall > 0) snprintf(speed, sizeof speed, ", %.1fx realtime", audio / wall);
    EndProgressLine();
    char line[160];
    snprintf(line, sizeof line, "encoded %s of audio in %.1f s%s\n", Clock(audio, 1), wall, speed);
    WriteErr(line);
}

int Encode(Run* run) {
    double startedAt = Seconds();
    for (Step step : kSteps) {
        if (Interrupted()) return ReportInterrupt();
        int status = step(run);
        if (PluginShowedBoxes() && status == 0) status = kExitFailed;
        if (status != 0) return status;
    }
    ShowSummary(*run, startedAt);
    return 0;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
    // No system dialog for a missing DLL or a crash: nobody may be there to answer it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
    Options options;
    int status = ParseCommandLine(argc, argv, &options);
    if (status != 0) return status < 0 ? 0 : status;

    cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
    static Run run;  // large: its paths stay off the stack
    run.options = &options;
    status = Encode(&run);

    // The one clean-up path. An encoder that did not finish is destroyed unfinished, which
    // removes the plug-in's temporary file.
    AudioEncoder* encoder = run.encoding.encoder;
    if (encoder) TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    if (encoder && PluginShowedBoxes() && status == 0) status = kExitFailed;
    if (run.input != INVALID_HANDLE_VALUE) CloseHandle(run.input);
    RemoveOwnFiles(false);
    if (run.plugin.module) FreeLibrary(run.plugin.module);
    msgbox::StopCatching();
    if (cleanedUp) SetEvent(cleanedUp);
    return status;
}
