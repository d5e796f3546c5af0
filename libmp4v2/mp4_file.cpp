// A writer over a file of its own. The clock is read here, once per file, so the layout code
// only ever sees a given time.
#include "mp4_file.h"

#include <stdlib.h>

#include <new>

#include "file_sink.h"

namespace libmp4v2 {

struct File {
    FileSink sink;
    mp4w::Mp4Writer* writer = nullptr;
};

namespace {

// Seconds between 1601-01-01 (FILETIME) and 1904-01-01 (MP4 times).
constexpr uint64_t kSeconds1601To1904 = 9561628800ull;

uint64_t NowSince1904() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    uint64_t seconds = ticks / 10000000u;
    return seconds > kSeconds1601To1904 ? seconds - kSeconds1601To1904 : 0;
}

void Free(File* f) {
    f->~File();
    free(f);
}

}  // namespace

// malloc'd, as the writer's context: no operator new, whose failure would abort the host.
File* Create(const char* path, mp4w::Error* why) {
    mp4w::Error failure = path ? mp4w::Error::kNoMemory : mp4w::Error::kRefused;
    void* place = path ? malloc(sizeof(File)) : nullptr;
    File* f = place ? new (place) File : nullptr;
    if (f) failure = f->sink.Open(path);
    if (failure == mp4w::Error::kNone) {
        f->writer = mp4w::Create(&f->sink, NowSince1904());
        if (f->writer) return f;
        // The first bytes only reach the buffer: a writer that is not made had no memory.
        failure = mp4w::Error::kNoMemory;
        f->sink.Close(false);
    }
    if (f) Free(f);
    if (why) *why = failure;
    return nullptr;
}

mp4w::Mp4Writer* Writer(File* f) { return f ? f->writer : nullptr; }

bool Close(File* f, mp4w::Error* why) {
    mp4w::Error failure = mp4w::Error::kRefused;
    if (f) {
        bool complete = mp4w::Close(f->writer, &failure);
        // The writer's result decides: a file it could not complete is removed.
        bool kept = f->sink.Close(complete);
        Free(f);
        if (complete && kept) return true;
        if (complete) failure = mp4w::Error::kWriteFailed;  // the last bytes did not reach it
    }
    if (why) *why = failure;
    return false;
}

size_t PeakMemory(const File* f) {
    return f ? sizeof(File) + FileSink::kBufferSize + mp4w::PeakMemory(f->writer) : 0;
}

}  // namespace libmp4v2
