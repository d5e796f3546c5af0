/*
 * Turns the figures of a running or finished encoding into text and hands it to the console
 * module. Meter::Start decides once whether a live line is drawn; Meter::Update then publishes the
 * share done and, where a line is wanted, redraws it through ShowLine, which batches use too. The
 * text helpers return thread_local buffers, so a result has to be used before the same helper
 * overwrites it on that thread.
 */
#include "m4a_encode/progress.h"

#include <stdio.h>
#include <string.h>

#include "m4a_encode/console.h"

namespace progress {
namespace {

// A lone encoding shorter than this shows no live line on a console.
constexpr double kLineMinSeconds = 10;

// "m:ss" or "h:mm:ss", with `decimals` (0 or 1) of a second.
const char* Clock(double seconds, int decimals) {
    // Four buffers in rotation let up to four results stand side by side in one call; the fifth
    // overwrites the first.
    thread_local char buffers[4][32];
    thread_local int next;
    char* out = buffers[next++ % 4];
    if (seconds < 0) seconds = 0;
    double scale = decimals ? 10.0 : 1.0;
    // Rounded before the split into minutes and seconds, so that a carry reaches the minutes:
    // 59.96 with one decimal becomes 600 tenths, 60.0, and reads "1:00.0", not "0:60.0".
    double rounded = double(uint64_t(seconds * scale + 0.5)) / scale;
    unsigned hours = unsigned(rounded / 3600);
    unsigned minutes = unsigned(rounded / 60) % 60;
    double rest = rounded - 60.0 * (hours * 60 + minutes);
    int width = decimals ? 3 + decimals : 2;
    if (hours) snprintf(out, 32, "%u:%02u:%0*.*f", hours, minutes, width, decimals, rest);
    else snprintf(out, 32, "%u:%0*.*f", minutes, width, decimals, rest);
    return out;
}

// The realtime factor of `audio` seconds encoded in `wall`, as the lines give it: "165.4x".
const char* Speed(double audio, double wall) {
    thread_local char text[32];
    snprintf(text, sizeof text, "%.1fx", wall > 0 ? audio / wall : 0);
    return text;
}

// ", 165.4x realtime" after a summary; "" when no time was measured.
const char* SpeedClause(double audio, double wall) {
    thread_local char text[48];
    text[0] = '\0';
    if (wall > 0) snprintf(text, sizeof text, ", %s realtime", Speed(audio, wall));
    return text;
}

// "HE-AAC 48 kbit/s, " for what the file says it holds, "track gain -3.21 dB, " when it was
// measured, "48000 Hz from 96000 Hz, " when it was resampled; "" when it says none.
const char* EncodedClause(const Encoded& encoded) {
    // Each clause ends in its own ", ", so the parts join in whatever combination is present and
    // the caller's text can follow directly.
    thread_local char text[160];
    char rate[24] = "";
    // Rounded to the nearest kbit/s: 128600 gives 129. The space goes in only when a profile
    // stands before it.
    if (encoded.averageBitrate)
        snprintf(rate, sizeof rate, "%s%u kbit/s", encoded.profile ? " " : "",
                 unsigned((encoded.averageBitrate + 500) / 1000));
    if (encoded.profile || encoded.averageBitrate)
        snprintf(text, sizeof text, "%s%s, ", encoded.profile ? encoded.profile : "", rate);
    else text[0] = '\0';
    if (encoded.gain[0]) {
        const size_t n = strlen(text);
        snprintf(text + n, sizeof text - n, "track gain %s, ", encoded.gain);
    }
    if (encoded.albumGain[0]) {
        const size_t n = strlen(text);
        snprintf(text + n, sizeof text - n, "album gain %s, ", encoded.albumGain);
    }
    if (encoded.rate) {
        const size_t n = strlen(text);
        snprintf(text + n, sizeof text - n, "%u Hz from %u Hz, ", unsigned(encoded.rate),
                 unsigned(encoded.rateFrom));
    }
    return text;
}

// "\r<what> NN%  SSSS.Sx realtime  m:ss left    ", one write per update (a console draws
// every separate write), padded so that a shorter line leaves nothing of the one before.
void ShowLine(const char* what, int percent, double share, double audio, double elapsed) {
    // The dashes stay until some time has passed and the share, which the estimate divides by, is
    // above zero. The speed so far is taken as steady: 30 s at a share of 0.25 leaves 30 * 0.75 /
    // 0.25 = 90 s, shown as "1:30".
    char speed[24] = "     -", left[24] = "-";
    if (elapsed > 0 && share > 0) {
        snprintf(speed, sizeof speed, "%6.1fx", audio / elapsed);
        snprintf(left, sizeof left, "%s", Clock(elapsed * (1 - share) / share, 0));
    }
    char line[128];
    snprintf(line, sizeof line, "\r%s %3d%%  %s realtime  %s left    ", what, percent, speed, left);
    console::WriteProgress(line);
}

}  // namespace

double Now() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

bool Shown(const options::Options& options) {
    return !console::Quiet() && (options.progress || console::StderrIsInteractive());
}

// Has to run before Update, which writes through `done_` without a check; `done` must stay alive
// as long as updates come.
void Meter::Start(const options::Options& options, bool lone, double audioSeconds, Done* done) {
    done_ = done;
    done_->audioSeconds = audioSeconds_ = audioSeconds;
    // The minimum length counts only for a console without --progress; quiet, or `lone` being
    // false, rules the line out in either case.
    line_ = lone && !console::Quiet() &&
            (options.progress ||
             (console::StderrIsInteractive() && audioSeconds >= kLineMinSeconds));
    start_ = Now();
    // No real percentage is -1, so the first Update draws even at 0%.
    lastPercent_ = -1;
}

void Meter::Update(uint64_t done, uint64_t total) {
    // Written before the test of `line_`, because an encoding without a line of its own is still
    // followed through this value. Half done gives 500000; an empty input counts as complete.
    InterlockedExchange(&done_->millionths, LONG(total ? double(done) / double(total) * 1e6 : 1e6));
    if (!line_) return;
    int percent = total ? int(done * 100 / total) : 100;
    // Redrawing only when the whole percent changes keeps console writes few, however small the
    // blocks are.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    double share = total ? double(done) / double(total) : 0;
    ShowLine("encoding", percent, share, audioSeconds_ * share, Now() - start_);
}

void Meter::End() {
    if (line_) console::EndProgressLine();
}

void ShowLoneSummary(const char* output, const Encoded& encoded, double audioSeconds,
                     double wallSeconds) {
    // The live line is closed first, so that the summary does not run on from it.
    console::EndProgressLine();
    char line[8192];
    snprintf(line, sizeof line, "encoded %s: %s%s of audio in %.1f s%s\n", output,
             EncodedClause(encoded), Clock(audioSeconds, 1), wallSeconds,
             SpeedClause(audioSeconds, wallSeconds));
    console::WriteErr(line);
}

void ShowBatchLine(size_t finished, size_t files, double share, double audioSeconds,
                   double elapsed) {
    char what[48];
    snprintf(what, sizeof what, "[%u/%u files]", unsigned(finished), unsigned(files));
    // The share is cut, not rounded: 0.999 shows 99%, and 100% waits for a share of 1.
    ShowLine(what, int(share * 100), share, audioSeconds, elapsed);
}

void ShowDone(const char* output, const Encoded& encoded, double audioSeconds,
              double wallSeconds) {
    char line[8192];
    snprintf(line, sizeof line, "done %s (%s%s of audio, %s realtime)\n", output,
             EncodedClause(encoded), Clock(audioSeconds, 1), Speed(audioSeconds, wallSeconds));
    console::EndProgressLine();
    console::WriteErr(line);
}

void ShowSkipped(const char* output) {
    char line[8192];
    snprintf(line, sizeof line, "skipped %s (it exists)\n", output);
    console::EndProgressLine();
    console::WriteErr(line);
}

void ShowBatchSummary(size_t succeeded, size_t files, size_t failed, size_t skipped,
                      double audioSeconds, double wallSeconds) {
    char line[256], failures[96] = "";
    // The bracket names just the counts that are not zero: 1 failed and 2 skipped read " (1
    // failed, 2 skipped)"; with neither it stays empty.
    if (failed && skipped)
        snprintf(failures, sizeof failures, " (%u failed, %u skipped)", unsigned(failed),
                 unsigned(skipped));
    else if (failed) snprintf(failures, sizeof failures, " (%u failed)", unsigned(failed));
    else if (skipped)
        snprintf(failures, sizeof failures, " (%u skipped: they exist)", unsigned(skipped));
    snprintf(line, sizeof line, "encoded %u of %u files%s, %s of audio in %.1f s%s\n",
             unsigned(succeeded), unsigned(files), failures, Clock(audioSeconds, 1), wallSeconds,
             SpeedClause(audioSeconds, wallSeconds));
    console::WriteErr(line);
}

}  // namespace progress
