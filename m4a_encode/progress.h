// What the user sees of a run going well: the live line of a lone encoding or of a batch, a
// line for each finished file of a batch, and the summary that ends a complete run. Shown on a
// console, or anywhere with --progress; never with -q.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "m4a_encode/options.h"

namespace progress {

// Seconds on a steady clock.
double Now();

// Progress and summaries at all, for this run.
bool Shown(const options::Options& options);

// What one encoding has done so far: a batch's line reads it from another thread.
struct Done {
    volatile LONG millionths = 0;  // of the input's samples
    double audioSeconds = 0;       // the input's length
    void Clear() {
        InterlockedExchange(&millionths, 0);
        audioSeconds = 0;
    }
};

// The progress of one encoding: its share done, into `done`, and for a lone encoding (`lone`)
// of more than ten seconds on a console, or with --progress, a live line of its own.
class Meter {
public:
    void Start(const options::Options& options, bool lone, double audioSeconds, Done* done);
    // `done` of `total` bytes of the input are encoded.
    void Update(uint64_t done, uint64_t total);
    // Ends the live line, if there is one.
    void End();

private:
    Done* done_ = nullptr;
    double audioSeconds_ = 0;
    bool line_ = false;
    double start_ = 0;
    int lastPercent_ = -1;
};

// What an output holds, as read from the finished file (mp4_check).
struct Encoded {
    const char* profile = nullptr;  // "AAC LC", ...; null when the file does not say
    uint32_t averageBitrate = 0;    // bits per second; 0 when the file does not say
    uint32_t rateFrom = 0, rate = 0;  // resampled from one rate to the other; 0: not
    char gain[24] = "";               // "-3.21 dB", the track gain; "" when not measured
    char albumGain[24] = "";          // likewise its album's
};

// "encoded out.m4a: AAC LC 129 kbit/s, 48000 Hz from 96000 Hz, 5:00.0 of audio in 1.8 s, 165.4x realtime", for a
// complete lone encoding.
void ShowLoneSummary(const char* output, const Encoded& encoded, double audioSeconds,
                     double wallSeconds);

// The batch's live line: "[2/6 files]  54%   313.4x realtime  0:01 left", with `share` of the
// batch done and `audioSeconds` of audio encoded in `elapsed` seconds.
void ShowBatchLine(size_t finished, size_t files, double share, double audioSeconds,
                   double elapsed);
// "done out\t3.m4a (HE-AAC 48 kbit/s, 2:00.0 of audio, 136.7x realtime)", as a file of a
// batch finishes.
void ShowDone(const char* output, const Encoded& encoded, double audioSeconds,
              double wallSeconds);
// "skipped out\t3.m4a (it exists)", for a file of a batch left alone by -n.
void ShowSkipped(const char* output);
// "encoded 6 of 6 files, 12:00.0 of audio in 2.4 s, 305.5x realtime", and how many failed
// or were skipped.
void ShowBatchSummary(size_t succeeded, size_t files, size_t failed, size_t skipped,
                      double audioSeconds, double wallSeconds);

}  // namespace progress
