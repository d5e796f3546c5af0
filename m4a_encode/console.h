// Messages and progress on stderr, from any thread: each write is whole, and a live progress
// line is ended before a message goes out. In a batch a job's failures gather into one line
// naming its file (console::Collector), so one failing file is one line whatever went wrong.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>

namespace console {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// -q: errors only.
void SetQuiet(bool quiet);
bool Quiet();

// UTF-8 for files and pipes; wide text for a console, which shows every name.
void WriteErr(const char* text);
// A line that replaces the live progress line (\r first, no \n).
void WriteProgress(const char* line);
void EndProgressLine();

// "m4a-encode: " and the text, as a line. Fail returns kExitFailed.
void Warn(const char* format, ...);
int Fail(const char* format, ...);
// The text with the usage after it; returns kExitUsage.
int Usage(const char* usage, const char* format, ...);
// Straight to stderr whatever collects the thread's messages (the crash handler).
void FailNow(const char* format, ...);

// While one lives on a thread, that thread's failures gather in it instead of going out.
class Collector {
public:
    Collector();
    ~Collector();
    const std::string& text() const { return text_; }
    void Add(const char* line);

private:
    std::string text_;
    Collector* outer_;
};

// A name for a message (UTF-8). Rotates through a few buffers of the thread's own, so one
// message can hold several.
const char* U8(const wchar_t* text);

// The system's own words for an error, e.g. "There is not enough space on the disk."
const char* SystemText(unsigned long error);

bool StderrIsInteractive();

double Seconds();
// "m:ss" or "h:mm:ss", with `decimals` (0 or 1) of a second.
const char* Clock(double seconds, int decimals);

}  // namespace console
