#include "m4a_encode/workers.h"

#include <windows.h>

#include "m4a_encode/box_catcher.h"
#include "m4a_encode/console.h"
#include "m4a_encode/encoding.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/progress.h"
#include "m4a_encode/text.h"

namespace workers {
namespace {

using failure::Fail;
using failure::Failure;
using handlers::Interrupted;

struct Batch {
    const options::Options* options = nullptr;
    process::Shared* shared = nullptr;
    std::vector<gather::Entry>* entries = nullptr;
    bool progress = false;   // the live line and the lines per file
    volatile LONG next = 0;  // the next entry a worker takes
    // What each worker encodes now (-1: nothing), and how far it is.
    volatile LONG current[options::kMaxJobs];
    progress::Done done[options::kMaxJobs];
};

struct Worker {
    Batch* batch;
    int index;
};

void TellFinished(const Batch& batch, const gather::Entry& entry, const Failure& failure,
                  double wallSeconds) {
    if (entry.status == 0 && entry.skipped) {
        if (batch.progress) progress::ShowSkipped(text::U8(entry.output.c_str()));
        return;
    }
    if (entry.status == 0) {
        if (batch.progress)
            progress::ShowDone(text::U8(entry.output.c_str()), entry.encoded, entry.audioSeconds,
                               wallSeconds);
        return;
    }
    if (Interrupted()) return;  // told once for the batch
    console::Report(failure, text::U8(entry.input.c_str()));
}

// One entry, on worker `w`'s thread; its wall time, when it worked.
Failure EncodeEntry(Batch* batch, int w, gather::Entry* entry, double* wallSeconds) {
    const encoding::Order order = {entry->input.c_str(), entry->output.c_str(), false, true,
                                   &batch->done[w]};
    std::unique_ptr<encoding::Job> job = encoding::NewJob(*batch->options, batch->shared, order);
    if (!job) return Fail("not enough memory for its encoding");
    handlers::WatchOutput(w, &job->own);
    Failure failure = encoding::Encode(job.get());
    if (job->pcm) entry->audioSeconds = encoding::AudioSeconds(job->format);
    entry->skipped = job->skipped;
    entry->encoded = job->encoded;
    failure = encoding::Release(job.get(), std::move(failure));
    handlers::WatchOutput(w, nullptr);
    *wallSeconds = job->wallSeconds;
    return failure;
}

DWORD WINAPI Work(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    Batch& batch = *worker->batch;
    const int w = worker->index;
    // The plug-in's boxes are shown on the thread that calls it.
    box_catcher::CatchOnThisThread();
    for (;;) {
        if (Interrupted()) break;
        LONG i = InterlockedIncrement(&batch.next) - 1;
        if (size_t(i) >= batch.entries->size()) break;
        gather::Entry& entry = (*batch.entries)[size_t(i)];
        batch.done[w].Clear();
        InterlockedExchange(&batch.current[w], i);
        double wallSeconds = 0;
        Failure failure = EncodeEntry(&batch, w, &entry, &wallSeconds);
        entry.status = failure.status();
        InterlockedExchange(&batch.current[w], -1);
        TellFinished(batch, entry, failure, wallSeconds);
    }
    box_catcher::StopCatching();
    return 0;
}

// The live line over the whole batch: each file's share is its size, a file under way counts
// with the part of it done.
void ShowLine(const Batch& batch, int workers, double start) {
    double total = 0, done = 0, audio = 0;
    size_t finished = 0;
    for (const gather::Entry& entry : *batch.entries) {
        total += entry.weight;
        if (entry.status >= 0) {
            ++finished;
            done += entry.weight;
            audio += entry.audioSeconds;
        }
    }
    for (int w = 0; w < workers; ++w) {
        LONG i = batch.current[w];
        if (i < 0) continue;
        double part = batch.done[w].millionths / 1e6;
        done += (*batch.entries)[size_t(i)].weight * part;
        audio += batch.done[w].audioSeconds * part;
    }
    progress::ShowBatchLine(finished, batch.entries->size(), total > 0 ? done / total : 0, audio,
                            progress::Now() - start);
}

}  // namespace

Failure Run(const options::Options& options, process::Shared* shared,
            std::vector<gather::Entry>* entries, unsigned jobs, bool progress, double start) {
    Batch batch;
    batch.options = &options;
    batch.shared = shared;
    batch.entries = entries;
    batch.progress = progress;
    Worker workers[options::kMaxJobs];
    HANDLE threads[options::kMaxJobs];
    int started = 0;
    for (unsigned w = 0; w < jobs; ++w) {
        batch.current[w] = -1;
        workers[w] = {&batch, int(w)};
        threads[started] = CreateThread(nullptr, 0, Work, &workers[w], 0, nullptr);
        if (!threads[started]) {
            Failure failed = Fail("cannot start an encoding thread: %s",
                                  text::SystemText(GetLastError()));
            // Nothing ran; nothing of the batch is left to remove.
            if (started == 0) return failed;
            console::Report(failed);
            break;
        }
        ++started;
    }
    while (WaitForMultipleObjects(DWORD(started), threads, TRUE, 250) == WAIT_TIMEOUT)
        if (progress) ShowLine(batch, started, start);
    for (int w = 0; w < started; ++w) CloseHandle(threads[w]);
    return Failure();
}

}  // namespace workers
