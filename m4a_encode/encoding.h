// One encoding, input to destination, as a sequence of steps. Every part of it lives in its
// Job, so that several run at once, each on a thread of its own with an encoder of its own.
#pragma once

#include <stdint.h>
#include <windows.h>

#include <memory>

#include "m4a_encode/options.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/pcm_input.h"
#include "m4a_encode/plugin_host.h"
#include "m4a_encode/run_folder.h"
#include "plugin/audio_plugin.h"

namespace host {

// Plenty for one frame: an ADTS frame is at most 8191 bytes.
constexpr int32_t kFrameCapacity = 65536;
constexpr uint32_t kReadBytes = 65536;
// Frames for our file gather here: one WriteFile per 64 KiB rather than one per frame.
constexpr uint32_t kOutputBufferBytes = 65536;

struct Job {
    const options::Options* options = nullptr;
    Shared* shared = nullptr;
    // The names as given or made; messages use them.
    const wchar_t* input = nullptr;
    const wchar_t* output = nullptr;
    bool fromStdin = false;
    // One input of several: no progress line of its own, and interrupts are the batch's.
    bool inBatch = false;

    wchar_t inputPath[files::kPathChars], outputPath[files::kPathChars],
        outputFolder[files::kPathChars];
    // The samples as the plug-in takes them; `format` is the input's own, which messages give.
    std::unique_ptr<pcm_input::Input> pcm;
    pcm_input::Format format;

    // What must be undone when the encoding fails, also from the crash handler.
    HANDLE outputFile = INVALID_HANDLE_VALUE;
    wchar_t ownPath[files::kPathChars];  // our file beside the destination; "" when none
    runfolder::Folder outputRun;         // beside the destination: our file
    char ansiOwn[files::kPathChars];     // our file as the plug-in names it
    wchar_t pluginTemp[files::kPathChars];  // the plug-in's temporary file; "" when not known

    AudioEncoder* encoder = nullptr;
    uint32_t frames = 0;     // frames of 8 bytes or more: each one is a sample in the MP4 file
    int32_t failedWith = 0;  // a negative EncodeChunk result: the encoder gave up
    // Free bytes in the temporary folder when it gave up, while its partial file still took
    // its room, and why the MP4 module failed (Mp4Failure).
    uint64_t tempFreeAtFailure = ~uint64_t(0);
    int32_t mp4Failure = -1;
    uint64_t clipped = 0;  // floating-point samples beyond full scale

    // Progress: the line of a lone encoding, and what a batch's line reads.
    bool progressShown = false;
    double start = 0;
    int lastPercent = -1;
    double audioSeconds = 0;
    volatile LONG doneMillionths = 0;  // of the input's samples
    double wallSeconds = 0;            // of the whole encoding, once done

    uint8_t inputBlock[kReadBytes];
    uint8_t frame[kFrameCapacity];
    uint8_t outputBuffer[kOutputBufferBytes];
    uint32_t outputBuffered = 0;

    // Ready for another input: everything but the options and the shared record.
    void Reset();
};

// Runs the steps of one encoding; for a lone one (not in a batch) the process's own set-up
// comes in between, in the order a failure is best reported. 0 or the exit status.
int Encode(Job* job);

// The one clean-up path: an encoder that did not finish is destroyed unfinished (which
// removes the plug-in's temporary file), the input closed, our files removed. Turns a success
// into a failure when the plug-in still showed a box.
int Release(Job* job, int status);

// Our file and its run folder, from the crash handler too. `quiet`: no message.
void RemoveOwnFiles(Job* job, bool quiet);

// The input's length in seconds of audio.
double AudioSeconds(const pcm_input::Format& format);

}  // namespace host
