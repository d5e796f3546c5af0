#include "m4a_encode/workers.h"

#include <windows.h>

#include <map>
#include <memory>
#include <vector>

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

// --album-gain: the files of one album, and those of them that wait, encoded and measured,
// for the album's gain before they are tagged and replace their destinations.
struct Album {
    std::wstring name;  // "" for the files named
    size_t members = 0;
    size_t ended = 0;
    std::vector<std::unique_ptr<encoding::Job>> waiting;
    std::vector<gather::Entry*> waitingEntries;
};

struct Batch {
    const options::Options* options = nullptr;
    process::Shared* shared = nullptr;
    std::vector<gather::Entry>* entries = nullptr;
    bool progress = false;   // the live line and the lines per file
    volatile LONG next = 0;  // the next entry a worker takes
    // What each worker encodes now (-1: nothing), and how far it is.
    volatile LONG current[options::kMaxJobs];
    progress::Done done[options::kMaxJobs];
    std::vector<Album> albums;
    std::vector<size_t> albumOf;  // by entry
    SRWLOCK albumLock = SRWLOCK_INIT;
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
// A job that waits for its album comes back in `*waiting`, not released.
Failure EncodeEntry(Batch* batch, int w, gather::Entry* entry, double* wallSeconds,
                    std::unique_ptr<encoding::Job>* waiting) {
    const encoding::Order order = {entry->input.c_str(), entry->output.c_str(), false, true,
                                   &batch->done[w]};
    std::unique_ptr<encoding::Job> job = encoding::NewJob(*batch->options, batch->shared, order);
    if (!job) return Fail("not enough memory for its encoding");
    job->waitForAlbum = batch->options->albumGain;
    handlers::WatchOutput(w, &job->own);
    Failure failure = encoding::Encode(job.get());
    if (job->pcm) entry->audioSeconds = encoding::AudioSeconds(job->format);
    entry->skipped = job->skipped;
    entry->encoded = job->encoded;
    if (job->waiting) {
        handlers::WatchOutput(w, nullptr);
        *waiting = std::move(job);
        return failure;
    }
    failure = encoding::Release(job.get(), std::move(failure));
    handlers::WatchOutput(w, nullptr);
    *wallSeconds = job->wallSeconds;
    return failure;
}

std::string AlbumName(const Album& album) {
    return album.name.empty() ? std::string("the files named") : text::U8(album.name.c_str());
}

// The album's gain over the files of it that worked, then each of them tagged and in place.
void FinishAlbum(Batch* batch, int w, Album* album) {
    std::vector<const loudness::Meter*> meters;
    double peak = 0;
    for (const auto& job : album->waiting) {
        meters.push_back(&job->loudness);
        peak = job->loudness.Peak() > peak ? job->loudness.Peak() : peak;
    }
    double lufs = 0;
    const bool measured = loudness::AlbumLoudness(meters, &lufs);
    if (!album->waiting.empty() && album->waiting.size() < album->members)
        console::Warn("%s: album gain from %u of its %u files (the others failed or were skipped)",
                      AlbumName(*album).c_str(), unsigned(album->waiting.size()),
                      unsigned(album->members));
    if (!album->waiting.empty() && !measured)
        console::Warn("%s: no measurable loudness, no album gain tagged",
                      AlbumName(*album).c_str());
    for (size_t k = 0; k < album->waiting.size(); ++k) {
        encoding::Job* job = album->waiting[k].get();
        gather::Entry& entry = *album->waitingEntries[k];
        if (measured) {
            loudness::AddAlbumItems(lufs, peak, &job->gainItems);
            snprintf(job->encoded.albumGain, sizeof job->encoded.albumGain, "%s",
                     loudness::GainText(loudness::GainOf(lufs)).c_str());
        }
        handlers::WatchOutput(w, &job->own);
        Failure failure = encoding::Finish(job);
        entry.encoded = job->encoded;
        failure = encoding::Release(job, std::move(failure));
        handlers::WatchOutput(w, nullptr);
        entry.status = failure.status();
        TellFinished(*batch, entry, failure, job->wallSeconds);
    }
    album->waiting.clear();
    album->waitingEntries.clear();
}

// Entry `i` ended (`waiting`: encoded and measured); the last of its album finishes the album.
void EndInAlbum(Batch* batch, int w, size_t i, std::unique_ptr<encoding::Job> waiting) {
    Album& album = batch->albums[batch->albumOf[i]];
    AcquireSRWLockExclusive(&batch->albumLock);
    if (waiting) {
        album.waiting.push_back(std::move(waiting));
        album.waitingEntries.push_back(&(*batch->entries)[i]);
    }
    const bool last = ++album.ended == album.members;
    ReleaseSRWLockExclusive(&batch->albumLock);
    // Only the last one's thread reaches here with the album whole: no lock needed after.
    if (last) FinishAlbum(batch, w, &album);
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
        std::unique_ptr<encoding::Job> waiting;
        Failure failure = EncodeEntry(&batch, w, &entry, &wallSeconds, &waiting);
        InterlockedExchange(&batch.current[w], -1);
        if (!waiting) {
            entry.status = failure.status();
            TellFinished(batch, entry, failure, wallSeconds);
        }
        if (batch.options->albumGain) EndInAlbum(&batch, w, size_t(i), std::move(waiting));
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
    if (options.albumGain) {
        std::map<std::wstring, size_t> byName;
        for (const gather::Entry& entry : *entries) {
            auto found = byName.emplace(entry.album, batch.albums.size());
            if (found.second) {
                batch.albums.emplace_back();
                batch.albums.back().name = entry.album;
            }
            ++batch.albums[found.first->second].members;
            batch.albumOf.push_back(found.first->second);
        }
    }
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
    // Albums an interrupt left unfinished: their waiting files go, their destinations unchanged.
    for (Album& album : batch.albums)
        for (auto& job : album.waiting) {
            Failure note = encoding::Release(job.get(), Failure());
            if (!note.sentences().empty()) console::Report(note);
        }
    return Failure();
}

}  // namespace workers
