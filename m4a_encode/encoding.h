// One encoding, input to destination, as a sequence of steps. Everything it holds lives in its
// Job, made afresh for each input, so that several run at once, each on a thread of its own
// with an encoder of its own.
#pragma once

#include <stdint.h>

#include <memory>

#include "contracts/audio_encoder.h"
#include "m4a_encode/failure.h"
#include "m4a_encode/loudness.h"
#include "m4a_encode/options.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/own_output.h"
#include "m4a_encode/pcm_input.h"
#include "m4a_encode/process.h"
#include "m4a_encode/progress.h"

namespace encoding {

// Plenty for one frame: an ADTS frame is at most 8191 bytes.
constexpr int32_t kFrameCapacity = 65536;
constexpr uint32_t kReadBytes = 65536;

// One input, where it goes, and how the run holds it.
struct Order {
    // The names as given or made; messages use them.
    const wchar_t* input;
    const wchar_t* output;
    bool fromStdin;
    // One input of several: no live line of its own, and interrupts are the batch's to tell.
    bool inBatch;
    progress::Done* done;  // where its share done goes
};

struct Job {
    Job(const options::Options& options, process::Shared* shared, const Order& order)
        : options(options), shared(shared), order(order) {}

    const options::Options& options;
    process::Shared* const shared;
    const Order order;

    wchar_t inputPath[own_files::kPathChars] = L"";
    wchar_t outputPath[own_files::kPathChars] = L"";
    // The samples as the plug-in takes them; `format` is the input's own, which messages give.
    std::unique_ptr<pcm_input::Input> pcm;
    pcm_input::Format format;

    // What must be undone when the encoding fails, also from the crash handler.
    own_output::File own;                             // our file beside the destination
    wchar_t pluginTemp[own_files::kPathChars] = L"";  // the plug-in's temporary file, if known

    AudioEncoder* encoder = nullptr;
    uint32_t frames = 0;     // frames of 8 bytes or more: each one is a sample in the MP4 file
    int32_t failedWith = 0;  // a negative EncodeChunk result: the encoder gave up
    // Free bytes in the temporary folder when it gave up, while its partial file still took
    // its room, and why the MP4 module failed (diagnosis::Mp4Failure).
    uint64_t tempFreeAtFailure = ~uint64_t(0);
    int32_t mp4Failure = -1;
    uint64_t clipped = 0;  // floating-point samples beyond full scale
    // --replaygain: the samples' loudness as the plug-in took them, and the items it gives.
    loudness::Meter loudness;
    loudness::Items gainItems;
    // --album-gain in a batch: Encode stops once the track is measured (`waiting`), and
    // Finish tags it and replaces its destination once its album is measured.
    bool waitForAlbum = false;
    bool waiting = false;

    bool skipped = false;  // -n and the output exists: nothing else is done
    progress::Encoded encoded;  // what the finished file holds

    progress::Meter meter;
    double wallSeconds = 0;  // of the whole encoding, once done

    uint8_t inputBlock[kReadBytes];
    uint8_t frame[kFrameCapacity];
};

// A job for one input; null when there is no memory for it (its paths and buffers take most of
// a MiB, so a shortage here fails the input rather than the process).
std::unique_ptr<Job> NewJob(const options::Options& options, process::Shared* shared,
                            const Order& order);

// Runs the steps of one encoding; for a lone one (not in a batch) the process's own set-up
// comes in between (process.h).
failure::Failure Encode(Job* job);
// The steps after a wait for the album: tagging, moov first, the check, the destination.
failure::Failure Finish(Job* job);

// The one clean-up path, after `failure` (none: the encoding worked): an encoder that did not
// finish is destroyed unfinished (which removes the plug-in's temporary file), the input
// closed, our files removed. A box the plug-in still showed fails a success.
failure::Failure Release(Job* job, failure::Failure failure);

// The input's length in seconds of audio.
double AudioSeconds(const pcm_input::Format& format);

}  // namespace encoding
