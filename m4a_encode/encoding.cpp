#include "m4a_encode/encoding.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <new>
#include <string>
#include <vector>

#include "contracts/temp_file_name.h"
#include "m4a_encode/console.h"
#include "m4a_encode/diagnosis.h"
#include "m4a_encode/faststart_step.h"
#include "m4a_encode/float_to_int.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/input.h"
#include "m4a_encode/paths.h"
#include "m4a_encode/plugin_host.h"
#include "m4a_encode/resample.h"
#include "m4a_encode/text.h"
#include "m4a_encode/track_tags.h"

namespace encoding {
namespace {

using failure::Fail;
using failure::Failure;
using handlers::Interrupted;
using own_files::Attributes;
using own_files::IsFolder;
using own_files::kPathChars;
using text::SystemText;
using text::U8;

// A module that keeps handing out frames after the input ended is broken; about six hours of
// audio at 48 kHz.
constexpr uint32_t kMaxFlushCalls = 1u << 20;
static_assert(kFrameCapacity <= own_output::kBufferBytes, "a frame fits the output buffer");

// A batch tells its interrupt once, for every file.
Failure Interrupt(const Job& job) {
    if (job.order.inBatch) return Failure(handlers::InterruptStatus());
    return failure::FailWith(handlers::InterruptStatus(),
                             "interrupted (%s); the output was not changed",
                             handlers::InterruptName());
}

// ---- The encoding loop ---------------------------------------------------------------

// One EncodeChunk call through slot 0, checked against the convention; the frame it returns
// goes to our output file. The result (>= 0), or -1 with `*failed` set; a negative result of
// the encoder is kept in the job, to be told once the plug-in has had its say.
int32_t EncodeOnce(Job* job, void* input, int32_t bytes, int32_t* used, Failure* failed) {
    *used = 0;
    // hostArg: this host needs no value of its own handed back.
    int32_t result = TableOf(job->encoder)
                         ->encodeChunk(job->encoder, 0, input, bytes, used, job->frame,
                                       kFrameCapacity);
    if ((*failed = plugin_host::Boxes())) return -1;
    if (result < 0) {
        job->failedWith = result;
        job->tempFreeAtFailure = own_files::FreeBytes(job->shared->tempRun.path);
        job->mp4Failure = diagnosis::Mp4Failure();
        *failed = Failure(failure::kExitFailed);
    } else if (result > kFrameCapacity) {
        *failed = Fail("the encoder returned %d bytes, more than the %d-byte buffer", result,
                       kFrameCapacity);
    } else if (*used < 0 || *used > bytes) {
        *failed = Fail("the encoder reported taking %d of %d input bytes", *used, bytes);
    } else if (result > 0 && !job->own.Write(job->frame, uint32_t(result))) {
        *failed = Fail("cannot write %s: %s", U8(job->own.path()), SystemText(GetLastError()));
    } else {
        if (result >= 8) ++job->frames;
        return result;
    }
    return -1;
}

// Hands `count` bytes of samples to the encoder, in as many calls as it takes.
Failure Feed(Job* job, uint8_t* samples, uint32_t count) {
    for (uint32_t at = 0; at < count;) {
        int32_t used;
        Failure failed;
        int32_t result = EncodeOnce(job, samples + at, int32_t(count - at), &used, &failed);
        if (result < 0) return failed;
        if (used == 0 && result == 0) return Fail("the encoder took no input and gave no frame");
        at += uint32_t(used);
    }
    return Failure();
}

// End of input: calls with no input until no frame comes back.
Failure Drain(Job* job) {
    for (uint32_t call = 0;; ++call) {
        if (Interrupted()) return Failure(failure::kExitFailed);
        if (call == kMaxFlushCalls)
            return Fail("the encoder kept returning frames after the end of the input");
        int32_t used;
        Failure failed;
        int32_t result = EncodeOnce(job, job->inputBlock, 0, &used, &failed);
        if (result < 0) return failed;
        if (result == 0) return Failure();
    }
}

// Feeds all samples, then drains the encoder. On an interrupt a failure without a sentence:
// the caller tells it.
Failure EncodeAll(Job* job) {
    const pcm_input::Format& format = job->pcm->format();
    const uint32_t blockBytes = kReadBytes / format.blockAlign * format.blockAlign;
    uint64_t done = 0;
    std::string error;
    while (done < format.dataBytes) {
        if (Interrupted()) return Failure(failure::kExitFailed);
        uint32_t bytes = uint32_t(format.dataBytes - done < blockBytes ? format.dataBytes - done
                                                                       : blockBytes);
        uint32_t got = 0;
        if (!job->pcm->Read(job->inputBlock, bytes, &got, &error)) return Fail("%s", error.c_str());
        if (got == 0)
            return Fail("the input ended early, %llu of %llu sample bytes in",
                        static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(format.dataBytes));
        bytes = got;
        if (Failure failed = Feed(job, job->inputBlock, bytes)) return failed;
        done += bytes;
        job->meter.Update(done, format.dataBytes);
    }
    if (Failure failed = Drain(job)) return failed;
    job->meter.End();
    if (!job->own.Flush())
        return Fail("cannot write %s: %s", U8(job->own.path()), SystemText(GetLastError()));
    return Failure();
}

// ---- The steps -----------------------------------------------------------------------

Failure ResolvePaths(Job* job) {
    return paths::Resolve(job->order.input, job->order.output, job->order.fromStdin, job->inputPath,
                          job->outputPath);
}

// -n: an output that exists is left as it is, before anything is opened or made.
Failure SkipExisting(Job* job) {
    if (job->options.noOverwrite && Attributes(job->outputPath) != INVALID_FILE_ATTRIBUTES)
        job->skipped = true;
    return Failure();
}

// The process's own set-up, where a lone encoding has it; a batch did it before its jobs.
Failure LocatePlugin(Job* job) {
    return job->shared->ready ? Failure() : process::Locate(job->options, job->shared);
}

// The input's own format, and its samples as the plug-in takes them: at a rate it takes (by
// --rate), floats as integers.
Failure TakeInput(Job* job, std::unique_ptr<pcm_input::Input> input, const std::string& error) {
    if (!input) return Fail("%s", error.c_str());
    job->format = input->format();
    const uint32_t from = job->format.sampleRate;
    const uint32_t to = job->options.keepRate ? from
                        : job->options.rateHz ? job->options.rateHz
                                              : resample::DefaultRate(from);
    std::string failed;
    if (to == from) {
        job->pcm = float_to_int::Over(std::move(input), &job->clipped);
    } else {
        job->pcm = resample::Over(std::move(input), to, &job->clipped, &failed);
        if (!job->pcm) return Fail("%s", failed.c_str());
        job->encoded.rateFrom = from;
        job->encoded.rate = to;
    }
    // Last, so the meter sees the samples exactly as the plug-in gets them.
    if (job->options.replaygain) {
        job->pcm = loudness::Over(std::move(job->pcm), &job->loudness, &failed);
        if (!job->pcm) return Fail("%s", failed.c_str());
    }
    return Failure();
}

Failure OpenInput(Job* job) {
    std::string error;
    if (job->order.fromStdin) {
        // A pipe is kept in this run's temporary folder first (OpenStdinPipe).
        if (!input::StdinIsFile()) {
            HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            if (!in || in == INVALID_HANDLE_VALUE) return Fail("stdin is not open");
            return Failure();
        }
        return TakeInput(job, input::OpenStdin(L"", Interrupted, &error), error);
    }
    return TakeInput(job, input::Open(job->inputPath, job->order.input, &error), error);
}

Failure CheckDestination(Job* job) {
    return paths::CheckDestination(job->order.output, job->outputPath, job->order.fromStdin,
                                   job->inputPath);
}

Failure StartProcess(Job* job) {
    return job->shared->ready ? Failure() : process::Start(job->shared);
}

Failure OpenStdinPipe(Job* job) {
    if (!job->order.fromStdin || job->pcm) return Failure();
    std::string error;
    std::unique_ptr<pcm_input::Input> input =
        input::OpenStdin(job->shared->tempRun.path, Interrupted, &error);
    if (!input && error.empty()) return Interrupt(*job);
    return TakeInput(job, std::move(input), error);
}

Failure ConfigureProcess(Job* job) {
    return job->shared->ready ? Failure() : process::Configure(job->options, job->shared);
}

Failure CreateOwnOutput(Job* job) { return job->own.Create(job->outputPath, job->order.output); }


// The plug-in's temporary files in this run's temporary folder.
std::vector<std::wstring> PluginTempFiles(const process::Shared& shared) {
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

// The plug-in's temporary file that CreateAudio3 just made, under the lock: the plug-in names
// them by its counter, so it is the next name after the last one seen; a call that took a
// number and made no file (or a name not seen the usual way) falls back to the one file that
// no encoding has claimed.
void ClaimPluginTemp(Job* job) {
    process::Shared* shared = job->shared;
    for (unsigned long counter = shared->tempCounter + 1; counter <= shared->tempCounter + 4;
         ++counter) {
        wchar_t name[64];
        _snwprintf(name, 64, L"" M4A_TEMP_FILE_FORMAT, GetCurrentProcessId(), counter);
        _snwprintf(job->pluginTemp, kPathChars, L"%ls%ls", shared->tempRun.path, name);
        if (Attributes(job->pluginTemp) != INVALID_FILE_ATTRIBUTES) {
            shared->tempCounter = counter;
            shared->tempClaimed.push_back(name);
            return;
        }
    }
    job->pluginTemp[0] = L'\0';
    if (!job->encoder) return;
    for (const std::wstring& name : PluginTempFiles(*shared)) {
        bool claimed = false;
        for (const std::wstring& was : shared->tempClaimed) claimed = claimed || was == name;
        if (claimed) continue;
        _snwprintf(job->pluginTemp, kPathChars, L"%ls%ls", shared->tempRun.path, name.c_str());
        shared->tempClaimed.push_back(name);
        unsigned long process = 0, counter = 0;
        if (swscanf(name.c_str(), L"" M4A_TEMP_FILE_FORMAT, &process, &counter) == 2 &&
            counter > shared->tempCounter)
            shared->tempCounter = counter;
    }
}

Failure CreateEncoder(Job* job) {
    const pcm_input::Format& format = job->pcm->format();
    process::Shared* shared = job->shared;
    uint32_t outputFormat = kFormatM4a;
    // Serialised only as long as it takes the plug-in to name its file and us to see which:
    // the companions are loaded already (plugin_host::Load), so this is the encoder's own start.
    EnterCriticalSection(&shared->createLock);
    job->encoder = shared->plugin.createAudio3(format.channels, int32_t(format.sampleRate),
                                               format.bitsPerSample, kFormatPcm, &outputFormat,
                                               shared->config.forPlugin);
    ClaimPluginTemp(job);
    LeaveCriticalSection(&shared->createLock);
    if (Failure boxes = plugin_host::Boxes()) return boxes;
    if (!job->encoder)
        return diagnosis::SetupFailed(shared->tempRun.path, shared->pluginPath, job->format);
    return Failure();
}

// As a host does when the encoder stops: finish, so the plug-in can say why (and clear up);
// what it leaves in our file is discarded.
Failure EncoderFailed(Job* job) {
    // Our file as it would be unbuffered; the encoder's failure is what gets told.
    job->own.Flush();
    job->own.Close();
    job->shared->plugin.finishAudio3(job->own.forPlugin(), job->encoder);
    Failure boxes = plugin_host::Boxes();
    if (!boxes) return Fail("the encoder failed (EncodeChunk returned %d)", job->failedWith);
    return boxes.Then(
        diagnosis::Mp4Failed(job->mp4Failure, job->tempFreeAtFailure, job->shared->systemTemp));
}

Failure EncodeInput(Job* job) {
    const pcm_input::Format& format = job->format;
    job->meter.Start(job->options, !job->order.inBatch, AudioSeconds(format), job->order.done);
    Failure failed = EncodeAll(job);
    if (!failed) {
        if (job->clipped)
            console::Warn("%s%s%llu of %llu samples were beyond full scale and clipped",
                          job->order.inBatch ? U8(job->order.input) : "",
                          job->order.inBatch ? ": " : "",
                          static_cast<unsigned long long>(job->clipped),
                          static_cast<unsigned long long>(format.dataBytes /
                                                          (format.bitsPerSample / 8)));
        const uint32_t rate = job->pcm->format().sampleRate;
        if (const char* why = run_config::LcInstead(job->shared->config, rate, format.channels))
            console::Warn("%s%s%s: %u Hz, %u channel(s) encoded as AAC LC",
                          job->order.inBatch ? U8(job->order.input) : "",
                          job->order.inBatch ? ": " : "", why, unsigned(rate),
                          unsigned(format.channels));
        return Failure();
    }
    // An interrupt comes last and decides the status, whatever failed with it.
    if (Interrupted()) {
        Failure interrupted = Interrupt(*job);
        return Failure(interrupted.status()).Then(std::move(failed)).Then(std::move(interrupted));
    }
    if (job->failedWith == 0) return failed;
    return EncoderFailed(job);
}

// The plug-in could not finish (it said so in a box). With no file of its left, the MP4 module
// could not complete it: as the module tells. Else the file could not be put in place of ours:
// why, as far as the drive tells; then the file goes, which would otherwise hold a whole MP4
// file nobody asked for.
Failure FinishFailed(Job* job) {
    WIN32_FILE_ATTRIBUTE_DATA found;
    const process::Shared& shared = *job->shared;
    // A lone encoding owns whatever the plug-in left, also a file it made only at the end.
    if (!job->order.inBatch &&
        (!job->pluginTemp[0] || Attributes(job->pluginTemp) == INVALID_FILE_ATTRIBUTES)) {
        std::vector<std::wstring> left = PluginTempFiles(shared);
        job->pluginTemp[0] = L'\0';
        if (!left.empty())
            _snwprintf(job->pluginTemp, kPathChars, L"%ls%ls", shared.tempRun.path,
                       left[0].c_str());
    }
    // The module removed what it had written: the room now free says nothing.
    if (!job->pluginTemp[0] ||
        !GetFileAttributesExW(job->pluginTemp, GetFileExInfoStandard, &found))
        return diagnosis::Mp4Failed(diagnosis::Mp4Failure(), ~uint64_t(0), shared.systemTemp);
    unsigned long long size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    const char* output = U8(job->order.output);
    const wchar_t* folder = job->own.folder();
    uint64_t free = own_files::FreeBytes(folder);
    Failure failed;
    if (!IsFolder(Attributes(folder)))
        failed = Fail(
            "the finished MP4 file (%llu bytes) could not be put in place of %s: its "
            "folder was removed during the encoding",
            size, output);
    else if (!IsFolder(Attributes(job->own.runFolder())))
        failed = Fail(
            "the finished MP4 file (%llu bytes) could not be put in place of %s: this "
            "run's folder beside it was removed during the encoding",
            size, output);
    else if (free < size)
        failed = Fail(
            "the finished MP4 file (%llu bytes) could not be put in place of %s: its "
            "drive is full (%llu bytes free)",
            size, output, static_cast<unsigned long long>(free));
    else
        failed = Fail("the finished MP4 file (%llu bytes) could not be put in place of %s", size,
                      output);
    if (!DeleteFileW(job->pluginTemp) && GetLastError() != ERROR_FILE_NOT_FOUND)
        failed.Then(Fail("could not remove the plug-in's temporary file %s: %s",
                         U8(job->pluginTemp), SystemText(GetLastError())));
    return failed;
}

Failure FinishOutput(Job* job) {
    job->own.Close();
    if (Interrupted()) return Interrupt(*job);
    job->shared->plugin.finishAudio3(job->own.forPlugin(), job->encoder);
    if (Failure boxes = plugin_host::Boxes()) return boxes.Then(FinishFailed(job));
    // Released as an MSVC-built host's `delete encoder` does: slot 1 with flags 1.
    AudioEncoder* encoder = job->encoder;
    job->encoder = nullptr;
    TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
    return Failure();
}

// What the plug-in put at our file: a whole MP4 file holding every frame it was handed, and
// what it says was encoded.
Failure CheckOwnOutput(Job* job) {
    mp4_check::Result read;
    Failure failed = job->own.CheckWhole(job->frames, &read);
    job->encoded.profile = read.profile;
    job->encoded.averageBitrate = read.averageBitrate;
    return failed;
}

// "mono", "stereo", "6 channels".
const char* ChannelsText(uint16_t channels) {
    thread_local char text[24];
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    snprintf(text, sizeof text, "%u channels", unsigned(channels));
    return text;
}

// The AAC library keeps a bitrate within what the profile, rate and channels take, without an
// error: the file's average tells what it made of the one asked for. Below a second the
// priming and the last frame outweigh the rate, and the average says little.
Failure TellBitrate(Job* job) {
    constexpr double kTolerance = 0.10;
    const uint32_t asked = run_config::AskedBitrate(job->shared->config);
    const uint32_t real = job->encoded.averageBitrate;
    if (!real || !asked || AudioSeconds(job->format) < 1.0) return Failure();
    const bool lower = real < asked * (1 - kTolerance), higher = real > asked * (1 + kTolerance);
    if (!lower && !higher) return Failure();
    console::Warn("%s%s%u kbit/s is %s %s %s at %u Hz %s; encoded at %u kbit/s",
                  job->order.inBatch ? U8(job->order.input) : "", job->order.inBatch ? ": " : "",
                  unsigned(asked / 1000), lower ? "beyond what" : "below what",
                  job->encoded.profile ? job->encoded.profile : "AAC",
                  lower ? "carries" : "needs", unsigned(job->pcm->format().sampleRate),
                  ChannelsText(job->format.channels), unsigned((real + 500) / 1000));
    return Failure();
}

// --replaygain: the track's gain from what the meter saw; a track with no loudness (silence,
// or shorter than a 400 ms block) gets no gain items, and says so.
Failure MeasureGain(Job* job) {
    if (!job->options.replaygain) return Failure();
    double lufs = 0;
    if (!job->loudness.Loudness(&lufs)) {
        console::Warn("%s: no measurable loudness (silent or shorter than 0.4 s), no gain tagged",
                      U8(job->order.input));
        return Failure();
    }
    job->gainItems = loudness::TrackItems(job->loudness, lufs);
    // A lone file is an album of one.
    if (job->options.albumGain && !job->waitForAlbum)
        loudness::AddAlbumItems(lufs, job->loudness.Peak(), &job->gainItems);
    snprintf(job->encoded.gain, sizeof job->encoded.gain, "%s",
             loudness::GainText(loudness::GainOf(lufs)).c_str());
    return Failure();
}

Failure TagOutput(Job* job) {
    const track_tags::Input input = {job->order.input, job->inputPath, job->order.fromStdin,
                                     job->shared->tempRun.path};
    return track_tags::Write(job->own.path(), job->order.output, input, !job->options.noInputTags,
                             job->options.pictures, job->shared->tags, job->gainItems);
}

// With --faststart, moov goes before mdat once the tags are in, so the samples move once.
Failure MoveMoovFirst(Job* job) {
    if (!job->options.faststart) return Failure();
    return faststart_step::Rewrite(job->own.path(), job->own.runFolder(), job->order.output,
                                   Interrupted);
}

Failure ReplaceDestination(Job* job) {
    return job->own.Replace(job->outputPath, job->order.output);
}

// The encoding as the data goes: input, plug-in, encoding, our file, destination. Each step
// tells its own failure; a box the plug-in showed fails the step it showed in.
using Step = Failure (*)(Job*);
constexpr Step kSteps[] = {ResolvePaths,     SkipExisting,  LocatePlugin,     OpenInput,
                           CheckDestination, StartProcess,  OpenStdinPipe,    ConfigureProcess,
                           CreateOwnOutput,  CreateEncoder, EncodeInput,      FinishOutput,
                           CheckOwnOutput,   MeasureGain,   TagOutput,        MoveMoovFirst,
                           CheckOwnOutput,
                           ReplaceDestination, TellBitrate};
// Where a job waiting for its album stops: its track measured, its file not yet tagged.
constexpr size_t kWaitAt = 14;
static_assert(kSteps[kWaitAt - 1] == MeasureGain, "the wait comes after the measure");

Failure RunSteps(Job* job, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (Interrupted()) return Interrupt(*job);
        Failure failed = kSteps[i](job);
        failed.Then(plugin_host::Boxes());
        if (failed) return failed;
        if (job->skipped) return Failure();
    }
    return Failure();
}

}  // namespace

std::unique_ptr<Job> NewJob(const options::Options& options, process::Shared* shared,
                            const Order& order) {
    return std::unique_ptr<Job>(new (std::nothrow) Job(options, shared, order));
}

double AudioSeconds(const pcm_input::Format& format) {
    return double(format.dataBytes / format.blockAlign) / format.sampleRate;
}

Failure Encode(Job* job) {
    double startedAt = progress::Now();
    const size_t count = sizeof kSteps / sizeof kSteps[0];
    Failure failed = RunSteps(job, 0, job->waitForAlbum ? kWaitAt : count);
    job->wallSeconds = progress::Now() - startedAt;
    if (!failed && !job->skipped && job->waitForAlbum) job->waiting = true;
    return failed;
}

Failure Finish(Job* job) {
    double startedAt = progress::Now();
    job->waiting = false;
    Failure failed = RunSteps(job, kWaitAt, sizeof kSteps / sizeof kSteps[0]);
    job->wallSeconds += progress::Now() - startedAt;
    return failed;
}

Failure Release(Job* job, Failure failure) {
    AudioEncoder* encoder = job->encoder;
    job->encoder = nullptr;
    if (encoder) {
        TableOf(encoder)->destroy(encoder, kDestroyFreeMemory);
        failure.Then(plugin_host::Boxes());
    }
    job->pcm.reset();
    failure.Then(job->own.Remove());
    return failure;
}

}  // namespace encoding
