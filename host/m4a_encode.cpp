// m4a-encode: encodes a WAV file into an .m4a file with the "M4A " plug-in, driving the plug-in
// exactly as an audio host built with MSVC does (exports by name, the encoder through its two
// table slots).
//
// The user's files are named with the wide API, so any name works; the plug-in, whose names
// are 8-bit, only sees files of ours with ASCII names. The output is written into a new file
// beside the destination, and the destination is replaced in one step only once that file is
// checked to be a whole MP4 file: a failed, interrupted or killed run leaves the old output as
// it was.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "host/box_catcher.h"
#include "host/mp4_check.h"
#include "host/wav_reader.h"
#include "plugin/audio_plugin.h"

namespace {

const char kUsage[] =
    "usage: m4a-encode [--bitrate KBPS] [--config FILE] [--plugin DLL] INPUT.wav OUTPUT.m4a\n"
    "  --bitrate KBPS  encode this run at KBPS kbit/s; the stored setting is not changed\n"
    "  --config FILE   the configuration file holding the stored bitrate (default:\n"
    "                  %APPDATA%\\m4a-encode.ini, or m4a-encode.ini beside this program when\n"
    "                  APPDATA is not set); without an entry the bitrate is 128 kbit/s\n"
    "  --plugin DLL    the plug-in (default: enc_m4a.dll beside this program)\n"
    "INPUT.wav holds PCM samples of 8, 16, 24 or 32 bits, 1 to 8 channels, any rate (RIFF or\n"
    "RF64; a length left open by a program writing to a pipe is read to the end of the file).\n"
    "OUTPUT.m4a is replaced only by a complete file; until then an existing one stays as it was.\n"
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
constexpr DWORD kPathChars = 32768;

const wchar_t kOwnPrefix[] = L"m4a-encode-";

uint8_t inputBlock[kReadBytes];
uint8_t frame[kFrameCapacity];

// What must be undone when the run fails, also from the crash handler.
HANDLE outputFile = INVALID_HANDLE_VALUE;
wchar_t ownPath[kPathChars];    // our file beside the destination; "" when none
wchar_t runConfig[kPathChars];  // this run's configuration file; "" when none
bool progressShown = false;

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
    wchar_t wide[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, wide, 512, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' '))
        wide[--n] = L'\0';
    if (n == 0) {
        snprintf(text, sizeof text, "system error %lu", error);
        return text;
    }
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    return text;
}

// ---- Files of ours -------------------------------------------------------------------

void RemoveOwnFiles() {
    if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    if (ownPath[0] && !DeleteFileW(ownPath) && GetLastError() != ERROR_FILE_NOT_FOUND)
        Fail("could not remove the unfinished %s: %s", U8(ownPath), SystemText(GetLastError()));
    ownPath[0] = L'\0';
    if (runConfig[0]) DeleteFileW(runConfig);
    runConfig[0] = L'\0';
}

// A crash in the plug-in (or here) ends the run like any other failure, without a debugger or
// a crash dialog waiting for a person.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    Fail("crashed (exception 0x%08lX at %p)", info->ExceptionRecord->ExceptionCode,
         info->ExceptionRecord->ExceptionAddress);
    RemoveOwnFiles();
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

// True when no process has this id any more.
bool ProcessGone(DWORD pid) {
    if (pid == GetCurrentProcessId()) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
    bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
}

// Files that a run killed outright (it cannot clean up) left in `folder`: named
// prefix + hex process id + '-' or '_' ..., of processes that no longer exist.
void SweepLeftovers(const wchar_t* folder, const wchar_t* prefix, const wchar_t* suffix) {
    wchar_t pattern[kPathChars];
    if (_snwprintf(pattern, kPathChars, L"%ls%ls*%ls", folder, prefix, suffix) < 0) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const wchar_t* id = found.cFileName + wcslen(prefix);
        wchar_t* end;
        unsigned long pid = wcstoul(id, &end, 16);
        if (end == id || (*end != L'-' && *end != L'_') || !ProcessGone(DWORD(pid))) continue;
        wchar_t path[kPathChars];
        if (_snwprintf(path, kPathChars, L"%ls%ls", folder, found.cFileName) > 0)
            DeleteFileW(path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// A new file of ours in `folder` (which ends in a separator), created exclusively.
HANDLE CreateOwnFile(const wchar_t* folder, const wchar_t* suffix, wchar_t* path) {
    static LONG counter;
    for (int attempt = 0; attempt < 100; ++attempt) {
        _snwprintf(path, kPathChars, L"%ls%ls%lx-%lx%ls", folder, kOwnPrefix,
                   GetCurrentProcessId(), InterlockedIncrement(&counter), suffix);
        HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            if (file == INVALID_HANDLE_VALUE) path[0] = L'\0';
            return file;
        }
    }
    path[0] = L'\0';
    return INVALID_HANDLE_VALUE;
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

bool AnsiPathFor(const wchar_t* path, char* ansi) {
    if (ToAnsiExactly(path, ansi, MAX_PATH)) return true;
    // The folder's short form, if the file system keeps one; the file name is ours, ASCII.
    static wchar_t folder[kPathChars], shortened[kPathChars];
    wcscpy(folder, path);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (!slash) return false;
    slash[1] = L'\0';
    DWORD n = GetShortPathNameW(folder, shortened, kPathChars);
    if (n == 0 || n >= kPathChars - wcslen(slash + 1)) return false;
    wcscat(shortened, path + (slash + 1 - folder));
    return ToAnsiExactly(shortened, ansi, MAX_PATH);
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

// The temporary folder the plug-in writes into, with its separator; false when the system
// cannot say.
bool TempFolder(wchar_t* folder) {
    DWORD n = GetTempPathW(kPathChars, folder);
    return n > 0 && n < kPathChars;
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
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *fn != nullptr;
}

// ---- Command line --------------------------------------------------------------------

struct Options {
    const wchar_t* bitrate = nullptr;
    long kbps = 0;
    const wchar_t* config = nullptr;
    const wchar_t* plugin = nullptr;
    const wchar_t* input = nullptr;
    const wchar_t* output = nullptr;
};

// 0 when the options are complete, -1 after --help, else the exit status.
int ParseCommandLine(int argc, wchar_t** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        const wchar_t** value = nullptr;
        if (wcscmp(arg, L"--help") == 0 || wcscmp(arg, L"-h") == 0) {
            fputs(kUsage, stdout);
            return -1;
        }
        if (wcscmp(arg, L"--bitrate") == 0) value = &options->bitrate;
        else if (wcscmp(arg, L"--config") == 0) value = &options->config;
        else if (wcscmp(arg, L"--plugin") == 0) value = &options->plugin;
        if (value) {
            if (++i == argc) return Usage("%s needs a value", U8(arg));
            *value = argv[i];
        } else if (arg[0] == L'-' && arg[1] == L'-') {
            return Usage("unknown option %s", U8(arg));
        } else if (!options->input) {
            options->input = arg;
        } else if (!options->output) {
            options->output = arg;
        } else {
            return Usage("too many arguments (%s)", U8(arg));
        }
    }
    if (!options->output) return Usage("an input and an output file are needed");
    if (options->bitrate && !ValidBitrate(options->bitrate, &options->kbps))
        return Usage("--bitrate wants a whole number of kbit/s from 1 to 2147483, not \"%s\"",
                     U8(options->bitrate));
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

// Why CreateAudio3 gave no encoder, as far as this side can tell: the temporary folder the
// plug-in writes into, then its companions, else the input.
int SetupFailed(const wchar_t* pluginPath, const wav::Format& format) {
    wchar_t temp[kPathChars];
    if (TempFolder(temp)) {
        if (!IsFolder(Attributes(temp)))
            return Fail("the plug-in cannot encode: the temporary folder %s does not exist",
                        U8(temp));
        wchar_t probe[kPathChars];
        _snwprintf(probe, kPathChars, L"%ls%ls%lx-probe.tmp", temp, kOwnPrefix,
                   GetCurrentProcessId());
        HANDLE file = CreateFileW(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return Fail("the plug-in cannot encode: the temporary folder %s is not writable: %s",
                        U8(temp), SystemText(GetLastError()));
        CloseHandle(file);
    }
    wchar_t companion[kPathChars];
    wcscpy(companion, pluginPath);
    wchar_t* slash = wcsrchr(companion, L'\\');
    wchar_t* name = slash ? slash + 1 : companion;
    static const wchar_t* const kCompanions[] = {L"libmp4v2.dll", L"enc_aac.dll"};
    for (const wchar_t* module : kCompanions) {
        wcscpy(name, module);
        DWORD attributes = Attributes(companion);
        if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes))
            return Fail("the plug-in cannot encode: %s is missing beside it", U8(module));
    }
    return Fail("the encoder refused the input (%lu Hz, %u channels, %u bits)",
                static_cast<unsigned long>(format.sampleRate), format.channels,
                format.bitsPerSample);
}

// ---- Encoding ------------------------------------------------------------------------

void ShowProgress(uint64_t done, uint64_t total, int* lastPercent) {
    int percent = total ? int(done * 100 / total) : 100;
    if (percent == *lastPercent) return;
    *lastPercent = percent;
    // One write per update: a console draws every separate write.
    char line[32];
    snprintf(line, sizeof line, "\rencoding: %3d%%", percent);
    WriteErr(line);
    progressShown = true;
}

// What the encoding has done so far.
struct Encoding {
    AudioEncoder* encoder = nullptr;
    uint32_t frames = 0;  // frames of 8 bytes or more: each one is a sample in the MP4 file
    int32_t failedWith = 0;  // a negative EncodeChunk result: the encoder gave up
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
    } else if (result > kFrameCapacity) {
        Fail("the encoder returned %d bytes, more than the %d-byte buffer", result,
             kFrameCapacity);
    } else if (*used < 0 || *used > bytes) {
        Fail("the encoder reported taking %d of %d input bytes", *used, bytes);
    } else if (result > 0 && !WriteAll(outputFile, frame, uint32_t(result))) {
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
    bool progress = StderrIsInteractive() &&
                    format.dataBytes / format.blockAlign / format.sampleRate >= kProgressMinSeconds;
    int lastPercent = -1;
    const uint32_t blockBytes = kReadBytes / format.blockAlign * format.blockAlign;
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
        for (uint32_t at = 0; at < bytes;) {
            int32_t used;
            int32_t result = EncodeOnce(run, inputBlock + at, int32_t(bytes - at), &used);
            if (result < 0) return false;
            if (used == 0 && result == 0) {
                Fail("the encoder took no input and gave no frame");
                return false;
            }
            at += uint32_t(used);
        }
        done += bytes;
        if (progress) ShowProgress(done, format.dataBytes, &lastPercent);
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

// The configuration file the plug-in is given: the stored one, or, with --bitrate, one made
// for this run, so the stored setting stays as it was. 0, or the exit status.
int PrepareConfig(const Options& options, const Plugin& plugin, char* ansiConfig) {
    static wchar_t stored[kPathChars];
    // The profile functions put a file named without a folder into the Windows folder.
    if (options.config ? !FullPath(options.config, stored) : !DefaultConfig(stored))
        return Fail("the configuration file's path is too long");
    if (!options.bitrate) {
        DWORD attributes = Attributes(stored);
        if (IsFolder(attributes))
            return Fail("the configuration file %s is a folder", U8(stored));
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            HANDLE file = CreateFileW(stored, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                return Fail("cannot read the configuration file %s: %s", U8(stored),
                            SystemText(GetLastError()));
            CloseHandle(file);
        }
        if (!AnsiPathFor(stored, ansiConfig))
            return Fail("the configuration file's name %s cannot be handed to the plug-in "
                        "(characters outside the system code page)", U8(stored));
        return 0;
    }

    wchar_t temp[kPathChars];
    if (!TempFolder(temp)) return Fail("the temporary folder is not known");
    if (!IsFolder(Attributes(temp)))
        return Fail("the temporary folder %s does not exist", U8(temp));
    HANDLE file = CreateOwnFile(temp, L".ini", runConfig);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("cannot create this run's configuration file in the temporary folder %s: %s",
                    U8(temp), SystemText(GetLastError()));
    CloseHandle(file);
    if (!AnsiPathFor(runConfig, ansiConfig))
        return Fail("the temporary folder's name %s cannot be handed to the plug-in "
                    "(characters outside the system code page)", U8(temp));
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
    return 0;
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
    char ansiConfig[MAX_PATH];  // the configuration file the plug-in is given
    char ansiOwn[MAX_PATH];     // our file beside the destination, as the plug-in names it
    Encoding encoding;
};

int ResolvePaths(Run* run) {
    const Options& options = *run->options;
    if (!FullPath(options.input, run->inputPath))
        return Fail("%s: path too long", U8(options.input));
    if (!FullPath(options.output, run->outputPath))
        return Fail("%s: path too long", U8(options.output));
    if (options.plugin ? !FullPath(options.plugin, run->pluginPath)
                       : !BesideProgram(L"enc_m4a.dll", run->pluginPath))
        return Fail("the plug-in's path is too long");
    return 0;
}

int ReadInput(Run* run) {
    const wchar_t* name = run->options->input;
    run->input = CreateFileW(run->inputPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (run->input == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Fail("%s: no such file", U8(name));
        return Fail("cannot open %s: %s", U8(name), SystemText(error));
    }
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

// What is at the destination must be a file we may replace, and not the input.
int CheckDestination(Run* run) {
    const wchar_t* name = run->options->output;
    DWORD attributes = Attributes(run->outputPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (IsFolder(attributes)) return Fail("cannot replace %s: it is a folder", U8(name));
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return Fail("cannot replace %s: it is read-only", U8(name));
    HANDLE existing = CreateFileW(run->outputPath, 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = existing != INVALID_HANDLE_VALUE &&
                GetFileInformationByHandle(run->input, &a) &&
                GetFileInformationByHandle(existing, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    if (same) return Fail("cannot replace %s: it is the input", U8(name));
    return 0;
}

int StartPlugin(Run* run) {
    // Before the plug-in is loaded: its module entry may show a box already.
    msgbox::CatchOnThisThread();
    int status = LoadPlugin(run->pluginPath, &run->plugin);
    if (status != 0) return status;
    // What runs killed outright left (they could not clean up): our configuration files and
    // the plug-in's temporary files, of processes that are gone.
    wchar_t temp[kPathChars];
    if (TempFolder(temp)) {
        SweepLeftovers(temp, kOwnPrefix, L".ini");
        SweepLeftovers(temp, L"qz_mp4_", L".tmp");
    }
    return 0;
}

int Configure(Run* run) { return PrepareConfig(*run->options, run->plugin, run->ansiConfig); }

// Our file beside the destination, so that the last step is one rename on one drive.
int CreateOwnOutput(Run* run) {
    FolderOf(run->outputPath, run->outputFolder);
    SweepLeftovers(run->outputFolder, kOwnPrefix, L".tmp");
    outputFile = CreateOwnFile(run->outputFolder, L".tmp", ownPath);
    if (outputFile == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        if (why == ERROR_PATH_NOT_FOUND)
            return Fail("cannot create %s: no such folder", U8(run->options->output));
        return Fail("cannot create a file in %s: %s", U8(run->outputFolder), SystemText(why));
    }
    if (!AnsiPathFor(ownPath, run->ansiOwn))
        return Fail("the output folder's name %s cannot be handed to the plug-in (characters "
                    "outside the system code page)", U8(run->outputFolder));
    return 0;
}

int CreateEncoder(Run* run) {
    const wav::Format& format = run->format;
    uint32_t outputFormat = kFormatM4a;
    run->encoding.encoder = run->plugin.createAudio3(
        format.channels, int32_t(format.sampleRate), format.bitsPerSample, kFormatPcm,
        &outputFormat, run->ansiConfig);
    if (PluginShowedBoxes()) return kExitFailed;
    if (!run->encoding.encoder) return SetupFailed(run->pluginPath, format);
    return 0;
}

// As a host does when the encoder stops: finish, so the plug-in can say why (and clear up);
// what it leaves in our file is discarded.
int ReportEncoderFailure(Run* run) {
    CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    run->plugin.finishAudio3(run->ansiOwn, run->encoding.encoder);
    if (!PluginShowedBoxes())
        return Fail("the encoder failed (EncodeChunk returned %d)", run->encoding.failedWith);
    ULARGE_INTEGER free;
    wchar_t temp[kPathChars];
    if (TempFolder(temp) && GetDiskFreeSpaceExW(temp, &free, nullptr, nullptr) &&
        free.QuadPart < 1024 * 1024)
        Fail("the temporary folder %s is full (%llu bytes free)", U8(temp),
             static_cast<unsigned long long>(free.QuadPart));
    return kExitFailed;
}

int EncodeInput(Run* run) {
    if (EncodeAll(&run->encoding, run->input, run->format)) return 0;
    if (Interrupted()) return ReportInterrupt();
    if (run->encoding.failedWith == 0) return kExitFailed;
    return ReportEncoderFailure(run);
}

int FinishOutput(Run* run) {
    CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    if (Interrupted()) return ReportInterrupt();
    run->plugin.finishAudio3(run->ansiOwn, run->encoding.encoder);
    if (PluginShowedBoxes()) return kExitFailed;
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
constexpr Step kSteps[] = {ResolvePaths,    ReadInput,     CheckDestination,
                           StartPlugin,     Configure,     CreateOwnOutput,
                           CreateEncoder,   EncodeInput,   FinishOutput,
                           CheckOwnOutput,  ReplaceDestination};

int Encode(Run* run) {
    for (Step step : kSteps) {
        if (Interrupted()) return ReportInterrupt();
        int status = step(run);
        if (PluginShowedBoxes() && status == 0) status = kExitFailed;
        if (status != 0) return status;
    }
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
    RemoveOwnFiles();
    if (run.plugin.module) FreeLibrary(run.plugin.module);
    msgbox::StopCatching();
    if (cleanedUp) SetEvent(cleanedUp);
    return status;
}
