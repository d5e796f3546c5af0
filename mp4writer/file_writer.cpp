// Create(path): the writer over a file of its own, stamped with the current time. The clock
// is read here, once per file, so the layout code only ever sees a given time.
#include <new>

#include "file_sink.h"
#include "mp4_writer.h"
#include "writer_state.h"

namespace mp4w {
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

void FreeFile(Mp4Writer* w) {
    w->file->~FileSink();
    w->memory.Release(w->file, sizeof(FileSink));
    w->file = nullptr;
}

}  // namespace

Mp4Writer* Create(const char* path) {
    if (!path) return nullptr;
    Mp4Writer* w = NewWriter();
    if (!w) return nullptr;
    void* place = w->memory.Allocate(sizeof(FileSink));
    if (!place) {
        Destroy(w);
        return nullptr;
    }
    w->file = new (place) FileSink;
    if (!w->file->Open(path, &w->memory)) {
        FreeFile(w);
        Destroy(w);
        return nullptr;
    }
    if (!Begin(w, w->file, NowSince1904())) {
        CloseFile(w, false);
        Destroy(w);
        return nullptr;
    }
    return w;
}

bool CloseFile(Mp4Writer* w, bool complete) {
    bool ok = w->file->Close(complete, &w->memory);
    FreeFile(w);
    return ok;
}

}  // namespace mp4w
