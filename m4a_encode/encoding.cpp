#include "m4a_encode/encoding.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "contracts/temp_file_name.h"
#include "m4a_encode/console.h"
#include "m4a_encode/faststart.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/input.h"
#include "m4a_encode/mp4_check.h"
#include "m4a_encode/track_tags.h"
#include "m4a_encode/wav_input.h"

namespace host {
namespace {

using console::Fail;
using console::SystemText;
using console::U8;
using files::Attributes;
using files::IsFolder;
using files::kPathChars;
using files::kPluginNameChars;
using files::Naming;

// A module that keeps handing out frames after the input ended is broken; about six hours of
// audio at 48 kHz.
constexpr uint32_t kMaxFlushCalls = 1u << 20;
constexpr uint32_t kProgressMinSeconds = 10;

int ReportInterrupt() {
    if (handlers.batch) return InterruptStatus();
    Fail("interrupted (%s); the output was not changed", InterruptName());
    return InterruptStatus();
}

// ---- Our file ------------------------------------------------------------------------

// Writes what the output buffer holds to our file. False with the cause in GetLastError.
bool FlushOutput(Job* job) {
    const uint32_t n = job->outputBuffered;
    job->outputBuffered = 0;
    return n == 0 || files::WriteAll(job->outputFile, job->outputBuffer, n);
}

// A frame for our file, through the output buffer. False with the cause in GetLastError.
bool WriteOutput(Job* job, const uint8_t* bytes, uint32_t count) {
    static_assert(kFrameCapacity <= kOutputBufferBytes, "a frame fits the buffer");
    if (count > kOutputBufferBytes - job->outputBuffered && !FlushOutput(job)) return false;
    memcpy(job->outputBuffer + job->outputBuffered, bytes, count);
    job->outputBuffered += count;
    return true;
}

// ---- Progress ------------------------------------------------------------------------

void ShowProgress(Job* job, uint64_t done, uint64_t total) {
    InterlockedExchange(&job->doneMillionths,
                        LONG(total ? double(done) / double(total) * 1e6 : 1e6));
    if (!job->progressShown) return;
    int percent = total ? int(done * 100 / total) : 100;
    if (percent == job->lastPercent) return;
    job->lastPercent = percent;
    double elapsed = console::Seconds() - job->start;
    double audio = total ? job->audioSeconds * double(done) / double(total) : 0;
    char speed[24] = "     -", left[24] = "-";
    if (elapsed > 0 && audio > 0) {
        double x = audio / elapsed;
        snprintf(speed, sizeof speed, "%6.1fx", x);
        snprintf(left, sizeof left, "%s", console::Clock((job->audioSeconds - audio) / x, 0));
    }
    // One write per update: a console draws every separate write. Padded, so a shorter
    // line leaves nothing of the one before.
    char line[96];
    snprintf(line, sizeof line, "\rencoding %3d%%  %s realtime  %s left    ", percent, speed, left);
    console::WriteProgress(line);
}

// ---- The encoding loop ---------------------------------------------------------------

// One EncodeChunk call through slot 0, checked against the convention; the frame it returns
// goes to our output file. Returns the result (>= 0), or -1 after reporting a failure.
int32_t EncodeOnce(Job* job, void* input, int32_t bytes, int32_t* used) {
    *used = 0;
    // hostArg: this host needs no value of its own handed back.
    int32_t result = TableOf(job->encoder)->encodeChunk(job->encoder, 0, input, bytes, used,
                                                        job->frame, kFrameCapacity);
    if (PluginShowedBoxes()) return -1;
    if (result < 0) {
        // Reported once the plug-in has had its say in FinishAudio3.
        job->failedWith = result;
        job->tempFreeAtFailure = files::FreeBytes(job->shared->tempRun.path);
        job->mp4Failure = Mp4Failure();
    } else if (result > kFrameCapacity) {
        Fail("the encoder returned %d bytes, more than the %d-byte buffer", result,
             kFrameCapacity);
    } else if (*used < 0 || *used > bytes) {
        Fail("the encoder reported taking %d of %d input bytes", *used, bytes);
    } else if (result > 0 && !WriteOutput(job, job->frame, uint32_t(result))) {
        Fail("cannot write %s: %s", U8(job->ownPath), SystemText(GetLastError()));
    } else {
        if (result >= 8) ++job->frames;
        return result;
    }
    return -1;
}

// Feeds all samples, then flushes. False after reporting a failure or on an interrupt
// (reported by the caller).
bool EncodeAll(Job* job) {
    const wav::Format& format = job->format;
    job->start = console::Seconds();
    const uint32_t blockBytes = kReadBytes / format.blockAlign * format.blockAlign;
    const uint16_t sampleBytes = format.bitsPerSample / 8;
    uint64_t done = 0;
    std::string error;
    while (done < format.dataBytes) {
        if (Interrupted()) return false;
        uint32_t bytes = uint32_t(format.dataBytes - done < blockBytes ? format.dataBytes - done
                                                                        : blockBytes);
        uint32_t got = 0;
        if (!job->pcm->Read(job->inputBlock, bytes, &got, &error)) {
            Fail("%s", error.c_str());
            return false;
        }
        if (got == 0) {
            Fail("the input ended early, %llu of %llu sample bytes in",
                 static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(format.dataBytes));
            return false;
        }
        bytes = got;
        uint8_t* samples = job->inputBlock;
        uint32_t sampleBytesFed = bytes;
        if (format.isFloat) {
            uint32_t count = bytes / sampleBytes;
            job->clipped += wav::FloatToInt32(job->inputBlock, format.bitsPerSample, count,
                                              job->convertedBlock);
            samples = reinterpret_cast<uint8_t*>(job->convertedBlock);
            sampleBytesFed = count * 4;
        }
        for (uint32_t at = 0; at < sampleBytesFed;) {
            int32_t used;
            int32_t result = EncodeOnce(job, samples + at, int32_t(sampleBytesFed - at), &used);
            if (result < 0) return false;
            if (used == 0 && result == 0) {
                Fail("the encoder took no input and gave no frame");
                return false;
            }
            at += uint32_t(used);
        }
        done += bytes;
        ShowProgress(job, done, format.dataBytes);
    }
    // End of input: calls with no input until no frame comes back.
    for (uint32_t call = 0;; ++call) {
        if (Interrupted()) return false;
        if (call == kMaxFlushCalls) {
            Fail("the encoder kept returning frames after the end of the input");
            return false;
        }
        int32_t used;
        int32_t result = EncodeOnce(job, job->inputBlock, 0, &used);
        if (result < 0) return false;
        if (result == 0) break;
    }
    if (job->progressShown) console::EndProgressLine();
    if (!FlushOutput(job)) {
        Fail("cannot write %s: %s", U8(job->ownPath), SystemText(GetLastError()));
        return false;
    }
    return true;
}

// ---- The steps -----------------------------------------------------------------------

int ResolvePaths(Job* job) {
    if (!*job->input) return Fail("the input file's name is empty");
    if (!*job->output) return Fail("the output file's name is empty");
    if (!job->fromStdin && !files::FullPath(job->input, job->inputPath))
        return Fail("%s: path too long", U8(job->input));
    if (!files::FullPath(job->output, job->outputPath))
        return Fail("%s: path too long", U8(job->output));
    return job->inBatch ? 0 : ResolvePlugin(*job->options, job->shared);
}

int OpenInput(Job* job) {
    std::string error;
    if (job->fromStdin) {
        // A pipe is kept in this run's temporary folder first (OpenStdinPipe).
        if (!input::StdinIsFile()) {
            HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            if (!in || in == INVALID_HANDLE_VALUE) return Fail("stdin is not open");
            return 0;
        }
        job->pcm = input::OpenWavStdin(L"", Interrupted, &error);
    } else {
        job->pcm = input::Open(job->inputPath, job->input, &error);
    }
    if (!job->pcm) return Fail("%s", error.c_str());
    job->format = job->pcm->format();
    return 0;
}

// The destination's name, before any encoding: it must name a file we may replace (or
// create), and not the input. Nothing here changes an existing file.
int CheckDestination(Job* job) {
    const wchar_t* name = job->output;
    const wchar_t* path = job->outputPath;
    if (wcspbrk(name, L"*?"))
        return Fail("%s: a file name cannot hold the wildcards * or ?", U8(name));
    const wchar_t* slash = wcsrchr(path, L'\\');
    const wchar_t* file = slash ? slash + 1 : path;
    if (wcsncmp(path, L"\\\\.\\", 4) == 0 || files::IsDeviceName(file))
        return Fail("%s: that is the name of a device, not of a file", U8(name));
    DWORD attributes = Attributes(path);
    if (IsFolder(attributes) || !*file)
        return Fail("cannot replace %s: it is a folder", U8(name));
    size_t utf8 = strlen(U8(file));
    if (wcslen(file) > files::kFileNameChars || utf8 > files::kFileNameChars)
        return Fail("%s: the file name is too long (%u characters, %u bytes; at most %u)",
                    U8(name), unsigned(wcslen(file)), unsigned(utf8),
                    unsigned(files::kFileNameChars));
    for (const wchar_t* c = file; *c; ++c)
        if (*c < 0x20 || wcschr(L"<>:\"|", *c))
            return Fail("%s: a file name cannot hold < > : \" | or control characters", U8(name));
    // Nothing is created at the destination before the end: another run may be putting its
    // output there this very moment.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        thread_local wchar_t folder[kPathChars];
        files::FolderOf(path, folder);
        if (!IsFolder(Attributes(folder)))
            return Fail("cannot create %s: no such folder", U8(name));
        return 0;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return Fail("cannot replace %s: it is read-only", U8(name));
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE existing = CreateFileW(path, 0, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
    bool same;
    if (job->fromStdin) {
        same = files::SameFile(GetStdHandle(STD_INPUT_HANDLE), existing);
    } else {
        HANDLE input = CreateFileW(job->inputPath, 0, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        same = files::SameFile(input, existing);
        if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    }
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    if (same) return Fail("cannot replace %s: it is the input", U8(name));
    // The last step replaces it by a rename, which another program's open handle would refuse
    // once the encoding is done: ask as that rename will.
    existing = CreateFileW(path, DELETE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            return Fail("cannot replace %s: another program has it open", U8(name));
        return Fail("cannot replace %s: %s", U8(name), SystemText(error));
    }
    CloseHandle(existing);
    return 0;
}

// The process's own set-up, where a lone encoding has it; a batch did it before its jobs.
int StartProcess(Job* job) {
    if (job->shared->ready) return 0;
    int status = StartPlugin(job->shared);
    return status ? status : MakeTempFolder(job->shared);
}

int OpenStdinPipe(Job* job) {
    if (!job->fromStdin || job->pcm) return 0;
    std::string error;
    job->pcm = input::OpenWavStdin(job->shared->tempRun.path, Interrupted, &error);
    if (!job->pcm) return error.empty() ? ReportInterrupt() : Fail("%s", error.c_str());
    job->format = job->pcm->format();
    return 0;
}

int ConfigureProcess(Job* job) {
    if (job->shared->ready) return 0;
    int status = Configure(*job->options, job->shared);
    if (status == 0) status = PrepareRunTags(*job->options, job->shared);
    if (status == 0) job->shared->ready = true;
    return status;
}

// Our file beside the destination (in a run folder there), so that the last step is one
// rename on one drive.
int CreateOwnOutput(Job* job) {
    files::FolderOf(job->outputPath, job->outputFolder);
    runfolder::Sweep(job->outputFolder);
    if (!runfolder::Create(job->outputFolder, &job->outputRun)) {
        DWORD why = GetLastError();
        if (why == ERROR_PATH_NOT_FOUND)
            return Fail("cannot create %s: no such folder", U8(job->output));
        return Fail("cannot create a file in %s: %s", U8(job->outputFolder), SystemText(why));
    }
    _snwprintf(job->ownPath, kPathChars, L"%lsoutput.tmp", job->outputRun.path);
    job->outputFile = CreateFileW(job->ownPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (job->outputFile == INVALID_HANDLE_VALUE)
        return Fail("cannot create a file in %s: %s", U8(job->outputFolder),
                    SystemText(GetLastError()));
    switch (files::PluginNameFor(job->ownPath, job->ansiOwn, kPluginNameChars)) {
    case Naming::NotExpressible:
        return Fail("the output folder's name %s cannot be handed to the plug-in (characters "
                    "outside the system code page)", U8(job->outputFolder));
    case Naming::TooLong:
        return Fail("the output folder's path %s is too long for the plug-in (its file there "
                    "is named with %u characters; at most %u)", U8(job->outputFolder),
                    unsigned(strlen(job->ansiOwn)), unsigned(kPluginNameChars));
    case Naming::Ok:
        break;
    }
    return 0;
}

// Floating-point samples reach the plug-in as 32-bit integers.
int32_t PluginBits(const wav::Format& format) { return format.isFloat ? 32 : format.bitsPerSample; }

// The plug-in's temporary files in this run's temporary folder.
std::vector<std::wstring> PluginTempFiles(const Shared& shared) {
    std::vector<std::wstring> names;
    thread_local wchar_t pattern[kPathChars];
    _snwprintf(pattern, kPathChars, L"%ls" M4A_TEMP_FILE_PATTERN, shared.tempRun.path);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.push_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

int CreateEncoder(Job* job) {
    const wav::Format& format = job->format;
    Shared* shared = job->shared;
    uint32_t outputFormat = kFormatM4a;
    // The plug-in reserves its temporary file here: the one that is new afterwards is this
    // encoding's, which a failed finish is reported by.
    EnterCriticalSection(&shared->createLock);
    std::vector<std::wstring> before = PluginTempFiles(*shared);
    job->encoder = shared->plugin.createAudio3(format.channels, int32_t(format.sampleRate),
                                               PluginBits(format), kFormatPcm, &outputFormat,
                                               shared->ansiConfig);
    std::vector<std::wstring> after = PluginTempFiles(*shared);
    LeaveCriticalSection(&shared->createLock);
    for (const std::wstring& name : after) {
        bool old = false;
        for (const std::wstring& was : before) old = old || was == name;
        if (!old) _snwprintf(job->pluginTemp, kPathChars, L"%ls%ls", shared->tempRun.path,
                             name.c_str());
    }
    if (PluginShowedBoxes()) return console::kExitFailed;
    if (!job->encoder) return SetupFailed(*shared, format);
    return 0;
}

// As a host does when the encoder stops: finish, so the plug-in can say why (and clear up);
// what it leaves in our file is discarded.
int ReportEncoderFailure(Job* job) {
    // Our file as it would be unbuffered; the encoder's failure is what gets reported.
    FlushOutput(job);
    CloseHandle(job->outputFile);
    job->outputFile = INVALID_HANDLE_VALUE;
    job->shared->plugin.finishAudio3(job->ansiOwn, job->encoder);
    if (!PluginShowedBoxes())
        return Fail("the encoder failed (EncodeChunk returned %d)", job->failedWith);
    ReportMp4Failure(job->mp4Failure, job->tempFreeAtFailure, *job->shared);
    return console::kExitFailed;
}

int EncodeInput(Job* job) {
    const wav::Format& format = job->format;
    job->audioSeconds = AudioSeconds(format);
    job->progressShown =
        !job->inBatch && !console::Quiet() &&
        (job->options->progress ||
         (console::StderrIsInteractive() && job->audioSeconds >= kProgressMinSeconds));
    if (EncodeAll(job)) {
        if (job->clipped)
            console::Warn("%s%s%llu of %llu samples were beyond full scale and clipped",
                          job->inBatch ? U8(job->input) : "", job->inBatch ? ": " : "",
                          static_cast<unsigned long long>(job->clipped),
                          static_cast<unsigned long long>(format.dataBytes /
                                                          (format.bitsPerSample / 8)));
        return 0;
    }
    if (Interrupted()) return ReportInterrupt();
    if (job->failedWith == 0) return console::kExitFailed;
    return ReportEncoderFailure(job);
}

// The plug-in could not finish (it said so in a box). With no file of its left, the MP4 module
// could not complete it: as the module tells. Else the file could not be put in place of ours:
// why, as far as the drive tells; then the file goes, which would otherwise hold a whole MP4
// file nobody asked for.
int ReportFailedFinish(Job* job) {
    WIN32_FILE_ATTRIBUTE_DATA found;
    // A lone encoding owns whatever the plug-in left, also a file it made only at the end.
    if (!job->inBatch && (!job->pluginTemp[0] || Attributes(job->pluginTemp) ==
                                                     INVALID_FILE_ATTRIBUTES)) {
        std::vector<std::wstring> left = PluginTempFiles(*job->shared);
        job->pluginTemp[0] = L'\0';
        if (!left.empty())
            _snwprintf(job->pluginTemp, kPathChars, L"%ls%ls", job->shared->tempRun.path,
                       left[0].c_str());
    }
    if (!job->pluginTemp[0] ||
        !GetFileAttributesExW(job->pluginTemp, GetFileExInfoStandard, &found)) {
        // The module removed what it had written: the room now free says nothing.
        ReportMp4Failure(Mp4Failure(), ~uint64_t(0), *job->shared);
        return console::kExitFailed;
    }
    unsigned long long size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    const char* output = U8(job->output);
    uint64_t free = files::FreeBytes(job->outputFolder);
    if (!IsFolder(Attributes(job->outputFolder)))
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s: its folder "
             "was removed during the encoding", size, output);
    else if (!IsFolder(Attributes(job->outputRun.path)))
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s: this run's "
             "folder beside it was removed during the encoding", size, output);
    else if (free < size)
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s: its drive is "
             "full (%llu bytes free)", size, output, static_cast<unsigned long long>(free));
    else
        Fail("the finished MP4 file (%llu bytes) could not be put in place of %s", size, output);
    if (!DeleteFileW(job->pluginTemp) && GetLastError() != ERROR_FILE_NOT_FOUND)
        Fail("could not remove the plug-in's temporary file %s: %s", U8(job->pluginTemp),
             SystemText(GetLastError()));
    return console::kExitFailed;
}

int FinishOutput(Job* job) {
    CloseHandle(job->outputFile);
    job->outputFile = INVALID_HANDLE_VALUE;
    if (Interrupted()) return ReportInterrupt();
    job->shared->plugin.finishAudio3(job->ansiOwn, job->encoder);
    if (PluginShowedBoxes()) return ReportFailedFinish(job);
    // Released as an MSVC-built host's `delete encoder` does: slot 1 with flags 1.
    AudioEncoder* encoder = job->encoder;
    job->encoder = nullptr;
    TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    return 0;
}

// What the plug-in put at our file: a whole MP4 file holding every frame it was handed.
int CheckOwnOutput(Job* job) {
    HANDLE file = CreateFileW(job->ownPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("the plug-in left no MP4 file (%s)", SystemText(GetLastError()));
    LARGE_INTEGER size;
    mp4check::Result checked;
    if (!GetFileSizeEx(file, &size)) {
        checked.problem = "it cannot be read";
    } else {
        wav::Source source = {file, files::ReadFileAt, uint64_t(size.QuadPart)};
        checked = mp4check::Check(source);
    }
    CloseHandle(file);
    if (checked.problem) return Fail("the plug-in left no complete MP4 file: %s", checked.problem);
    if (checked.samples != job->frames)
        return Fail("the plug-in's MP4 file holds %u samples, not the %u frames encoded",
                    checked.samples, job->frames);
    return 0;
}

// The one step that changes the destination.
int ReplaceDestination(Job* job) {
    if (!MoveFileExW(job->ownPath, job->outputPath,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Fail("cannot replace %s: %s", U8(job->output), SystemText(GetLastError()));
    job->ownPath[0] = L'\0';
    return 0;
}

// The encoding as the data goes: input, plug-in, encoding, our file, destination. Each step
// reports its own failure; a box the plug-in showed fails the step it showed in.
using Step = int (*)(Job*);
constexpr Step kSteps[] = {ResolvePaths,    OpenInput,        CheckDestination, StartProcess,
                           OpenStdinPipe,   ConfigureProcess, CreateOwnOutput,  CreateEncoder,
                           EncodeInput,     FinishOutput,     CheckOwnOutput,   TagOutput,
                           MoveMoovFirst,   CheckOwnOutput,   ReplaceDestination};

}  // namespace

void Job::Reset() {
    input = output = nullptr;
    fromStdin = false;
    inputPath[0] = outputPath[0] = outputFolder[0] = L'\0';
    pcm.reset();
    format = wav::Format();
    outputFile = INVALID_HANDLE_VALUE;
    ownPath[0] = pluginTemp[0] = L'\0';
    outputRun.path[0] = L'\0';
    outputRun.lock = INVALID_HANDLE_VALUE;
    ansiOwn[0] = '\0';
    encoder = nullptr;
    frames = 0;
    failedWith = 0;
    tempFreeAtFailure = ~uint64_t(0);
    mp4Failure = -1;
    clipped = 0;
    progressShown = false;
    start = 0;
    lastPercent = -1;
    audioSeconds = 0;
    doneMillionths = 0;
    wallSeconds = 0;
    outputBuffered = 0;
}

double AudioSeconds(const wav::Format& format) {
    return double(format.dataBytes / format.blockAlign) / format.sampleRate;
}

int Encode(Job* job) {
    double startedAt = console::Seconds();
    for (Step step : kSteps) {
        if (Interrupted()) return ReportInterrupt();
        int status = step(job);
        if (PluginShowedBoxes() && status == 0) status = console::kExitFailed;
        if (status != 0) return status;
    }
    job->wallSeconds = console::Seconds() - startedAt;
    return 0;
}

void RemoveOwnFiles(Job* job, bool quiet) {
    if (job->outputFile != INVALID_HANDLE_VALUE) CloseHandle(job->outputFile);
    job->outputFile = INVALID_HANDLE_VALUE;
    job->outputBuffered = 0;
    thread_local wchar_t failed[kPathChars];
    if (!runfolder::Remove(&job->outputRun, failed) && !quiet)
        Fail("could not remove %s: %s", U8(failed), SystemText(GetLastError()));
    job->ownPath[0] = L'\0';
}

int Release(Job* job, int status) {
    AudioEncoder* encoder = job->encoder;
    job->encoder = nullptr;
    if (encoder) TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    if (encoder && PluginShowedBoxes() && status == 0) status = console::kExitFailed;
    job->pcm.reset();
    RemoveOwnFiles(job, false);
    return status;
}

}  // namespace host
