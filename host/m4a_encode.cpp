// m4a-encode: encodes a WAV file into an .m4a file with the "M4A " plug-in, driving the plug-in
// exactly as an audio host built with MSVC does (exports by name, the encoder through its two
// table slots).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "host/box_catcher.h"
#include "host/wav_reader.h"
#include "plugin/audio_plugin.h"

namespace {

const char kUsage[] =
    "usage: m4a-encode [--bitrate KBPS] [--config FILE] [--plugin DLL] INPUT.wav OUTPUT.m4a\n"
    "  --bitrate KBPS  store KBPS (kbit/s) as the plug-in's bitrate in the configuration file\n"
    "                  before encoding; without it the stored bitrate is used (default 128)\n"
    "  --config FILE   the configuration file (default: %APPDATA%\\m4a-encode.ini, or\n"
    "                  m4a-encode.ini beside this program when APPDATA is not set)\n"
    "  --plugin DLL    the plug-in (default: enc_m4a.dll beside this program)\n"
    "INPUT.wav holds PCM samples of 8, 16, 24 or 32 bits, 1 to 8 channels, any rate.\n"
    "Exit status: 0 when OUTPUT.m4a is complete, 1 on any failure (OUTPUT.m4a is then not\n"
    "left behind), 2 for a wrong command line.\n";

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Plenty for one frame: an ADTS frame is at most 8191 bytes.
constexpr int32_t kFrameCapacity = 65536;
constexpr uint32_t kReadBytes = 65536;
// A module that keeps handing out frames after the input ended is broken; about six hours of
// audio at 48 kHz.
constexpr uint32_t kMaxFlushCalls = 1u << 20;
constexpr uint32_t kProgressMinSeconds = 10;

uint8_t inputBlock[kReadBytes];
uint8_t frame[kFrameCapacity];

// What must be undone when the run fails, also from the crash handler.
HANDLE outputFile = INVALID_HANDLE_VALUE;
bool outputCreated = false;
char outputPath[MAX_PATH];
bool progressShown = false;

void EndProgressLine() {
    if (progressShown) fputs("\n", stderr);
    progressShown = false;
}

void Say(const char* format, va_list args) {
    EndProgressLine();
    fputs("m4a-encode: ", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    fflush(stderr);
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
    fputs(kUsage, stderr);
    return kExitUsage;
}

void RemoveOutput() {
    if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    if (outputCreated && !DeleteFileA(outputPath) && GetLastError() != ERROR_FILE_NOT_FOUND)
        fprintf(stderr, "m4a-encode: could not remove the unfinished %s (error %lu)\n",
                outputPath, GetLastError());
    outputCreated = false;
}

// A crash in the plug-in (or here) ends the run like any other failure, without a debugger or
// a crash dialog waiting for a person.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    EndProgressLine();
    fprintf(stderr, "m4a-encode: crashed (exception 0x%08lX at %p)\n",
            info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
    fflush(stderr);
    RemoveOutput();
    ExitProcess(kExitFailed);
}

bool FullPath(const char* path, char* full) {
    DWORD n = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    return n > 0 && n < MAX_PATH;
}

// `name` in this program's folder.
bool BesideProgram(const char* name, char* path) {
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    char* slash = strrchr(path, '\\');
    size_t folder = slash ? size_t(slash - path + 1) : 0;
    if (folder + strlen(name) >= MAX_PATH) return false;
    strcpy(path + folder, name);
    return true;
}

bool DefaultConfig(char* path) {
    char appData[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("APPDATA", appData, sizeof appData);
    if (n == 0 || n >= sizeof appData) return BesideProgram("m4a-encode.ini", path);
    return snprintf(path, MAX_PATH, "%s\\m4a-encode.ini", appData) < MAX_PATH;
}

bool FileExists(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The kbit/s value as SetConfigItem reads it, limited so that times 1000 fits 32 bits.
bool ValidBitrate(const char* text) {
    if (!*text || strlen(text) > 7) return false;
    long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
    }
    return value >= 1 && value <= 2147483;
}

bool ReadFileAt(void* context, uint64_t offset, void* buffer, uint32_t bytes) {
    HANDLE file = static_cast<HANDLE>(context);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    for (uint8_t* to = static_cast<uint8_t*>(buffer); bytes > 0;) {
        DWORD got = 0;
        if (!ReadFile(file, to, bytes, &got, nullptr) || got == 0) return false;
        to += got;
        bytes -= got;
    }
    return true;
}

bool WriteAll(HANDLE file, const void* bytes, uint32_t count) {
    DWORD written = 0;
    return WriteFile(file, bytes, count, &written, nullptr) && written == count;
}

bool StderrIsInteractive() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    return err && err != INVALID_HANDLE_VALUE &&
           (GetConsoleMode(err, &mode) || GetFileType(err) == FILE_TYPE_CHAR);
}

// Reports the boxes the plug-in showed since the last check; true when there were any.
bool PluginShowedBoxes() {
    const char* caught = boxes::TakeCaught();
    if (!*caught) return false;
    EndProgressLine();
    for (const char* line = caught; *line;) {
        const char* end = strchr(line, '\n');
        fprintf(stderr, "m4a-encode: the plug-in showed a message box: %.*s\n", int(end - line),
                line);
        line = end + 1;
    }
    fflush(stderr);
    return true;
}

template <typename Fn>
bool Export(HMODULE module, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *fn != nullptr;
}

struct Options {
    const char* bitrate = nullptr;
    const char* config = nullptr;
    const char* plugin = nullptr;
    const char* input = nullptr;
    const char* output = nullptr;
};

// 0 when the options are complete, else the exit status.
int ParseCommandLine(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char** value = nullptr;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(kUsage, stdout);
            return -1;
        }
        if (strcmp(arg, "--bitrate") == 0) value = &options->bitrate;
        else if (strcmp(arg, "--config") == 0) value = &options->config;
        else if (strcmp(arg, "--plugin") == 0) value = &options->plugin;
        if (value) {
            if (++i == argc) return Usage("%s needs a value", arg);
            *value = argv[i];
        } else if (arg[0] == '-' && arg[1] == '-') {
            return Usage("unknown option %s", arg);
        } else if (!options->input) {
            options->input = arg;
        } else if (!options->output) {
            options->output = arg;
        } else {
            return Usage("too many arguments (%s)", arg);
        }
    }
    if (!options->output) return Usage("an input and an output file are needed");
    if (options->bitrate && !ValidBitrate(options->bitrate))
        return Usage("--bitrate wants a whole number of kbit/s from 1 to 2147483, not \"%s\"",
                     options->bitrate);
    return 0;
}

struct Plugin {
    HMODULE module = nullptr;
    GetAudioTypes3Fn getAudioTypes3 = nullptr;
    CreateAudio3Fn createAudio3 = nullptr;
    FinishAudio3Fn finishAudio3 = nullptr;
    ConfigAudio3Fn configAudio3 = nullptr;
    SetConfigItemFn setConfigItem = nullptr;
};

int LoadPlugin(const char* path, Plugin* plugin) {
    plugin->module = LoadLibraryA(path);
    if (!plugin->module) {
        DWORD error = GetLastError();
        if (!FileExists(path)) return Fail("no plug-in at %s", path);
        return Fail("cannot load the plug-in %s (error %lu)", path, error);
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
    if (missing) return Fail("%s is not an encoder plug-in (no export %s)", path, missing);

    // As a host learns the formats: indices from 0 until the answer is 0. The description
    // copy is unbounded, hence the generous buffer.
    char description[1024];
    bool offered = false;
    for (int32_t index = 0; index < 256; ++index) {
        uint32_t format = plugin->getAudioTypes3(index, description);
        if (format == 0) break;
        if (format == kFormatM4a) offered = true;
    }
    if (!offered) return Fail("the plug-in %s offers no \"M4A \" format", path);
    return 0;
}

// Why CreateAudio3 gave no encoder, as far as this side can tell.
int SetupFailed(const char* pluginPath, const wav::Format& format) {
    char companion[MAX_PATH];
    strcpy(companion, pluginPath);
    char* slash = strrchr(companion, '\\');
    char* name = slash ? slash + 1 : companion;
    static const char* const kCompanions[] = {"libmp4v2.dll", "enc_aac.dll"};
    for (const char* module : kCompanions) {
        if (size_t(name - companion) + strlen(module) >= MAX_PATH) break;
        strcpy(name, module);
        if (!FileExists(companion))
            return Fail("the plug-in cannot encode: %s is missing beside it", module);
    }
    return Fail("the encoder refused the input (%lu Hz, %u channels, %u bits)",
                static_cast<unsigned long>(format.sampleRate), format.channels,
                format.bitsPerSample);
}

void ShowProgress(uint64_t done, uint64_t total, int* lastPercent) {
    int percent = total ? int(done * 100 / total) : 100;
    if (percent == *lastPercent) return;
    *lastPercent = percent;
    // One write per update: a console draws every separate write.
    char line[32];
    int length = snprintf(line, sizeof line, "\rencoding: %3d%%", percent);
    fwrite(line, 1, size_t(length), stderr);
    fflush(stderr);
    progressShown = true;
}

// One EncodeChunk call through slot 0, checked against the convention; the frame it returns
// goes to the output file. Returns the result (>= 0), or -1 after reporting a failure.
int32_t EncodeOnce(AudioEncoder* encoder, void* input, int32_t bytes, int32_t* used) {
    *used = 0;
    // hostArg: this host needs no value of its own handed back.
    int32_t result = TableOf(encoder)->encodeChunk(encoder, 0, input, bytes, used, frame,
                                                   kFrameCapacity);
    if (PluginShowedBoxes()) return -1;
    if (result < 0) {
        Fail("the encoder failed (EncodeChunk returned %d)", result);
    } else if (result > kFrameCapacity) {
        Fail("the encoder returned %d bytes, more than the %d-byte buffer", result,
             kFrameCapacity);
    } else if (*used < 0 || *used > bytes) {
        Fail("the encoder reported taking %d of %d input bytes", *used, bytes);
    } else if (result > 0 && !WriteAll(outputFile, frame, uint32_t(result))) {
        Fail("cannot write %s (error %lu)", outputPath, GetLastError());
    } else {
        return result;
    }
    return -1;
}

// Feeds all samples, then flushes. False after reporting a failure.
bool EncodeAll(AudioEncoder* encoder, HANDLE input, const wav::Format& format) {
    bool progress = StderrIsInteractive() &&
                    format.dataBytes / format.blockAlign / format.sampleRate >= kProgressMinSeconds;
    int lastPercent = -1;
    const uint32_t blockBytes = kReadBytes / format.blockAlign * format.blockAlign;
    uint64_t done = 0;
    while (done < format.dataBytes) {
        uint32_t bytes = uint32_t(format.dataBytes - done < blockBytes ? format.dataBytes - done
                                                                        : blockBytes);
        if (!ReadFileAt(input, format.dataOffset + done, inputBlock, bytes)) {
            Fail("cannot read the samples (error %lu)", GetLastError());
            return false;
        }
        for (uint32_t at = 0; at < bytes;) {
            int32_t used;
            int32_t result = EncodeOnce(encoder, inputBlock + at, int32_t(bytes - at), &used);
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
        if (call == kMaxFlushCalls) {
            Fail("the encoder kept returning frames after the end of the input");
            return false;
        }
        int32_t used;
        int32_t result = EncodeOnce(encoder, inputBlock, 0, &used);
        if (result < 0) return false;
        if (result == 0) break;
    }
    EndProgressLine();
    return true;
}

// The plug-in puts its MP4 file in place of the output; anything else there (our own frames,
// nothing at all) means the encoding did not complete.
bool OutputIsMp4(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    uint8_t head[8];
    bool ok = ReadFileAt(file, 0, head, sizeof head) && memcmp(head + 4, "ftyp", 4) == 0;
    CloseHandle(file);
    return ok;
}

int Encode(const Options& options) {
    char inputPath[MAX_PATH], pluginPath[MAX_PATH], configPath[MAX_PATH];
    if (!FullPath(options.input, inputPath)) return Fail("%s: path too long", options.input);
    if (!FullPath(options.output, outputPath)) return Fail("%s: path too long", options.output);
    if (options.plugin ? !FullPath(options.plugin, pluginPath)
                       : !BesideProgram("enc_m4a.dll", pluginPath))
        return Fail("the plug-in's path is too long");
    // The profile functions put a file named without a folder into the Windows folder.
    if (options.config ? !FullPath(options.config, configPath) : !DefaultConfig(configPath))
        return Fail("the configuration file's path is too long");

    HANDLE input = CreateFileA(inputPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Fail("%s: no such file", options.input);
        return Fail("cannot open %s (error %lu)", options.input, error);
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(input, &size)) {
        CloseHandle(input);
        return Fail("cannot read %s (error %lu)", options.input, GetLastError());
    }
    wav::Source source = {input, ReadFileAt, uint64_t(size.QuadPart)};
    wav::Format format;
    wav::Error error = wav::Read(source, &format);
    if (error != wav::Error::None) {
        CloseHandle(input);
        return Fail("%s: %s", options.input, wav::Describe(error));
    }

    // Before the plug-in is loaded: its module entry may show a box already.
    boxes::CatchOnThisThread();
    Plugin plugin;
    int status = LoadPlugin(pluginPath, &plugin);
    if (PluginShowedBoxes() && status == 0) status = kExitFailed;
    if (status == 0 && options.bitrate &&
        !plugin.setConfigItem(kFormatM4a, "bitrate", options.bitrate, configPath))
        status = Fail("the plug-in did not take the bitrate");
    if (PluginShowedBoxes() && status == 0) status = kExitFailed;

    AudioEncoder* encoder = nullptr;
    if (status == 0) {
        uint32_t outputFormat = kFormatM4a;
        encoder = plugin.createAudio3(format.channels, int32_t(format.sampleRate),
                                      format.bitsPerSample, kFormatPcm, &outputFormat,
                                      configPath);
        if (PluginShowedBoxes()) status = kExitFailed;
        else if (!encoder) status = SetupFailed(pluginPath, format);
    }
    if (status == 0) {
        // The frames go to the output as the plug-in hands them out; FinishAudio3 then puts
        // the MP4 file in their place.
        outputFile = CreateFileA(outputPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD error = GetLastError();
        if (outputFile != INVALID_HANDLE_VALUE)
            outputCreated = true;
        else if (error == ERROR_PATH_NOT_FOUND)
            status = Fail("cannot create %s: no such folder", options.output);
        else if (error == ERROR_SHARING_VIOLATION)
            status = Fail("cannot create %s: the file is in use (the input itself?)",
                          options.output);
        else
            status = Fail("cannot create %s (error %lu)", options.output, error);
    }
    if (status == 0 && !EncodeAll(encoder, input, format)) status = kExitFailed;
    if (status == 0) {
        CloseHandle(outputFile);
        outputFile = INVALID_HANDLE_VALUE;
        plugin.finishAudio3(outputPath, encoder);
        if (PluginShowedBoxes()) status = kExitFailed;
    }
    // Released as an MSVC-built host's `delete encoder` does: slot 1 with flags 1.
    if (encoder) TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    if (PluginShowedBoxes() && status == 0) status = kExitFailed;
    if (status == 0 && !OutputIsMp4(outputPath))
        status = Fail("the plug-in left no MP4 file at %s", options.output);
    if (status != 0) RemoveOutput();
    if (plugin.module) FreeLibrary(plugin.module);
    boxes::StopCatching();
    CloseHandle(input);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // No system dialog for a missing DLL or a crash: nobody may be there to answer it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
    Options options;
    int status = ParseCommandLine(argc, argv, &options);
    if (status != 0) return status < 0 ? 0 : status;
    return Encode(options);
}
